// Process identity and liveness. A pid read from a record is untrusted: it
// may be 0, negative once narrowed, beyond the system's range, or reused.
#pragma once

#include "os/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vell::os {

std::uint64_t self_pid();
std::uint64_t parent_pid();

// This machine's host name (uname(2)); empty when it has none.
std::string host_name();

// The process that really called vell: the parent, or, when the parent is a
// shell running a command string ("sh -c ...", "bash -lc ..."), the nearest
// ancestor that is not. Hosts run hooks and agents' tool calls through such
// shells, which exit as soon as vell does and would make a poor holder.
// The error when /proc cannot be read for a process on the way: guessing
// would record a holder that dies at once.
Result<std::uint64_t> caller_pid();

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat). Together with the pid it names one process even after the
// pid has been reused. ESRCH when there is no such process (or the pid is out
// of range); any other error when /proc cannot be read.
Result<std::uint64_t> process_start_time(std::uint64_t pid);

// Whether the process is alive: false only when it positively is not (0 or
// beyond the system's pid_max, ESRCH from kill(2), a zombie, or a different
// start time than `start_time`); EPERM counts as alive. The error when that
// cannot be told (kill(2) or /proc failed otherwise). Never passes 0, a
// negative or a wrapped value to kill(2).
Result<bool> process_alive(std::uint64_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

// Ends what is left of a process group that a child of ours led, after this
// process was killed before it could: SIGKILL to every process in group
// `pgid` that started no earlier than its leader. Nothing is signalled when
// the pid `pgid` now belongs to a process started at another time than
// `leader_start` (the id was reused). The number of processes signalled, or
// the error when /proc cannot be read.
Result<std::size_t> end_leftover_group(std::uint64_t pgid, std::uint64_t leader_start);

enum class Signal { terminate, kill };

// Sends the signal after the same range check as process_alive and never to
// this process itself: EINVAL for such a pid, otherwise kill(2)'s error.
std::error_code send_signal(std::uint64_t pid, Signal signal);

// Ends this process at once with SIGKILL, as a crash would: nothing is
// flushed or cleaned up. For crash points that tests arm.
[[noreturn]] void kill_self();

} // namespace vell::os
