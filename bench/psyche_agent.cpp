// psyche_agent - the stand-in agent psyche_turn gives to `vell live psyche-run --agent`.
//
// Built static by run.sh (g++ -O2 -static) so that its own start-up is as small as a process's can be.
// Stamps CLOCK_MONOTONIC first thing in main and writes "START <ns>\n" to the FIFO named by
// $VELL_BENCH_STAMPS (opened without blocking; no such variable or no reader: no stamps are written),
// reads its input (standard input) to the end, writes "[REPLY]\nok\n[/REPLY]\n" to standard output,
// stamps again and writes "END <ns>\n" to the FIFO, and exits at once. Between the second stamp and
// the exit there is that one write(2) only. Exit status 0, or 1 when the reply could not be written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

static long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

static bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One line in one write(2), below PIPE_BUF: it reaches the FIFO whole.
static void stamp_line(int fd, const char* what, long long ns) {
  if (fd < 0) {
    return;
  }
  char line[48];
  int len = snprintf(line, sizeof line, "%s %lld\n", what, ns);
  write_all(fd, line, static_cast<size_t>(len));
}

int main() {
  const long long t_start = now_ns();
  int stamps = -1;
  if (const char* path = getenv("VELL_BENCH_STAMPS"); path != nullptr && *path != '\0') {
    stamps = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  stamp_line(stamps, "START", t_start);
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
  }
  static const char k_reply[] = "[REPLY]\nok\n[/REPLY]\n";
  const bool ok = write_all(STDOUT_FILENO, k_reply, sizeof k_reply - 1);
  stamp_line(stamps, "END", now_ns());
  _exit(ok ? 0 : 1);
}
