// vell top: the whole state root at a glance, read-only. The command
// (commands/top.cpp) chooses between the two ways to show it.
#pragma once

#include "core/store.hpp"
#include "top/model.hpp"

#include <string>

namespace vell::top {

struct TopOptions {
  std::int64_t stale_s = 600; // a message waiting longer with no listener needs attention
  bool all = false;           // every perch, other nodes' too, not only the active ones
};

// One plain snapshot, for scripts and tests: the header, what needs
// attention, the perches and the latest events, as text without any escape
// code. Whatever came from the store is made safe to print.
std::string plain_snapshot(const Snapshot& snapshot, bool all);

// The full-screen view on the terminal of standard output, refreshed as
// the journal grows and at least every second, until `q` or a stop signal
// (SIGINT, SIGTERM, SIGHUP); the terminal is put back as it was on every
// way out, a crash included as far as a signal handler can. Returns the
// exit code; Error(system) when the terminal cannot be used.
int run_screen(const Store& store, const TopOptions& options);

} // namespace vell::top
