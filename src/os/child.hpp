// Programs vell runs itself (an agent, git): each in a process group of its
// own, with pipes on its standard streams, bounded in time, stoppable, and
// never left behind: when it ends, whatever it started in its group ends too.
#pragma once

#include "os/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::os {

class Wakeup;

// This process's environment as NAME=VALUE strings.
std::vector<std::string> environment();

// The absolute path of an executable `program` on PATH, or nullopt.
std::optional<std::string> find_in_path(std::string_view program);

struct ChildCommand {
  std::vector<std::string> argv; // argv[0] is the program's path
  std::vector<std::string> env;  // NAME=VALUE: the child's whole environment
  std::string cwd;               // empty: this process's own
};

struct ChildLimits {
  std::int64_t deadline_ms = -1; // on the monotonic clock; -1 for none
  // A stop request received there beyond the first `stops_before` ends the
  // child after stop_grace_ms, and one more ends it at once.
  Wakeup* stop = nullptr;
  int stops_before = 0;
  int stop_grace_ms = 0;
  std::size_t max_output = std::size_t{64} * 1024 * 1024; // standard output beyond this ends the child
  // Standard error is passed on in lines of at most max_error_line bytes
  // (the rest of a longer line is counted and said), and only its first
  // max_error_bytes are passed on at all (the rest is counted and said at
  // the end). Memory stays bounded whatever the child writes.
  std::size_t max_error_line = 4096;
  std::size_t max_error_bytes = std::size_t{1024} * 1024;
};

enum class ChildEnd {
  exited,    // by itself, with `code`
  signalled, // by a signal nobody here sent, `signal`
  timed_out, // killed at the deadline
  stopped,   // killed after a stop request and its grace
  output_too_large,
};

struct ChildResult {
  ChildEnd end = ChildEnd::exited;
  int code = -1;
  int signal = 0;
  std::string out; // standard output, whole
};

// Runs the child to its end: starts it (signals at their defaults, none
// blocked, in a new process group that it leads), writes `input` to its
// standard input, collects its standard output, and passes each line of its
// standard error to `on_error_line` as it comes, within the limits above. `on_start` is called with
// the child's pid (its process group id too) and start time once it runs.
// At the deadline or the end of a stop grace, the whole group is killed;
// when the child has ended, anything left in its group is killed too. The
// error when the child cannot be started or watched.
Result<ChildResult> run_child(const ChildCommand& command, std::string_view input, const ChildLimits& limits,
                              const std::function<void(std::uint64_t pid, std::uint64_t start)>& on_start,
                              const std::function<void(std::string_view line)>& on_error_line);

} // namespace vell::os
