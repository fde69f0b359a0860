#include "os/wake.hpp"

#include "os/clock.hpp"
#include "os/result.hpp"
#include "os/retry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace vell::os {
namespace {

constexpr int k_fallback_poll_ms = 100;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void drain(int fd) {
  alignas(struct inotify_event) char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

} // namespace

Wakeup::Wakeup() {
  sigset_t set = stop_signals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  m_signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

Wakeup::~Wakeup() {
  if (m_fifo >= 0) {
    ::unlink(m_fifo_path.c_str());
    ::close(m_fifo);
  }
  if (m_inotify >= 0) {
    ::close(m_inotify);
  }
  if (m_signal_fd >= 0) {
    ::close(m_signal_fd);
  }
}

std::error_code Wakeup::watch(const std::string& dir, const std::string& fifo) {
  int fd = retry_eintr([] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
  if (fd >= 0) {
    // A link(2) into the directory raises IN_CREATE, a rename(2) IN_MOVED_TO.
    if (retry_eintr([&] {
          return ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
        }) >= 0) {
      m_inotify = fd;
      // A FIFO an earlier listener left would make list say this one runs
      // on the fallback; senders poking it do no harm either way.
      if (retry_eintr([&] { return ::unlink(fifo.c_str()); }) != 0 && errno != ENOENT) {
        return last_error();
      }
      return {};
    }
    auto ec = last_error();
    ::close(fd);
    if (ec != std::errc::no_space_on_device) {
      return ec; // the directory itself cannot be watched
    }
  } else if (errno != EMFILE && errno != ENFILE && errno != ENOMEM) {
    return last_error();
  }
  // No inotify to be had: a FIFO that senders poke after filing.
  if (retry_eintr([&] { return ::mkfifo(fifo.c_str(), 0600); }) != 0 && errno != EEXIST) {
    return last_error();
  }
  // Read and write, so that opening never waits for a writer and the last
  // writer closing never reads as an end.
  int reader = retry_eintr([&] { return ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW); });
  if (reader < 0) {
    return last_error();
  }
  struct stat st {};
  if (::fstat(reader, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(reader);
    return std::make_error_code(std::errc::not_supported); // something else stands at that name
  }
  m_fifo = reader;
  m_fifo_path = fifo;
  return {};
}

void poke_wake_fifo(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return; // no FIFO (ENOENT) or nobody reading it (ENXIO)
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    char byte = 1;
    (void)::write(fd, &byte, 1); // a full FIFO (EAGAIN) already holds a wake-up
  }
  ::close(fd);
}

int Wakeup::stop_count() {
  int received = 0;
  if (m_signal_fd >= 0) {
    struct signalfd_siginfo info {};
    while (::read(m_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      ++received;
    }
  } else {
    sigset_t set = stop_signals();
    const struct timespec now {};
    while (::sigtimedwait(&set, nullptr, &now) > 0) {
      ++received;
    }
  }
  if (received > 0 && m_stops == 0) {
    m_first_stop_ms = monotonic_ms();
  }
  m_stops += received;
  return m_stops;
}

bool Wakeup::stop_requested() {
  return stop_count() > 0;
}

Wakeup::Reason Wakeup::wait(int timeout_ms) {
  const std::int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
  for (;;) {
    if (stop_requested()) {
      return Reason::stop;
    }
    int timeout = -1;
    if (deadline >= 0) {
      timeout = static_cast<int>(std::max<std::int64_t>(0, deadline - monotonic_ms()));
    }
    bool watching = m_inotify >= 0 || m_fifo >= 0;
    if (!watching || m_signal_fd < 0) {
      timeout = timeout < 0 ? k_fallback_poll_ms : std::min(timeout, k_fallback_poll_ms);
    }
    struct pollfd fds[3] = {{m_signal_fd, POLLIN, 0}, {m_inotify, POLLIN, 0}, {m_fifo, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (stop_requested()) {
      return Reason::stop;
    }
    if (n > 0 && ((fds[1].revents & POLLIN) != 0 || (fds[2].revents & POLLIN) != 0)) {
      // Event names are not trusted: the caller rescans, so the queue
      // (including an overflow notice) and the FIFO only need emptying.
      drain(fds[1].revents != 0 ? m_inotify : m_fifo);
      return Reason::changed;
    }
    if (n < 0) {
      return Reason::changed; // poll itself failed: rescanning is always safe
    }
    if (n == 0 && !watching) {
      return Reason::changed; // nothing to watch with: rescan now and then
    }
    if (deadline >= 0 && monotonic_ms() >= deadline) {
      return Reason::timeout;
    }
  }
}

DirWatch::~DirWatch() {
  if (m_inotify >= 0) {
    ::close(m_inotify);
  }
}

std::error_code DirWatch::watch(const std::string& dir) {
  if (m_inotify < 0) {
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
      return {errno, std::generic_category()};
    }
  }
  if (::inotify_add_watch(m_inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

bool DirWatch::wait(int timeout_ms) {
  if (m_inotify < 0) {
    ::poll(nullptr, 0, timeout_ms);
    return false;
  }
  struct pollfd pfd {
    m_inotify, POLLIN, 0
  };
  int n = ::poll(&pfd, 1, timeout_ms);
  if (n <= 0) {
    return false;
  }
  // Drain the events: what changed is found by looking, not from them.
  alignas(struct inotify_event) char buffer[4096];
  while (::read(m_inotify, buffer, sizeof buffer) > 0) {
  }
  return true;
}

} // namespace vell::os
