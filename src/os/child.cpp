#include "os/child.hpp"

#include "os/clock.hpp"
#include "os/process.hpp"
#include "os/retry.hpp"
#include "os/unique_fd.hpp"
#include "os/wake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace vell::os {
namespace {

// How long output is still read after the child has exited: something it
// started may hold the pipes open, and it is killed when this is over.
constexpr int k_drain_ms = 500;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return last_error();
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// Starts the child in a new process group with its standard streams on the
// given descriptors, every signal at its default action and none blocked.
Result<pid_t> spawn(const ChildCommand& command, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (!command.cwd.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  auto argv = pointers(command.argv);
  auto envp = pointers(command.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.argv.at(0).c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::error_code(rc, std::generic_category());
  }
  return pid;
}

// Whether the child has ended, without reaping it: while it is a zombie its
// pid, and so its process group id, cannot be taken by another process.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reads one piece of what is there into `into`: false at the end of the
// stream or on an error. One piece per wake-up, so a child that writes
// without pause cannot keep this loop reading past its limits.
bool read_piece(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EAGAIN;
}

// Cuts standard error into lines for the caller, in bounded memory: a line
// longer than the limit is passed on cut, with how much was left out, and
// past the total limit nothing more is passed on, only counted.
class ErrorLines {
public:
  ErrorLines(const ChildLimits& limits, const std::function<void(std::string_view)>& sink)
      : m_line_max(std::max<std::size_t>(limits.max_error_line, 1)), m_total_max(limits.max_error_bytes), m_sink(sink) {
  }

  void feed(std::string_view data) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      take(part);
      if (nl == std::string_view::npos) {
        return;
      }
      end_line();
      data.remove_prefix(nl + 1);
    }
  }

  // The last line, unterminated, and what was left out.
  void finish() {
    if (!m_line.empty() || m_cut > 0) {
      end_line();
    }
    if (m_dropped > 0) {
      pass("(" + std::to_string(m_dropped) + " more bytes of standard error were not logged)");
    }
  }

private:
  void take(std::string_view part) {
    std::size_t room = m_line.size() < m_line_max ? m_line_max - m_line.size() : 0;
    m_line.append(part.substr(0, room));
    m_cut += part.size() > room ? part.size() - room : 0;
  }

  void end_line() {
    std::size_t size = m_line.size() + m_cut + 1;
    if (m_passed >= m_total_max) {
      m_dropped += size;
    } else {
      m_passed += size;
      if (m_cut > 0) {
        m_line += "... (" + std::to_string(m_cut) + " more bytes of this line were not logged)";
      }
      pass(m_line);
    }
    m_line.clear();
    m_cut = 0;
  }

  void pass(std::string_view line) {
    if (m_sink) {
      m_sink(line);
    }
  }

  std::size_t m_line_max;
  std::size_t m_total_max;
  const std::function<void(std::string_view)>& m_sink;
  std::string m_line;
  std::size_t m_cut = 0;     // bytes of the current line beyond the line limit
  std::size_t m_passed = 0;  // bytes passed on so far, counted as written
  std::size_t m_dropped = 0; // bytes past the total limit
};

} // namespace

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

std::optional<std::string> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    dirs.remove_prefix(colon + 1);
  }
}

Result<ChildResult> run_child(const ChildCommand& command, std::string_view input, const ChildLimits& limits,
                              const std::function<void(std::uint64_t pid, std::uint64_t start)>& on_start,
                              const std::function<void(std::string_view line)>& on_error_line) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) {
    return !in ? in.error() : !out ? out.error() : err.error();
  }
  auto started = spawn(command, in->read.get(), out->write.get(), err->write.get());
  if (!started) {
    return started.error();
  }
  const pid_t pid = *started;
  in->read.reset();
  out->write.reset();
  err->write.reset();
  set_nonblocking(in->write.get());
  set_nonblocking(out->read.get());
  set_nonblocking(err->read.get());
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (on_start) {
    auto start = process_start_time(static_cast<std::uint64_t>(pid));
    on_start(static_cast<std::uint64_t>(pid), start ? *start : 0);
  }

  ChildResult result;
  ErrorLines error_lines(limits, on_error_line);
  std::string err_piece;
  std::size_t written = 0;
  if (input.empty()) {
    in->write.reset();
  }
  auto kill_group = [&] { ::kill(-pid, SIGKILL); };

  bool killed = false;
  bool ended = false;
  std::int64_t stop_at = -1;
  std::int64_t drain_until = -1;
  for (;;) {
    std::int64_t now = monotonic_ms();
    if (!ended && has_ended(pid)) {
      ended = true;
      drain_until = now + k_drain_ms;
    }
    bool outputs_open = out->read.get() >= 0 || err->read.get() >= 0;
    if (ended && (!outputs_open || now >= drain_until)) {
      break;
    }
    if (!killed && limits.stop != nullptr) {
      int stops = limits.stop->stop_count() - limits.stops_before;
      if (stops > 0 && stop_at < 0) {
        stop_at = now + limits.stop_grace_ms;
      }
      if (stops > 1) {
        stop_at = now; // asked again: no more grace
      }
    }
    if (!killed && !ended) {
      if (limits.deadline_ms >= 0 && now >= limits.deadline_ms) {
        result.end = ChildEnd::timed_out;
        killed = true;
        kill_group();
      } else if (stop_at >= 0 && now >= stop_at) {
        result.end = ChildEnd::stopped;
        killed = true;
        kill_group();
      } else if (result.out.size() > limits.max_output) {
        result.end = ChildEnd::output_too_large;
        killed = true;
        kill_group();
      }
    }

    std::int64_t wake_at = ended ? drain_until : -1;
    for (std::int64_t t : {killed ? -1 : limits.deadline_ms, killed ? -1 : stop_at}) {
      if (t >= 0 && (wake_at < 0 || t < wake_at)) {
        wake_at = t;
      }
    }
    int timeout = wake_at < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, wake_at - now));
    if (pidfd.get() < 0 && !ended) {
      timeout = timeout < 0 ? 20 : std::min(timeout, 20); // no pidfd: look again soon
    }
    struct pollfd fds[5] = {
        {in->write.get(), POLLOUT, 0},
        {out->read.get(), POLLIN, 0},
        {err->read.get(), POLLIN, 0},
        {ended ? -1 : pidfd.get(), POLLIN, 0},
        {limits.stop != nullptr && !killed ? limits.stop->signal_fd() : -1, POLLIN, 0},
    };
    if (::poll(fds, 5, timeout) < 0 && errno != EINTR) {
      auto ec = last_error();
      kill_group();
      ::waitpid(pid, nullptr, 0);
      return ec;
    }
    if (fds[0].revents != 0) {
      ssize_t n = retry_eintr([&] { return ::write(in->write.get(), input.data() + written, input.size() - written); });
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      if (written == input.size() || (n < 0 && errno != EAGAIN)) {
        in->write.reset(); // all written, or the child will not read it (EPIPE)
      }
    }
    if (fds[1].revents != 0 && !read_piece(out->read.get(), result.out)) {
      out->read.reset();
    }
    if (fds[2].revents != 0) {
      err_piece.clear();
      if (!read_piece(err->read.get(), err_piece)) {
        err->read.reset();
      }
      error_lines.feed(err_piece);
    }
  }
  error_lines.finish();
  // The leader is still a zombie here, so its group id is still ours: what
  // it started and left running goes with it.
  kill_group();
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) {
    return last_error();
  }
  if (!killed) {
    if (WIFEXITED(status)) {
      result.end = ChildEnd::exited;
      result.code = WEXITSTATUS(status);
    } else {
      result.end = ChildEnd::signalled;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  } else {
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

} // namespace vell::os
