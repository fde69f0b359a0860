// A descriptor owned by one object and closed when it goes, whatever way
// the code leaves (a visitor that throws, an allocation that fails). For
// the OS layer's own use.
#pragma once

#include <unistd.h>

namespace vell::os {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = other.m_fd;
      other.m_fd = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Closes it now; close(2) is not retried on EINTR, the descriptor being gone either way.
  void reset() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

private:
  int m_fd = -1;
};

} // namespace vell::os
