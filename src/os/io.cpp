/*
 * Handles the process's standard streams and environment: reading standard input up to a byte
 * limit with an optional idle timeout, copying a file to standard output, writing to standard
 * error, and reading environment variables and the effective uid. read_stdin and
 * read_stdin_bounded both reach read_stdin_until, which polls before each read only when it is
 * given a timeout. Output goes through write_all_fd, so short writes are resumed.
 */
#include "os/io.hpp"

#include "os/fs.hpp"
#include "os/retry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace vell::os {
namespace {

// Reads standard input to its end or `limit`; with `timeout_ms` >= 0, also
// stops once no input arrived for that long.
Result<StdinData> read_stdin_until(std::size_t limit, int timeout_ms) {
  StdinData data;
  char buf[65536];
  for (;;) {
    // With a timeout, poll runs before every read, so a pause longer than timeout_ms between
    // chunks ends the input; with -1 the read simply blocks.
    if (timeout_ms >= 0) {
      struct pollfd pfd {
        STDIN_FILENO, POLLIN, 0
      };
      int ready = ::poll(&pfd, 1, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return last_error();
      }
      if (ready == 0) {
        data.truncated = true; // the writer went quiet without closing
        break;
      }
      if ((pfd.revents & POLLNVAL) != 0) {
        break; // no standard input at all
      }
    }
    // EINTR and EAGAIN both loop back, polling again first when there is a timeout.
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      if (errno == EBADF) {
        break; // no standard input at all: nothing to read
      }
      return last_error();
    }
    if (n == 0) {
      break;
    }
    auto count = static_cast<std::size_t>(n);
    // Past limit only the part that fits is kept. Example: limit 100 with 90 bytes held and 30
    // just read appends 10 and sets truncated.
    if (data.bytes.size() + count > limit) {
      data.bytes.append(buf, limit - data.bytes.size());
      data.truncated = true;
      break;
    }
    data.bytes.append(buf, count);
  }
  return data;
}

} // namespace

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

Result<StdinData> read_stdin(std::size_t limit) {
  // A timeout of -1 reads until end of input or limit.
  return read_stdin_until(limit, -1);
}

Result<StdinData> read_stdin_bounded(std::size_t limit, int timeout_ms) {
  // A terminal gives empty data at once, so an interactive run never waits for typed input.
  if (::isatty(STDIN_FILENO) == 1) {
    return StdinData{};
  }
  return read_stdin_until(limit, timeout_ms);
}

std::error_code write_stdout(std::string_view data) {
  return write_all_fd(STDOUT_FILENO, data);
}

// Failures are kept apart: read_error for the open or a read, write_error for standard output.
// bytes and last change only after a chunk has been written in full, so they describe what reached
// standard output.
Streamed stream_file_to_stdout(const std::string& path) {
  Streamed streamed;
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) {
    streamed.read_error = last_error();
    return streamed;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      streamed.read_error = last_error();
      break;
    }
    if (n == 0) {
      break;
    }
    auto count = static_cast<std::size_t>(n);
    if (auto ec = write_all_fd(STDOUT_FILENO, std::string_view(buf, count))) {
      streamed.write_error = ec;
      break;
    }
    streamed.bytes += count;
    streamed.last = buf[count - 1];
  }
  ::close(fd);
  return streamed;
}

void write_stderr_line(std::string_view line) {
  // The line and its '\n' go out in one write_all_fd call; any error is dropped.
  std::string text(line);
  text += '\n';
  (void)write_all_fd(STDERR_FILENO, text);
}

void write_stderr(std::string_view text) {
  (void)write_all_fd(STDERR_FILENO, text);
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::uint32_t current_uid() {
  // The effective uid, the one that file permission checks use.
  return ::geteuid();
}

} // namespace vell::os
