// Waiting for a listener's inbox to change, or for a request to stop.
//
// The inbox on disk is the truth; a wake-up only says "look again". A lost or
// spurious wake-up therefore costs at most a rescan, never a message. Callers
// set up the watch first and scan second, so that a message arriving between
// the two is seen by the scan or wakes the wait.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vell::os {

class Wakeup {
public:
  // Blocks SIGTERM, SIGINT and SIGHUP for the process, so that they are
  // received by wait() as a stop request instead of killing the process
  // between a print and the removal of what was printed.
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // Watches `dir` for new entries (created or moved in) with inotify. When
  // the kernel gives no inotify instance or watch (the per-user limits),
  // falls back to the FIFO at `fifo`, made here, which senders poke after
  // filing (poke_wake_fifo): still woken by each message, never by a timer.
  // A FIFO left at `fifo` by an earlier listener is removed when inotify
  // serves. Errors only when `dir` or the FIFO cannot be used.
  std::error_code watch(const std::string& dir, const std::string& fifo);

  enum class Reason { changed, stop, timeout };

  // Blocks until the watched directory may have changed or a stop signal
  // arrived, or, with `timeout_ms` >= 0, that many milliseconds have passed.
  // A stop request wins over a change.
  Reason wait(int timeout_ms = -1);

  // The descriptor that becomes readable when a stop signal arrives (for a
  // wait on other things too), or -1 when signals are polled instead.
  int signal_fd() const { return m_signal_fd; }

  // Non-blocking: true once a stop signal has been received.
  bool stop_requested();

  // Non-blocking: how many stop signals have been received so far (signals
  // that arrive together may count as one). A second one asks for haste.
  int stop_count();

  // When the first stop signal was seen, on the monotonic clock (0 before).
  std::int64_t first_stop_ms() const { return m_first_stop_ms; }

  // True when the wake-up comes through the FIFO, not inotify.
  bool on_fifo() const { return m_fifo >= 0; }

private:
  int m_signal_fd = -1;
  int m_inotify = -1;
  int m_fifo = -1;
  std::string m_fifo_path;
  int m_stops = 0;
  std::int64_t m_first_stop_ms = 0;
};

// Watches one directory for new entries, without taking over any signal: for
// a thread that waits for files while another thread handles stop requests.
class DirWatch {
public:
  DirWatch() = default;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  ~DirWatch();

  // Watches `dir` with inotify; an error when the kernel gives no instance
  // or watch. wait() then only times out, and the caller looks anyway.
  std::error_code watch(const std::string& dir);

  // True when the directory may have changed within `timeout_ms`.
  bool wait(int timeout_ms);

private:
  int m_inotify = -1;
};

// Wakes a listener that waits on the FIFO at `fifo`, if one does: one byte,
// never blocking. Nothing happens when there is no FIFO or nobody reads it;
// a lost poke costs a late wake-up, never a message, so failures are ignored.
void poke_wake_fifo(const std::string& fifo);

} // namespace vell::os
