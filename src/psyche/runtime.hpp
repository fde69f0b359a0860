// The Psyche runtime: the loop that keeps one Self's Psyche going.
//
// It claims the perch SELF-psyche as a listener claims its perch and feeds
// the agent one input at a time: each message of that inbox in arrival
// order, a PULSE_TRIGGER every period, and at the end a signoff. It delivers
// what the agent marks, fires the pulses Self scheduled, signs off when Self
// is gone, and commits what the agent saved to the Psyche's history.
//
// Nothing is lost: a message leaves the inbox only after the agent handled
// it (exit 0) and its markers were delivered; a failed invocation is tried
// again with backoff, and after five failures the message is kept in
// ROOT/agents/SELF/dead-letter/ and Self is told where.
#pragma once

#include "core/store.hpp"

#include <cstdint>
#include <string>

namespace vell::psyche {

struct RunOptions {
  std::string self;
  std::int64_t period_s = 900;
  std::string agent; // the command, run by /bin/sh -c
  std::int64_t agent_timeout_s = 600;
  std::int64_t self_grace_s = 120;
};

// Runs the Psyche of `options.self` in the foreground until it signs off or
// a stop signal arrives, then returns 0; unhandled inputs stay in its inbox.
// Error when it cannot start: no perch SELF (exit 1), a Psyche of SELF
// already running (exit 4), or a system error (exit 3).
int run_psyche(const Store& store, const RunOptions& options);

} // namespace vell::psyche
