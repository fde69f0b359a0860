/*
 * Answers a full-screen program's questions about its terminal through POSIX calls: whether
 * standard input and output are terminals, whether to draw in UTF-8, the window size, and waiting
 * on several descriptors. ScreenSignals blocks its four signals in the constructor and reads them
 * from a non-blocking signalfd in take(). The destructor unblocks them again only when that
 * descriptor was made. on_crash stores the restore callback in a global before it installs the
 * one-shot handler for the crash signals, and the handler reads that global.
 */
#include "os/terminal.hpp"

#include "os/clock.hpp"
#include "os/retry.hpp"

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vell::os {
namespace {

// Built in one place so that the constructor and the destructor block and unblock exactly the same
// set.
sigset_t screen_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGWINCH);
  return set;
}

constexpr int k_crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Written before the handlers are installed, read only by them.
void (*volatile g_restore)() = nullptr;

extern "C" void crash_handler(int signal) {
  // SA_RESETHAND has put the default action back: restore once, then die
  // of the same signal, so that the exit status and a core tell the truth.
  void (*restore)() = g_restore;
  // Cleared before the call, so that restore runs at most once even if this handler is entered
  // again.
  g_restore = nullptr;
  if (restore != nullptr) {
    restore();
  }
  ::raise(signal);
}

} // namespace

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool use_environment_charset() {
  // Reached only when the environment's locale cannot be loaded. The first non-empty variable, in
  // the order LC_ALL, LC_CTYPE, LANG, decides: LANG=xx_YY.UTF-8 that cannot be loaded falls back
  // to C.UTF-8, while LANG=xx_YY yields false.
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    std::string_view named;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        named = value;
        break;
      }
    }
    // With no variable set, named is empty and holds neither spelling, so the result is false.
    if (named.find("UTF-8") == std::string_view::npos && named.find("utf8") == std::string_view::npos) {
      return false;
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
      return false;
    }
  }
  // The codeset of whichever locale is now in effect, whether set from the environment or from
  // C.UTF-8.
  const char* charset = ::nl_langinfo(CODESET);
  return charset != nullptr && std::strcmp(charset, "UTF-8") == 0;
}

Result<TerminalSize> terminal_size() {
  struct winsize size {};
  // Fails when standard output is not a terminal; the error is returned to the caller through
  // last_error().
  if (retry_eintr([&] { return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size); }) != 0) {
    return last_error();
  }
  return TerminalSize{size.ws_row, size.ws_col};
}

ScreenSignals::ScreenSignals() {
  sigset_t set = screen_signals();
  // Blocking comes before signalfd, so that a signal arriving in between waits in the queue
  // instead of taking its default action.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    m_error = last_error();
    return;
  }
  m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m_fd < 0) {
    // On failure the set is unblocked again, the default actions hold and m_fd stays -1.
    m_error = last_error();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
}

ScreenSignals::~ScreenSignals() {
  // When construction failed, the set was either never blocked or already unblocked, so only a
  // live descriptor needs undoing.
  if (m_fd >= 0) {
    ::close(m_fd);
    sigset_t set = screen_signals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
}

ScreenSignals::Arrived ScreenSignals::take() {
  Arrived arrived;
  if (m_fd < 0) {
    return arrived;
  }
  struct signalfd_siginfo info {};
  // Reads records until the non-blocking read comes up short. Each record only sets a flag, so
  // three SIGWINCH give one resize.
  while (retry_eintr([&] { return ::read(m_fd, &info, sizeof info); }) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == static_cast<std::uint32_t>(SIGWINCH)) {
      arrived.resize = true;
    } else {
      arrived.stop = true;
    }
  }
  return arrived;
}

void on_crash(void (*restore)()) {
  g_restore = restore;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (restore != nullptr) {
    action.sa_handler = crash_handler;
    // SA_RESETHAND restores the default action on entry, and SA_NODEFER leaves the signal
    // unblocked inside the handler. Together they let raise() at its end take effect at once.
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  } else {
    action.sa_handler = SIG_DFL;
  }
  for (int signal : k_crash_signals) {
    ::sigaction(signal, &action, nullptr);
  }
}

Result<std::vector<bool>> wait_readable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<struct pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) {
    polled.push_back({fd, POLLIN, 0});
  }
  // Kept as an absolute time so that each retry after EINTR waits only the remainder. With a 500
  // ms timeout interrupted after 200 ms, the next poll waits 300 ms. The max with 0 keeps the wait
  // from turning negative, which poll would take as no limit.
  const std::int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
  for (;;) {
    int wait = deadline < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - monotonic_ms()));
    int n = ::poll(polled.data(), polled.size(), wait);
    if (n >= 0) {
      break;
    }
    if (errno != EINTR) {
      return last_error();
    }
  }
  std::vector<bool> readable;
  readable.reserve(polled.size());
  for (const auto& p : polled) {
    // poll skips negative descriptors, so they always report false. POLLHUP and POLLERR count as
    // readable so that the caller reads and meets the end or the error.
    readable.push_back(p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  }
  return readable;
}

} // namespace vell::os
