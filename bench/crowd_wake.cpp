// crowd_wake - a crowd of listening `vell poll ID --setup` processes, one per perch: what they cost
// while idle, how fast one of them is woken, and whether each got exactly its own messages.
//
//   crowd_wake --vell VELL --listeners N [--prefix P] [--sender S] [--warmup W] [--rounds R]
//              [--gap-us G] [--body-bytes B] [--idle-s I] [--workdir D] [--ready-timeout-s T]
//
// QRD_HOME must name the state root. Steps:
//   1. Starts N listeners `VELL poll P<i> --setup` (i = 1..N, 4 digits), standard input /dev/null,
//      standard output and error into one pipe per listener, each with SIGTERM as its parent-death
//      signal; waits until every one has printed READY:P<i>. Their pids go to D/pids, one a line.
//      Notes which listeners wait on the wake-up FIFO (P<i>/.wake is a FIFO) and which on inotify,
//      and runs `VELL list --verbose` once, its standard error kept in D/list.txt.
//   2. Idle: once the listeners' context switch counts stand still (two readings 300 ms apart),
//      reads voluntary and involuntary context switches (/proc/PID/status) and utime+stime
//      (/proc/PID/stat) of every listener, sleeps I seconds, and reads them again.
//   3. Wake-ups: W + R rounds, G microseconds apart; round r sends to the listener at place r mod N
//      of a shuffled order (fixed seed: the listeners on inotify, started first, are spread over
//      the step instead of taking its first rounds) with `VELL send P<i> S`, a B-byte body naming
//      the listener and the round on standard input.
//      Timed as `abench wake` times its rounds: from just before the sender is spawned to the
//      read of the listener's pipe that carries the round's token. The first W rounds are not
//      counted.
//   4. Sends SIGTERM to every listener, reads their pipes to the end and reaps them: each must
//      have printed READY:P<i>, then exactly the messages sent to it, in order, each as vell
//      hands it out (body, newline, "__REPLY_TO__:S"), nothing else, and exited 0.
// Prints one key=value line. Exit 0 when every step completed and every listener got exactly its
// own messages; 1 otherwise (the listeners are stopped on every way out, a signal included).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int k_max_listeners = 4096;
pid_t g_pids[k_max_listeners];
volatile sig_atomic_t g_npids = 0;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void stop_listeners() {
  for (int i = 0; i < g_npids; i++)
    if (g_pids[i] > 0)
      kill(g_pids[i], SIGTERM);
  for (int i = 0; i < g_npids; i++)
    if (g_pids[i] > 0)
      waitpid(g_pids[i], nullptr, 0);
  g_npids = 0;
}

[[noreturn]] void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("crowd_wake: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  stop_listeners();
  exit(1);
}

void on_signal(int sig) {
  stop_listeners();
  _exit(128 + sig);
}

void write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    die("open %s: %s", path.c_str(), strerror(errno));
  for (size_t off = 0; off < data.size();) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0)
      die("write %s: %s", path.c_str(), strerror(errno));
    off += size_t(w);
  }
  close(fd);
}

double pct(std::vector<int64_t> v, double q) { // nearest rank, microseconds; "na" as -1
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  size_t k = size_t(std::ceil(q * double(v.size())));
  if (k < 1)
    k = 1;
  return double(v[k - 1]) / 1000.0;
}

std::string us(double v) {
  if (v < 0)
    return "na";
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  return b;
}

struct Listener {
  std::string id;
  pid_t pid = -1;
  int fd = -1; // read end of its stdout+stderr pipe
  std::string out;
  size_t scan = 0; // where the search for the next token starts
  bool ready = false, eof = false, fifo = false;
  std::string expected; // everything it must have printed
  int status = -1;
};

pid_t start_listener(const std::vector<std::string>& args, int out) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    die("fork: %s", strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(127);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
      _exit(127);
    std::vector<char*> av;
    for (auto& a : args)
      av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  return pid;
}

// Reads what is there on the listener's pipe (non-blocking); false at its end.
bool pull(Listener& l) {
  char b[65536];
  for (;;) {
    ssize_t n = read(l.fd, b, sizeof b);
    if (n > 0) {
      l.out.append(b, size_t(n));
      continue;
    }
    if (n == 0) {
      l.eof = true;
      return false;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN)
      return true;
    die("read from listener %s: %s", l.id.c_str(), strerror(errno));
  }
}

struct Counters {
  long long vol = 0, invol = 0, ticks = 0;
  bool ok = true;
};

// The sums over all listeners; per listener in `each` (voluntary switches) when given.
Counters read_counters(const std::vector<Listener>& ls, std::vector<long long>* each) {
  Counters c;
  if (each)
    each->assign(ls.size(), 0);
  char b[8192];
  for (size_t i = 0; i < ls.size(); i++) {
    std::string base = "/proc/" + std::to_string(ls[i].pid);
    int fd = open((base + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, b, sizeof b - 1);
    if (fd >= 0)
      close(fd);
    if (n <= 0) {
      c.ok = false;
      continue;
    }
    b[n] = 0;
    const char* v = strstr(b, "\nvoluntary_ctxt_switches:");
    const char* nv = strstr(b, "\nnonvoluntary_ctxt_switches:");
    if (!v || !nv) {
      c.ok = false;
      continue;
    }
    long long vol = atoll(v + 25), invol = atoll(nv + 28);
    c.vol += vol, c.invol += invol;
    if (each)
      (*each)[i] = vol;
    fd = open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    n = fd < 0 ? -1 : read(fd, b, sizeof b - 1);
    if (fd >= 0)
      close(fd);
    if (n <= 0) {
      c.ok = false;
      continue;
    }
    b[n] = 0;
    const char* p = strrchr(b, ')');
    if (!p) {
      c.ok = false;
      continue;
    }
    p += 2; // field 3
    long long ut = 0, st = 0;
    for (int field = 3; field <= 15 && p; field++) {
      if (field == 14)
        ut = atoll(p);
      if (field == 15)
        st = atoll(p);
      p = strchr(p, ' ');
      if (p)
        p++;
    }
    c.ticks += ut + st;
  }
  return c;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

} // namespace

int main(int argc, char** argv) {
  std::string vell, prefix = "c", sender = "S", workdir = "/tmp";
  int n = 0, warm = 10, rounds = 250, gap_us = 2000, body_bytes = 100, idle_s = 10, ready_timeout_s = 120;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc)
        die("missing value for %s", a.c_str());
      return argv[++i];
    };
    if (a == "--vell")
      vell = val();
    else if (a == "--listeners")
      n = std::stoi(val());
    else if (a == "--prefix")
      prefix = val();
    else if (a == "--sender")
      sender = val();
    else if (a == "--warmup")
      warm = std::stoi(val());
    else if (a == "--rounds")
      rounds = std::stoi(val());
    else if (a == "--gap-us")
      gap_us = std::stoi(val());
    else if (a == "--body-bytes")
      body_bytes = std::stoi(val());
    else if (a == "--idle-s")
      idle_s = std::stoi(val());
    else if (a == "--workdir")
      workdir = val();
    else if (a == "--ready-timeout-s")
      ready_timeout_s = std::stoi(val());
    else
      die("unknown option %s", a.c_str());
  }
  const char* root = getenv("QRD_HOME");
  if (vell.empty() || n < 1 || n > k_max_listeners || rounds < 1 || !root || !*root)
    die("usage: QRD_HOME=ROOT crowd_wake --vell VELL --listeners N (1..%d) [options]", k_max_listeners);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGHUP, on_signal);
  signal(SIGPIPE, SIG_IGN);

  // ---- 1. start the crowd and wait until every listener is ready
  std::vector<Listener> ls(static_cast<size_t>(n));
  int64_t t_start = now_ns();
  std::string pids;
  for (int i = 0; i < n; i++) {
    Listener& l = ls[size_t(i)];
    char id[64];
    snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i + 1);
    l.id = id;
    l.expected = "READY:" + l.id + "\n";
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
      die("pipe: %s", strerror(errno));
    l.pid = start_listener({vell, "poll", l.id, "--setup"}, p[1]);
    g_pids[i] = l.pid;
    g_npids = i + 1;
    close(p[1]);
    l.fd = p[0];
    fcntl(l.fd, F_SETFL, O_NONBLOCK);
    pids += std::to_string(l.pid) + "\n";
  }
  write_file(workdir + "/pids", pids);
  int waiting = n;
  int64_t ready_deadline = now_ns() + int64_t(ready_timeout_s) * 1000000000LL;
  std::vector<pollfd> pfds;
  std::vector<size_t> which;
  while (waiting > 0) {
    pfds.clear(), which.clear();
    for (size_t i = 0; i < ls.size(); i++)
      if (!ls[i].ready) {
        pfds.push_back({ls[i].fd, POLLIN, 0});
        which.push_back(i);
      }
    int pr = poll(pfds.data(), pfds.size(), 1000);
    if (pr < 0 && errno != EINTR)
      die("poll: %s", strerror(errno));
    for (size_t k = 0; k < pfds.size(); k++) {
      if (!pfds[k].revents)
        continue;
      Listener& l = ls[which[k]];
      bool open_end = pull(l);
      if (l.out.compare(0, l.expected.size(), l.expected) == 0) {
        l.ready = true, l.scan = l.expected.size();
        waiting--;
      } else if (!open_end || (l.out.size() >= l.expected.size())) {
        die("listener %s did not start: %.300s", l.id.c_str(), l.out.c_str());
      }
    }
    if (waiting > 0 && now_ns() > ready_deadline)
      die("%d of %d listeners not ready after %d s", waiting, n, ready_timeout_s);
  }
  double ready_ms = double(now_ns() - t_start) / 1e6;
  int on_fifo = 0;
  for (auto& l : ls) {
    struct stat st {};
    std::string wake = std::string(root) + "/vellery/" + l.id + "/.wake";
    l.fifo = lstat(wake.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    on_fifo += l.fifo;
  }
  int devnull_w = open("/dev/null", O_WRONLY | O_CLOEXEC), devnull_r = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto run_quiet = [&](std::vector<std::string> args, int in, int err) -> pid_t {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, devnull_w, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<char*> av;
    for (auto& a : args)
      av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
      die("spawn %s: %s", av[0], strerror(rc));
    return pid;
  };
  auto reap = [](pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
      if (errno != EINTR)
        die("waitpid: %s", strerror(errno));
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  };
  {
    std::string list_path = workdir + "/list.txt";
    int err = open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0)
      die("open %s: %s", list_path.c_str(), strerror(errno));
    int rc = reap(run_quiet({vell, "list", "--verbose"}, devnull_r, err));
    close(err);
    if (rc != 0)
      die("vell list --verbose exited %d (see %s)", rc, list_path.c_str());
  }

  // ---- 2. idle: nothing is sent; every wake-up of a listener shows as a context switch
  Counters before;
  std::vector<long long> each_before, each_after;
  for (int attempt = 0;; attempt++) {
    Counters a = read_counters(ls, nullptr);
    sleep_ms(300);
    before = read_counters(ls, &each_before);
    if (!a.ok || !before.ok)
      die("a listener vanished before the idle period");
    if (a.vol == before.vol && a.invol == before.invol)
      break;
    if (attempt == 50)
      die("the listeners did not settle within 15 s (voluntary switches %lld -> %lld)", a.vol, before.vol);
  }
  sleep_ms(long(idle_s) * 1000);
  Counters after = read_counters(ls, &each_after);
  if (!after.ok)
    die("a listener vanished during the idle period");
  int woken = 0;
  for (size_t i = 0; i < ls.size(); i++)
    woken += each_after[i] != each_before[i];

  // ---- 3. wake-ups, one listener at a time
  std::vector<int64_t> t_all, t_fifo, t_inotify;
  int fails = 0;
  std::vector<size_t> order(ls.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (size_t i = order.size(); i > 1; i--) { // Fisher-Yates, xorshift64
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    std::swap(order[i - 1], order[seed % i]);
  }
  std::string body_path = workdir + "/crowd.body";
  for (int r = 0; r < warm + rounds; r++) {
    Listener& l = ls[order[size_t(r % n)]];
    char tok[32];
    snprintf(tok, sizeof tok, "-r%07d-", r);
    std::string body = "crowd-" + l.id + tok;
    if (body.size() < size_t(body_bytes))
      body.resize(size_t(body_bytes), 'x');
    l.expected += body + (body.back() == '\n' ? "" : "\n") + "__REPLY_TO__:" + sender + "\n";
    write_file(body_path, body);
    int in = open(body_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
      die("open %s: %s", body_path.c_str(), strerror(errno));
    std::string token = "crowd-" + l.id + tok;
    int64_t t0 = now_ns();
    pid_t pid = run_quiet({vell, "send", l.id, sender}, in, devnull_w);
    int64_t t1 = 0;
    for (;;) {
      size_t p = l.out.find(token, l.scan);
      if (p != std::string::npos) {
        l.scan = p + token.size();
        break;
      }
      pollfd pf{l.fd, POLLIN, 0};
      int pr = poll(&pf, 1, 5000);
      if (pr < 0 && errno == EINTR)
        continue;
      if (pr < 0)
        die("poll: %s", strerror(errno));
      if (pr == 0)
        die("round %d: listener %s did not print its message within 5 s", r, l.id.c_str());
      bool open_end = pull(l);
      t1 = now_ns();
      if (!open_end && l.out.find(token, l.scan) == std::string::npos)
        die("round %d: listener %s closed its output: %.300s", r, l.id.c_str(), l.out.c_str() + l.scan);
    }
    if (t1 == 0)
      t1 = now_ns(); // cannot happen: the token is new this round
    if (reap(pid) != 0)
      fails++;
    close(in);
    if (r >= warm) {
      t_all.push_back(t1 - t0);
      (l.fifo ? t_fifo : t_inotify).push_back(t1 - t0);
    }
    if (gap_us > 0)
      sleep_ms(gap_us / 1000), usleep(useconds_t(gap_us % 1000));
  }

  // ---- 4. stop them all, read everything they printed, check it
  for (auto& l : ls)
    kill(l.pid, SIGTERM);
  int64_t drain_deadline = now_ns() + 15000000000LL;
  for (;;) {
    pfds.clear(), which.clear();
    for (size_t i = 0; i < ls.size(); i++)
      if (!ls[i].eof) {
        pfds.push_back({ls[i].fd, POLLIN, 0});
        which.push_back(i);
      }
    if (pfds.empty())
      break;
    if (now_ns() > drain_deadline)
      die("%zu listeners did not end within 15 s of SIGTERM", pfds.size());
    int pr = poll(pfds.data(), pfds.size(), 1000);
    if (pr < 0 && errno != EINTR)
      die("poll: %s", strerror(errno));
    for (size_t k = 0; k < pfds.size(); k++)
      if (pfds[k].revents)
        pull(ls[which[k]]);
  }
  int exact = 0, wrong = 0, bad_exit = 0;
  for (auto& l : ls) {
    l.status = reap(l.pid);
    close(l.fd);
    bad_exit += l.status != 0;
    if (l.out == l.expected) {
      exact++;
    } else {
      if (wrong < 5)
        fprintf(stderr, "crowd_wake: listener %s printed %zu bytes, expected %zu: %.200s\n", l.id.c_str(), l.out.size(),
                l.expected.size(), l.out.c_str());
      wrong++;
    }
  }
  g_npids = 0;

  printf("listeners=%d ready_ms=%.0f on_inotify=%d on_fifo=%d idle_s=%d idle_vol_cs=%lld idle_invol_cs=%lld "
         "idle_cpu_ticks=%lld idle_woken=%d p50_us=%s p90_us=%s p99_us=%s max_us=%s min_us=%s n=%zu warmup=%d "
         "gap_us=%d p50_inotify_us=%s p99_inotify_us=%s n_inotify=%zu p50_fifo_us=%s p99_fifo_us=%s n_fifo=%zu "
         "exact=%d wrong=%d bad_exit=%d fails=%d\n",
         n, ready_ms, n - on_fifo, on_fifo, idle_s, after.vol - before.vol, after.invol - before.invol,
         after.ticks - before.ticks, woken, us(pct(t_all, .5)).c_str(), us(pct(t_all, .9)).c_str(),
         us(pct(t_all, .99)).c_str(), us(pct(t_all, 1)).c_str(), us(pct(t_all, 0)).c_str(), t_all.size(), warm, gap_us,
         us(pct(t_inotify, .5)).c_str(), us(pct(t_inotify, .99)).c_str(), t_inotify.size(), us(pct(t_fifo, .5)).c_str(),
         us(pct(t_fifo, .99)).c_str(), t_fifo.size(), exact, wrong, bad_exit, fails);
  return wrong == 0 && bad_exit == 0 && fails == 0 ? 0 : 1;
}
