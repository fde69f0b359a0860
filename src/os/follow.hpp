// Following a file that grows by appends and is renamed away when it is
// full (a rotating log): bytes are read as they come, the old file to its
// end after a rename, then the new file from its start. Woken by inotify on
// the directory, never by a timer.
#pragma once

#include "os/result.hpp"
#include "os/unique_fd.hpp"

#include <cstdint>
#include <string>

namespace vell::os {

class Wakeup;

class FileFollower {
public:
  // Follows `path` (in directory `dir`) from its present end.
  FileFollower(std::string dir, std::string path);

  // Starts: watches the directory, opens the file (a missing one is waited
  // for) at its end, or at its start with `from_start`. The error when the
  // directory cannot be watched.
  std::error_code start(bool from_start = false);

  // The inode of the file it started with (0 when there was none).
  std::uint64_t first_inode() const { return m_first_inode; }

  // The bytes appended since the last call, waiting up to `timeout_ms`
  // (-1: for ever) for some; empty when none came in that time or a stop
  // signal came on `stop`. The error of a read that failed.
  Result<std::string> next(int timeout_ms, Wakeup* stop);

  // The descriptor that becomes readable when the directory changes, for a
  // caller that waits on other things too and then calls next(0, ...);
  // -1 before start().
  int change_fd() const { return m_inotify.get(); }

private:
  std::error_code open_current(bool at_end);
  Result<std::string> drain();
  void discard_events();

  std::string m_dir;
  std::string m_path;
  UniqueFd m_inotify;
  UniqueFd m_fd;
  std::uint64_t m_inode = 0;
  std::uint64_t m_first_inode = 0;
  char m_last = '\n'; // the last byte read
};

} // namespace vell::os
