#include "os/rotating_log.hpp"

#include "os/fs.hpp"
#include "os/retry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vell::os {
namespace {

// Holds a flock for as long as it lives.
class Held {
public:
  Held(int fd, int mode) : m_fd(fd) {
    m_ec = retry_eintr([&] { return ::flock(fd, mode); }) == 0 ? std::error_code{} : last_error();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (!m_ec) {
      retry_eintr([&] { return ::flock(m_fd, LOCK_UN); });
    }
  }
  std::error_code error() const { return m_ec; }

private:
  int m_fd;
  std::error_code m_ec;
};

} // namespace

RotatingLog::RotatingLog(std::string dir, std::string base, std::uint64_t max_bytes, int files)
    : m_dir(std::move(dir)), m_base(std::move(base)), m_max_bytes(std::max<std::uint64_t>(max_bytes, 1)),
      m_files(std::max(files, 1)) {}

std::string log_file_path(const std::string& dir, const std::string& base, int n) {
  std::string path = dir;
  path.append("/").append(base);
  if (n > 0) {
    path.append(".").append(std::to_string(n));
  }
  return path.append(".jsonl");
}

std::string RotatingLog::file(int n) const {
  return log_file_path(m_dir, m_base, n);
}

std::error_code RotatingLog::open_current() {
  UniqueFd fd(
      retry_eintr([&] { return ::open(file(0).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (!fd.valid()) {
    return last_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return last_error();
  }
  m_fd = std::move(fd);
  m_inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

std::error_code RotatingLog::rotate(std::uint64_t inode_seen) {
  Held held(m_lock.get(), LOCK_EX);
  if (held.error()) {
    return held.error();
  }
  // Another writer may have rotated meanwhile: only the file that was seen
  // too full goes.
  struct stat st {};
  if (::lstat(file(0).c_str(), &st) != 0) {
    return errno == ENOENT ? std::error_code{} : last_error();
  }
  if (static_cast<std::uint64_t>(st.st_ino) != inode_seen) {
    return {};
  }
  for (int n = m_files - 1; n >= 1; --n) {
    if (::rename(file(n - 1).c_str(), file(n).c_str()) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  if (m_files == 1 && ::unlink(file(0).c_str()) != 0 && errno != ENOENT) {
    return last_error();
  }
  return {};
}

std::error_code RotatingLog::append(std::string_view line) {
  if (!m_lock.valid()) {
    if (auto ec = make_dir(m_dir, 0700)) {
      return ec;
    }
    m_lock = UniqueFd(retry_eintr(
        [&] { return ::open((m_dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
    if (!m_lock.valid()) {
      return last_error();
    }
  }
  for (int tries = 0; tries < 4; ++tries) {
    std::uint64_t full = 0;
    {
      // Exclusive, so that no other writer is in the middle of its line
      // when the last byte is looked at below: a line that crosses a page
      // boundary makes the file's size grow in two steps.
      Held held(m_lock.get(), LOCK_EX);
      if (held.error()) {
        return held.error();
      }
      // The descriptor must be the current file, or the line would land in
      // one already rotated away.
      struct stat path_st {};
      bool current = m_fd.valid() && ::lstat(file(0).c_str(), &path_st) == 0 &&
                     static_cast<std::uint64_t>(path_st.st_ino) == m_inode;
      if (!current) {
        if (auto ec = open_current()) {
          return ec;
        }
      }
      struct stat st {};
      if (::fstat(m_fd.get(), &st) != 0) {
        return last_error();
      }
      auto size = static_cast<std::uint64_t>(st.st_size);
      if (size == 0 || size + line.size() <= m_max_bytes) {
        // A writer that died in the middle of its line (or ran out of room)
        // left it without its newline: the new line starts on a line of
        // its own, so only the torn one is lost.
        std::string_view out = line;
        std::string mended;
        char last = '\n';
        if (size > 0 && ::pread(m_fd.get(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n') {
          mended.reserve(line.size() + 1);
          mended.append(1, '\n').append(line);
          out = mended;
        }
        ssize_t n = retry_eintr([&] { return ::write(m_fd.get(), out.data(), out.size()); });
        if (n < 0) {
          return last_error();
        }
        if (static_cast<std::size_t>(n) != out.size()) {
          return std::make_error_code(std::errc::no_space_on_device);
        }
        return {};
      }
      full = m_inode;
    }
    if (auto ec = rotate(full)) {
      return ec;
    }
  }
  return std::make_error_code(std::errc::resource_unavailable_try_again);
}

Result<std::vector<LogFile>> log_files(const std::string& dir, const std::string& base, int files) {
  std::vector<LogFile> out;
  for (int n = std::max(files, 1) - 1; n >= 0; --n) {
    std::string path = log_file_path(dir, base, n);
    auto info = file_info(path);
    if (!info) {
      return info.error();
    }
    if (info->kind == FileKind::regular) {
      out.push_back(LogFile{path, n});
    } else if (info->kind == FileKind::directory) {
      return std::make_error_code(std::errc::is_a_directory);
    } else if (info->kind != FileKind::missing) {
      return std::make_error_code(std::errc::invalid_argument); // a link or a device: not ours
    }
  }
  return out;
}

} // namespace vell::os
