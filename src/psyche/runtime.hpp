// The Psyche runtime: the loop that keeps one Self's Psyche going.
//
// It claims the perch SELF-psyche as a listener claims its perch and feeds
// the agent one input at a time: each message of that inbox in arrival
// order, a PULSE_TRIGGER every period, and at the end a signoff. It delivers
// what the agent marks, fires the pulses Self scheduled, signs off when Self
// is gone, and commits what the agent saved to the Psyche's history.
//
// Nothing is lost: a message leaves the inbox only after the agent handled
// it (exit 0) and its markers were delivered, and what the agent took in
// stays in SELF-psyche/unsaved/ until a save of its context covers it
// (psyche/unsaved). A failed invocation is tried again; an input at fault
// ends in ROOT/agents/SELF/dead-letter/, an agent at fault keeps every input
// (psyche/health). A stop asks the agent for a last save within the grace.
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
  std::int64_t stop_grace_s = 30; // after a stop signal: to finish the input in hand and save
  std::string log_file;           // empty: standard error only
};

// Runs the Psyche of `options.self` in the foreground until it signs off or
// a stop signal arrives, then returns 0; unhandled inputs stay in its inbox.
// Error when it cannot start: no perch SELF (exit 1), SELF is itself a
// Psyche's perch or the agent command cannot be run (exit 2), a Psyche of
// SELF already runs or another listener holds its perch (exit 4), or a
// system error (exit 3).
int run_psyche(const Store& store, const RunOptions& options);

} // namespace vell::psyche
