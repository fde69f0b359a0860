#include "os/process.hpp"

#include "os/fs.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace vell::os {
namespace {

std::uint64_t pid_max() {
  static const std::uint64_t value = [] {
    // The kernel's own bound when pid_max cannot be read: a wider range only
    // means kill(2) is asked, and answers ESRCH, for a few more pids.
    std::uint64_t v = 4'194'304;
    if (auto text = read_file("/proc/sys/kernel/pid_max")) {
      std::uint64_t parsed = 0;
      auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
      if (ec == std::errc{} && parsed > 0) {
        v = parsed;
      }
    }
    return v;
  }();
  return value;
}

bool in_range(std::uint64_t pid) {
  return pid > 0 && pid <= pid_max();
}

// /proc/PID/stat split at the command name, which may itself hold spaces and
// parentheses: it runs from the first '(' to the last ')'.
struct ProcStat {
  std::string comm; // field 2
  std::string tail; // fields 3 on: state, ppid, ...
};

std::error_code gone() {
  return std::make_error_code(std::errc::no_such_process);
}

std::error_code garbled() {
  return std::make_error_code(std::errc::bad_message);
}

// ESRCH when the process does not exist (its /proc directory is gone).
Result<ProcStat> read_stat(std::uint64_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::no_such_process) {
      return gone();
    }
    return text.error();
  }
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > text->size()) {
    return garbled();
  }
  return ProcStat{text->substr(open + 1, close - open - 1), text->substr(close + 2)};
}

// Field `n` (3 = state, 4 = ppid, 22 = start time) as a number.
std::optional<std::uint64_t> stat_number(const ProcStat& stat, int n) {
  std::size_t pos = 0;
  for (int field = 3; field < n; ++field) {
    pos = stat.tail.find(' ', pos);
    if (pos == std::string::npos) {
      return std::nullopt;
    }
    ++pos;
  }
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(stat.tail.data() + pos, stat.tail.data() + stat.tail.size(), value);
  if (ec != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::uint64_t self_pid() {
  return static_cast<std::uint64_t>(::getpid());
}
std::string host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return {};
  }
  return names.nodename;
}

std::uint64_t parent_pid() {
  return static_cast<std::uint64_t>(::getppid());
}

namespace {

bool is_shell(const std::string& comm) {
  for (const char* shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish"}) {
    if (comm == shell) {
      return true;
    }
  }
  return false;
}

// True when the process was started with a command string: an option such
// as "-c", "-lc" or "-ic" among its arguments.
Result<bool> runs_command_string(std::uint64_t pid) {
  auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) {
    return cmdline.error();
  }
  std::size_t start = cmdline->find('\0'); // skip argv[0]
  while (start != std::string::npos && start + 1 < cmdline->size()) {
    auto end = cmdline->find('\0', start + 1);
    std::string_view arg(cmdline->data() + start + 1, (end == std::string::npos ? cmdline->size() : end) - start - 1);
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && arg.find('c') != std::string_view::npos) {
      return true;
    }
    start = end;
  }
  return false;
}

} // namespace

Result<std::uint64_t> caller_pid() {
  std::uint64_t pid = parent_pid();
  for (int depth = 0; depth < 8; ++depth) {
    auto stat = read_stat(pid);
    if (!stat) {
      // A caller that has already gone has no better ancestor to name.
      return stat.error() == std::errc::no_such_process ? Result<std::uint64_t>(pid) : stat.error();
    }
    auto ppid = stat_number(*stat, 4);
    if (!ppid) {
      return garbled();
    }
    if (!is_shell(stat->comm) || *ppid <= 1) {
      return pid;
    }
    auto wrapped = runs_command_string(pid);
    if (!wrapped.ok()) {
      return wrapped.error() == std::errc::no_such_file_or_directory ? Result<std::uint64_t>(pid) : wrapped.error();
    }
    if (!*wrapped) {
      return pid;
    }
    pid = *ppid;
  }
  return pid;
}

Result<std::uint64_t> process_start_time(std::uint64_t pid) {
  if (!in_range(pid)) {
    return gone();
  }
  auto stat = read_stat(pid);
  if (!stat) {
    return stat.error();
  }
  auto start = stat_number(*stat, 22);
  if (!start) {
    return garbled();
  }
  return *start;
}

Result<bool> process_alive(std::uint64_t pid, std::optional<std::uint64_t> start_time) {
  if (!in_range(pid)) {
    return false;
  }
  // /proc first: for a process that runs, its stat line is all it takes.
  auto stat = read_stat(pid);
  if (!stat) {
    if (stat.error() != std::errc::no_such_process) {
      return stat.error();
    }
    // Not in /proc: gone, or another user's hidden from us (hidepid), which
    // exists but whose start time cannot be checked.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
      if (errno == ESRCH) {
        return false;
      }
      if (errno != EPERM) {
        return last_error();
      }
      return start_time ? Result<bool>(garbled()) : Result<bool>(true);
    }
    return false; // ours, and gone from /proc: it has exited meanwhile
  }
  if (!stat->tail.empty() && (stat->tail[0] == 'Z' || stat->tail[0] == 'X')) {
    return false; // a zombie holds nothing
  }
  if (start_time) {
    auto actual = stat_number(*stat, 22);
    if (!actual) {
      return garbled();
    }
    return *actual == *start_time;
  }
  return true;
}

Result<std::size_t> end_leftover_group(std::uint64_t pgid, std::uint64_t leader_start) {
  if (!in_range(pgid)) {
    return std::size_t{0};
  }
  auto leader = read_stat(pgid);
  if (leader) {
    auto start = stat_number(*leader, 22);
    if (!start || *start != leader_start) {
      return std::size_t{0}; // the id belongs to another process now
    }
  } else if (leader.error() != std::errc::no_such_process) {
    return leader.error();
  }
  auto names = list_dir("/proc");
  if (!names) {
    return names.error();
  }
  std::size_t signalled = 0;
  for (const auto& name : *names) {
    std::uint64_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || p != name.data() + name.size() || pid == self_pid()) {
      continue;
    }
    auto stat = read_stat(pid);
    if (!stat) {
      if (stat.error() == std::errc::no_such_process) {
        continue; // ended meanwhile
      }
      return stat.error();
    }
    auto group = stat_number(*stat, 5);
    auto start = stat_number(*stat, 22);
    if (group && start && *group == pgid && *start >= leader_start && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      ++signalled;
    }
  }
  return signalled;
}

std::error_code send_signal(std::uint64_t pid, Signal signal) {
  if (!in_range(pid) || static_cast<std::uint64_t>(::getpid()) == pid) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (::kill(static_cast<pid_t>(pid), signal == Signal::kill ? SIGKILL : SIGTERM) != 0) {
    return last_error();
  }
  return {};
}

void kill_self() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137); // not reached: SIGKILL cannot be blocked
}

} // namespace vell::os
