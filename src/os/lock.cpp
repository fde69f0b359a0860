#include "os/lock.hpp"

#include "os/result.hpp"
#include "os/retry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "os/fs.hpp"

namespace vell::os {

FileLock::FileLock(FileLock&& other) noexcept : m_path(std::move(other.m_path)), m_fd(other.m_fd) {
  other.m_fd = -1;
}

FileLock::~FileLock() {
  release();
}

std::error_code FileLock::open_file() {
  if (m_fd >= 0) {
    return {};
  }
  m_fd = retry_eintr([&] { return ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  return m_fd < 0 ? last_error() : std::error_code{};
}

std::error_code FileLock::acquire() {
  if (auto ec = open_file()) {
    return ec;
  }
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      auto ec = last_error();
      release();
      return ec;
    }
  }
  return {};
}

bool FileLock::try_acquire(std::error_code& ec) {
  ec = open_file();
  if (ec) {
    return false;
  }
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      ec = last_error();
    }
    release();
    return false;
  }
  return true;
}

void FileLock::release() {
  if (m_fd >= 0) {
    // Unlocked explicitly, not only by the close: a lock left behind by a
    // close that did not happen would block this very process the next time
    // it takes the lock through another descriptor.
    retry_eintr([&] { return ::flock(m_fd, LOCK_UN); });
    ::close(m_fd);
    m_fd = -1;
  }
}

Result<bool> lock_is_held(const std::string& path) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) {
    if (errno == ENOENT) {
      return false;
    }
    return last_error();
  }
  Result<bool> held = false;
  if (retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
    held = errno == EWOULDBLOCK ? Result<bool>(true) : Result<bool>(last_error());
  } else {
    retry_eintr([&] { return ::flock(fd, LOCK_UN); }); // the probe's own lock, also should the close not happen
  }
  ::close(fd);
  return held;
}

Result<std::vector<std::uint64_t>> flock_holders(const std::string& path) {
  std::vector<std::uint64_t> pids;
  struct stat st {};
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return last_error();
  }
  auto table = read_file("/proc/locks");
  if (!table) {
    return table.error();
  }
  // Lines read "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF", the
  // device as hex major:minor and the inode in decimal; "->" marks waiters.
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", ::major(st.st_dev), ::minor(st.st_dev));
  std::string file_id = device + std::to_string(st.st_ino);
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, id;
    fields >> number >> kind;
    if (kind == "->" || kind != "FLOCK") {
      continue;
    }
    fields >> mode >> access >> pid >> id;
    if (id == file_id) {
      try {
        pids.push_back(std::stoull(pid));
      } catch (const std::exception&) {
        // a malformed line names no holder
      }
    }
  }
  return pids;
}

} // namespace vell::os
