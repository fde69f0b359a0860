// Advisory whole-file locks (flock(2)) on lock files that are never unlinked.
// A lock dies with the process that holds it, so no lock can go stale.
#pragma once

#include "os/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vell::os {

class FileLock {
public:
  explicit FileLock(std::string path) : m_path(std::move(path)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  ~FileLock(); // releases the lock

  // Blocks until the lock is held. The lock file is created (0600) if missing.
  [[nodiscard]] std::error_code acquire();

  // Takes the lock only if nobody holds it: true when taken; false with no
  // error when another process holds it.
  [[nodiscard]] bool try_acquire(std::error_code& ec);

  void release();
  bool held() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }

private:
  std::error_code open_file();
  std::string m_path;
  int m_fd = -1;
};

// Whether some process holds the lock at `path`. A missing lock file
// (ENOENT) means nobody does; any other failure to open or probe it is the
// error, never "not held". Takes and drops a shared lock to find out, so it
// never blocks.
Result<bool> lock_is_held(const std::string& path);

// The pids that hold a flock(2) lock on the file at `path`, as the kernel
// lists them in /proc/locks; empty when none does. The error when the file
// or /proc/locks cannot be read.
Result<std::vector<std::uint64_t>> flock_holders(const std::string& path);

// Which files are locked exclusively with flock(2), as the kernel lists them
// in /proc/locks at one moment: one read answers for many lock files, where
// a probe of each costs four system calls. It is a snapshot, and it can
// only say "held" for certain: /proc/locks leaves out locks whose owner it
// cannot name (another pid namespace), so a reader that would act on "not
// held" probes that lock itself (lock_is_held).
class LockTable {
public:
  // Reads /proc/locks while holding a shared lock of its own on `sample` (an
  // existing regular file that nobody locks exclusively, on the file system
  // of the lock files to be looked up), and keeps the table only if it
  // names `sample` as stat(2) does: on a file system where they disagree (an
  // overlay, for one) it cannot be trusted. nullopt when it cannot be read
  // or trusted; the caller then probes each lock.
  static std::optional<LockTable> read_checked_on(const std::string& sample);

  // The device the table was checked on: only files on it may be looked up.
  std::uint64_t device() const { return m_device; }

  // Whether an exclusive lock on the file (on device(), with this inode) is listed.
  bool held(std::uint64_t inode) const;

private:
  std::uint64_t m_device = 0;
  std::vector<std::uint64_t> m_inodes; // sorted: exclusive locks on m_device
};

} // namespace vell::os
