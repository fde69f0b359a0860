// A log of whole lines that several processes append to at once and that
// rotates by size: DIR/BASE.jsonl is the current file, DIR/BASE.1.jsonl the
// one before it, up to DIR/BASE.(N-1).jsonl; the oldest goes at a rotation.
//
// Every line is one write(2) on a descriptor opened with O_APPEND (made
// 0600), so lines of concurrent writers never interleave. Writers hold a
// shared flock on DIR/.lock while they write, and the rotation an exclusive
// one, and a writer checks under its lock that its descriptor is still the
// current file: no line is ever written into a file already rotated away,
// and a reader that finished a rotated file has seen all of it.
#pragma once

#include "os/result.hpp"
#include "os/unique_fd.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vell::os {

class RotatingLog {
public:
  // Makes nothing yet: the directory and files are made at the first append.
  RotatingLog(std::string dir, std::string base, std::uint64_t max_bytes, int files);

  // Appends `line` (with its newline), rotating first when the current file
  // would pass max_bytes (a line longer than that goes into a file of its
  // own). The error of whatever failed; nothing half-written is left behind
  // but what a failing write(2) itself leaves.
  std::error_code append(std::string_view line);

  const std::string& dir() const { return m_dir; }

  // The path of file `n`: 0 the current one, 1 the one before it, ...
  std::string file(int n) const;
  int files() const { return m_files; }

private:
  std::error_code open_current();
  std::error_code rotate(std::uint64_t inode_seen);

  std::string m_dir;
  std::string m_base;
  std::uint64_t m_max_bytes;
  int m_files;
  UniqueFd m_lock;
  UniqueFd m_fd;
  std::uint64_t m_inode = 0; // of the file m_fd holds
};

// DIR/BASE.jsonl for n = 0, else DIR/BASE.n.jsonl.
std::string log_file_path(const std::string& dir, const std::string& base, int n);

// The files of a rotating log that exist, oldest first, as (path, n) pairs:
// missing ones are left out. Error when one cannot be looked at or is no
// regular file (a directory or link in its place).
struct LogFile {
  std::string path;
  int n = 0;
};
Result<std::vector<LogFile>> log_files(const std::string& dir, const std::string& base, int files);

} // namespace vell::os
