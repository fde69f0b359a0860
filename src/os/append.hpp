// A file that grows by whole records (log lines): each append is one
// write(2) on a descriptor opened with O_APPEND, so the records of several
// processes appending to one file never interleave.
#pragma once

#include "os/fs.hpp"
#include "os/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vell::os {

class AppendFile {
public:
  // Opens `path` for appending, creating it with `mode` (set exactly, not
  // through the umask) when missing; a symbolic link at `path` is refused
  // (ELOOP). An existing file keeps its mode. The error of open(2) otherwise.
  static Result<AppendFile> open(const std::string& path, std::uint32_t mode = 0600);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends `data` with one write(2) (EINTR retried). A write that took
  // only part of it is an error (ENOSPC): the rest is not written after it,
  // where another writer's record may already stand.
  std::error_code append(std::string_view data) const;

  // fstat(2) of the open file.
  Result<FileInfo> info() const;

  const std::string& path() const { return m_path; }

private:
  AppendFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd = -1;
  std::string m_path;
};

} // namespace vell::os
