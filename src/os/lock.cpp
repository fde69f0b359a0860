/*
 * Manages advisory flock(2) locks on lock files and reads the kernel's list of such locks. A
 * FileLock opens its file lazily in open_file, locks it exclusively through acquire or
 * try_acquire, and on any lock failure, on release and in its destructor unlocks and closes the
 * descriptor, so held() is true only while a lock is taken. lock_is_held probes one file with a
 * short shared lock. LockTable::read_checked_on and flock_holders both parse /proc/locks through
 * parse_lock_line, matching entries by device and inode as stat reports them.
 */
#include "os/lock.hpp"

#include "os/result.hpp"
#include "os/retry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "os/fs.hpp"

namespace vell::os {

// The moved-from lock is left at -1, so only one destructor closes the descriptor.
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
  // O_NOFOLLOW makes a symlink at the path fail the open instead of locking its target.
  m_fd = retry_eintr([&] { return ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  return m_fd < 0 ? last_error() : std::error_code{};
}

std::error_code FileLock::acquire() {
  if (auto ec = open_file()) {
    return ec;
  }
  // Only EINTR is retried; any other failure closes the descriptor, so held() turns false.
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
  // A second call on a descriptor that is already open re-locks that same descriptor rather than
  // conflicting with itself.
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // EWOULDBLOCK means another holder, so ec stays clear and the caller sees false with no error.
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
  // A read-only open is enough for a shared flock and creates no file, which is why ENOENT can
  // mean nobody holds it.
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) {
    if (errno == ENOENT) {
      return false;
    }
    return last_error();
  }
  Result<bool> held = false;
  if (retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
    // A shared lock is refused only by an exclusive one held through another open file, including
    // this process's own.
    held = errno == EWOULDBLOCK ? Result<bool>(true) : Result<bool>(last_error());
  } else {
    retry_eintr([&] { return ::flock(fd, LOCK_UN); }); // the probe's own lock, also should the close not happen
  }
  ::close(fd);
  return held;
}

namespace {

// One line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF",
// the device as hex major:minor and the inode in decimal; "1: -> FLOCK ..."
// is a waiter, not a holder.
struct LockLine {
  bool flock = false; // a holder's flock(2) lock
  std::string access; // "WRITE" (exclusive) or "READ" (shared)
  std::string pid;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// For "1: FLOCK ADVISORY WRITE 4242 fd:01:1234567 0 EOF" this gives WRITE, pid "4242", device
// makedev(0xfd, 1) and inode 1234567; a waiter line reads "->" as its kind and is rejected.
std::optional<LockLine> parse_lock_line(const std::string& line) {
  std::istringstream fields(line);
  std::string number, kind, mode, id;
  LockLine out;
  fields >> number >> kind;
  if (kind != "FLOCK") {
    return std::nullopt;
  }
  fields >> mode >> out.access >> out.pid >> id;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  int used = 0;
  // The %n count must cover the whole field, so trailing characters reject the line.
  if (std::sscanf(id.c_str(), "%x:%x:%llu%n", &major, &minor, &inode, &used) != 3 ||
      static_cast<std::size_t>(used) != id.size()) {
    return std::nullopt;
  }
  out.flock = true;
  out.device = static_cast<std::uint64_t>(::makedev(major, minor));
  out.inode = inode;
  return out;
}

} // namespace

std::optional<LockTable> LockTable::read_checked_on(const std::string& sample) {
  int fd = retry_eintr([&] { return ::open(sample.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<LockTable> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == 0) {
    auto table = read_file("/proc/locks");
    // Dropped right after the read: the table is a snapshot taken while the sample's own entry was
    // listed.
    retry_eintr([&] { return ::flock(fd, LOCK_UN); });
    if (table) {
      LockTable candidate;
      candidate.m_device = static_cast<std::uint64_t>(st.st_dev);
      bool sample_seen = false;
      std::istringstream lines(*table);
      for (std::string line; std::getline(lines, line);) {
        auto lock = parse_lock_line(line);
        if (!lock || lock->device != candidate.m_device) {
          continue;
        }
        // Only the sample's own READ entry proves that /proc/locks and fstat number this file
        // system alike; other READ entries are dropped.
        if (lock->inode == static_cast<std::uint64_t>(st.st_ino) && lock->access == "READ") {
          sample_seen = true;
        } else if (lock->access == "WRITE") {
          candidate.m_inodes.push_back(lock->inode);
        }
      }
      if (sample_seen) {
        std::sort(candidate.m_inodes.begin(), candidate.m_inodes.end());
        out = std::move(candidate);
      }
    }
  }
  ::close(fd);
  return out;
}

bool LockTable::held(std::uint64_t inode) const {
  return std::binary_search(m_inodes.begin(), m_inodes.end(), inode);
}

Result<std::vector<std::uint64_t>> flock_holders(const std::string& path) {
  std::vector<std::uint64_t> pids;
  struct stat st {};
  // lstat, so a link at the path is looked up as itself.
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return last_error();
  }
  auto table = read_file("/proc/locks");
  if (!table) {
    return table.error();
  }
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    auto lock = parse_lock_line(line);
    if (!lock || lock->device != static_cast<std::uint64_t>(st.st_dev) ||
        lock->inode != static_cast<std::uint64_t>(st.st_ino)) {
      continue;
    }
    try {
      pids.push_back(std::stoull(lock->pid));
    } catch (const std::exception&) {
      // a malformed line names no holder
    }
  }
  return pids;
}

} // namespace vell::os
