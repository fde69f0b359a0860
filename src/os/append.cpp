/*
 * Opens a log file for appending and owns its descriptor. open first tries an exclusive create, so
 * that only a file this call made gets its mode set; when the file already exists it falls back to
 * a plain open. append sends each record as a single write. A move hands the descriptor over and
 * leaves -1 in the source, so only one object ever closes it.
 */
#include "os/append.hpp"

#include "os/retry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vell::os {

Result<AppendFile> AppendFile::open(const std::string& path, std::uint32_t mode) {
  // O_EXCL fails with EEXIST on an existing file, so fchmod never changes the mode of a file this
  // call did not create.
  int fd = retry_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  });
  if (fd >= 0) {
    // Made here: its mode is what was asked, whatever the umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    return AppendFile(fd, path);
  }
  // Any failure other than "already exists" is final; with EEXIST the second open below takes the
  // existing file.
  if (errno != EEXIST) {
    return last_error();
  }
  fd = retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    return last_error();
  }
  return AppendFile(fd, path);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
  // With -1 here, the moved-from destructor closes nothing.
  other.m_fd = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep the closed number.
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = other.m_fd;
    m_path = std::move(other.m_path);
    other.m_fd = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

std::error_code AppendFile::append(std::string_view data) const {
  ssize_t n = retry_eintr([&] { return ::write(m_fd, data.data(), data.size()); });
  if (n < 0) {
    return last_error();
  }
  if (static_cast<std::size_t>(n) != data.size()) {
    return std::make_error_code(std::errc::no_space_on_device);
  }
  return {};
}

Result<FileInfo> AppendFile::info() const {
  return fd_info(m_fd);
}

} // namespace vell::os
