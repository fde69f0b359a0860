// The terminal a full-screen program draws on: whether there is one, its
// size, the signals it must answer (stop, resize, crash) and waiting for
// input, a signal or a change at once. The drawing itself is not here.
#pragma once

#include "os/result.hpp"

#include <system_error>
#include <vector>

namespace vell::os {

// Whether standard output, or standard input, is a terminal.
bool stdout_is_terminal();
bool stdin_is_terminal();

// Takes the character set of the locale the environment names (LC_ALL,
// LC_CTYPE, LANG) for what is drawn: true when it is UTF-8. A UTF-8 locale
// this program cannot load is taken as C.UTF-8.
bool use_environment_charset();

struct TerminalSize {
  int rows = 0;
  int cols = 0;
};

// The size of the terminal on standard output; the error when it has none.
Result<TerminalSize> terminal_size();

// SIGINT, SIGTERM, SIGHUP and SIGWINCH, blocked while it lives and read
// through a descriptor instead, so that they are answered between two
// draws, never in the middle of one.
class ScreenSignals {
public:
  ScreenSignals();
  ScreenSignals(const ScreenSignals&) = delete;
  ScreenSignals& operator=(const ScreenSignals&) = delete;
  ~ScreenSignals(); // unblocks them; one that came meanwhile is then delivered

  // The error when the descriptor could not be made (then fd() is -1).
  std::error_code error() const { return m_error; }

  // Readable when one of them arrived.
  int fd() const { return m_fd; }

  struct Arrived {
    bool stop = false;   // SIGINT, SIGTERM or SIGHUP
    bool resize = false; // SIGWINCH
  };

  // What arrived since the last call, without waiting.
  Arrived take();

private:
  int m_fd = -1;
  std::error_code m_error;
};

// On a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) calls `restore` once,
// as far as a signal handler can, then dies of the same signal. nullptr
// takes the handler away again.
void on_crash(void (*restore)());

// Waits until one of `fds` is readable (a -1 among them is passed over) or
// `timeout_ms` passed (-1: no limit): for each, whether it is readable.
// EINTR is waited out. The error of poll(2) otherwise.
Result<std::vector<bool>> wait_readable(const std::vector<int>& fds, int timeout_ms);

} // namespace vell::os
