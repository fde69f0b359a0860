#include "os/follow.hpp"

#include "os/clock.hpp"
#include "os/retry.hpp"
#include "os/wake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vell::os {

FileFollower::FileFollower(std::string dir, std::string path) : m_dir(std::move(dir)), m_path(std::move(path)) {}

std::error_code FileFollower::start(bool from_start) {
  m_inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!m_inotify.valid()) {
    return last_error();
  }
  // A write to the file, a new file, a rename: each says "look again".
  if (::inotify_add_watch(m_inotify.get(), m_dir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    return last_error();
  }
  auto ec = open_current(!from_start);
  m_first_inode = m_fd.valid() ? m_inode : 0;
  return ec;
}

std::error_code FileFollower::open_current(bool at_end) {
  UniqueFd fd(retry_eintr([&] { return ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) {
    return errno == ENOENT ? std::error_code{} : last_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return last_error();
  }
  if (at_end && ::lseek(fd.get(), 0, SEEK_END) < 0) {
    return last_error();
  }
  m_fd = std::move(fd);
  m_inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

// Everything there is to read now: the rest of the file in hand and, when
// the path names another file since (a rotation), that file from its start.
Result<std::string> FileFollower::drain() {
  std::string out;
  char buf[65536];
  auto read_to_end = [&]() -> std::error_code {
    if (!m_fd.valid()) {
      return {};
    }
    for (;;) {
      ssize_t n = retry_eintr([&] { return ::read(m_fd.get(), buf, sizeof buf); });
      if (n < 0) {
        return last_error();
      }
      if (n == 0) {
        return {};
      }
      out.append(buf, static_cast<std::size_t>(n));
      m_last = buf[n - 1];
    }
  };
  for (int files = 0; files < 8; ++files) {
    if (auto ec = read_to_end()) {
      return ec;
    }
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return out; // between a rotation and the next line
      }
      return last_error();
    }
    if (m_fd.valid() && static_cast<std::uint64_t>(st.st_ino) == m_inode) {
      return out;
    }
    // Renamed away: nothing is written to it any more, so what was appended
    // since the read above is its last; then the new file from its start.
    if (auto ec = read_to_end()) {
      return ec;
    }
    if (m_last != '\n') {
      out += '\n'; // its torn last line ends with it, not in the next file's first
      m_last = '\n';
    }
    if (auto ec = open_current(false)) {
      return ec;
    }
  }
  return out;
}

void FileFollower::discard_events() {
  alignas(struct inotify_event) char events[4096];
  while (::read(m_inotify.get(), events, sizeof events) > 0) {
  }
}

Result<std::string> FileFollower::next(int timeout_ms, Wakeup* stop) {
  const std::int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
  for (;;) {
    // What the directory said so far is answered by the read below, so that
    // a caller waiting on change_fd() wakes only for what comes after it.
    discard_events();
    auto got = drain();
    if (!got || !got->empty()) {
      return got;
    }
    if (stop != nullptr && stop->stop_requested()) {
      return std::string();
    }
    int wait = -1;
    if (deadline >= 0) {
      wait = static_cast<int>(std::max<std::int64_t>(0, deadline - monotonic_ms()));
    }
    struct pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {stop != nullptr ? stop->signal_fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, wait);
    if (n < 0 && errno != EINTR) {
      return last_error();
    }
    if (deadline >= 0 && monotonic_ms() >= deadline) {
      return drain();
    }
  }
}

} // namespace vell::os
