// psyche_turn - what `vell live psyche-run` itself adds to one input: from the commune being filed to
// the agent starting, and from the agent's exit to its reply being in the sender's inbox.
//
//   psyche_turn [--warmup N] [--rounds N] [--gap-us N] [--body-bytes N] [--runtime-path P]
//               --workdir DIR --reply-dir SENDER_INBOX --input-dir PSYCHE_INBOX
//               --runtime CMD... --commune CMD...
//
// Makes the FIFO DIR/stamps and names it in $VELL_BENCH_STAMPS, which the runtime passes on to the
// agent (psyche_agent writes "START <ns>" at its very start and "END <ns>" right before it exits).
// Watches SENDER_INBOX with inotify (IN_CREATE, IN_MOVED_TO) from before the runtime starts. Starts the
// runtime (standard output to /dev/null, standard error kept in DIR/runtime.stderr; with --runtime-path
// its PATH is P) and waits for "READY:" there, then watches PSYCHE_INBOX (IN_CREATE, IN_MOVED_TO,
// IN_DELETE, IN_MOVED_FROM) and lets the runtime settle: inputs it made itself (such as its warning that git is
// missing) are answered and the replies removed before the first round, until 300 ms pass without an event. Per round:
// writes a body carrying a unique token to a file, spawns the commune with that file on standard input, opens a pidfd
// on it at once and polls the pidfd, the inotify descriptor and the FIFO together, stamping each event with
// CLOCK_MONOTONIC as poll returns:
//   t_filed = the pidfd turned readable (the commune process has exited: its message is filed),
//   t_name  = the commune's message appeared in PSYCHE_INBOX (the commune links it there, then exits),
//   t_start, t_end = the agent's own stamps,
//   t_reply = the reply's name appeared in SENDER_INBOX.
// The round ends when the input has left PSYCHE_INBOX (the runtime removes it once it has filed the
// reply); then the reply is checked to be "ok\n" and removed, the commune is reaped, and the harness
// sleeps --gap-us.
// Figures: commune_to_agent = max(0, t_start - t_filed) (start_before_filed= counts rounds where the
// agent had started before the commune process had exited; they count as 0), agent_exit_to_reply =
// t_reply - t_end. The commune_to_agent line also gives max(0, t_start - t_name) as from_name_*: the
// same span counted from the message's appearance instead of the commune's exit. Prints two lines of key=value pairs,
// one per figure, headed by the figure's name. Percentiles: nearest rank. Exit status: 0 when every round completed,
// every commune exited 0, every reply read "ok\n" and the runtime ended with 0 on SIGTERM.
#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

extern char** environ;

namespace {

constexpr int64_t k_round_limit_ns = 5'000'000'000;
constexpr int64_t k_settle_quiet_ns = 300'000'000;

// std::chrono::steady_clock reads CLOCK_MONOTONIC on Linux, the clock of the agent's stamps and of abench.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

volatile pid_t g_runtime = 0;

void stop_runtime() {
  if (g_runtime > 0) {
    kill(g_runtime, SIGTERM);
    waitpid(g_runtime, nullptr, 0);
    g_runtime = 0;
  }
}

[[noreturn]] void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("psyche_turn: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  stop_runtime();
  exit(1);
}

void on_signal(int sig) {
  if (g_runtime > 0) {
    kill(g_runtime, SIGTERM);
    waitpid(g_runtime, nullptr, 0);
  }
  _exit(128 + sig);
}

int xopen(const char* p, int fl, int mode = 0644) {
  int fd = open(p, fl | O_CLOEXEC, mode);
  if (fd < 0) {
    die("open %s: %s", p, strerror(errno));
  }
  return fd;
}

void write_file(const std::string& path, const std::string& data) {
  int fd = xopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      die("write %s: %s", path.c_str(), strerror(errno));
    }
    p += w;
    n -= size_t(w);
  }
  close(fd);
}

std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return out;
  }
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) {
    out.append(b, size_t(n));
  }
  close(fd);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, int in, int out, int err, char** env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> av;
  for (auto& a : args) {
    av.push_back(const_cast<char*>(a.c_str()));
  }
  av.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    die("spawn %s: %s", av[0], strerror(rc));
  }
  return pid;
}

bool reap_ok(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      die("waitpid: %s", strerror(errno));
    }
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double pct(const std::vector<int64_t>& v, double q) { // nearest rank, microseconds
  if (v.empty()) {
    return 0;
  }
  size_t k = size_t(std::ceil(q * double(v.size())));
  k = std::max<size_t>(k, 1);
  return double(v[k - 1]) / 1000.0;
}

// What one poll return brought: each stamp is set at most once per round (0 = not yet).
struct Seen {
  int64_t filed = 0;
  int64_t name = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t reply = 0;
  bool input_gone = false;
  std::vector<std::string> replies;
};

struct Watch {
  int fd = -1;
  int reply_wd = -1;
  int input_wd = -1;
};

// Reads the inotify events there are; t is the stamp of the poll return that announced them.
void read_events(const Watch& w, int64_t t, Seen& seen) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(w.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & IN_Q_OVERFLOW) {
        die("inotify queue overflow");
      }
      if (ev->wd == w.reply_wd && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
        if (seen.reply == 0) {
          seen.reply = t;
        }
        seen.replies.emplace_back(ev->name);
      } else if (ev->wd == w.input_wd && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        if (seen.name == 0) {
          seen.name = t;
        }
      } else if (ev->wd == w.input_wd && (ev->mask & (IN_DELETE | IN_MOVED_FROM))) {
        seen.input_gone = true;
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

// Reads whole "START <ns>" / "END <ns>" lines from the FIFO; a partial line waits in `pending`.
void read_stamps(int fd, std::string& pending, Seen& seen) {
  char b[4096];
  for (;;) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    pending.append(b, size_t(n));
  }
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
    std::string line = pending.substr(0, nl);
    long long v = 0;
    if (sscanf(line.c_str(), "START %lld", &v) == 1 && seen.start == 0) {
      seen.start = v;
    } else if (sscanf(line.c_str(), "END %lld", &v) == 1 && seen.end == 0) {
      seen.end = v;
    }
  }
}

// Keeps what the runtime writes on standard error, to show it should the run fail.
void drain(int fd, std::string& into) {
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) {
    into.append(b, size_t(n));
  }
  if (into.size() > 65536) {
    into.erase(0, into.size() - 65536);
  }
}

} // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  int warm = 10;
  int rounds = 250;
  int gap_us = 2000;
  int body_bytes = 100;
  std::string workdir;
  std::string reply_dir;
  std::string input_dir;
  std::string runtime_path;
  std::vector<std::string> runtime;
  std::vector<std::string> commune;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        die("missing value for %s", a.c_str());
      }
      return argv[++i];
    };
    if (a == "--warmup") {
      warm = std::stoi(val());
    } else if (a == "--rounds") {
      rounds = std::stoi(val());
    } else if (a == "--gap-us") {
      gap_us = std::stoi(val());
    } else if (a == "--body-bytes") {
      body_bytes = std::stoi(val());
    } else if (a == "--workdir") {
      workdir = val();
    } else if (a == "--reply-dir") {
      reply_dir = val();
    } else if (a == "--input-dir") {
      input_dir = val();
    } else if (a == "--runtime-path") {
      runtime_path = val();
    } else if (a == "--runtime") {
      break;
    } else {
      die("unknown option %s", a.c_str());
    }
  }
  for (i++; i < argc && std::string(argv[i]) != "--commune"; i++) {
    runtime.push_back(argv[i]);
  }
  for (i++; i < argc; i++) {
    commune.push_back(argv[i]);
  }
  if (workdir.empty() || reply_dir.empty() || input_dir.empty() || runtime.empty() || commune.empty() || rounds < 1 ||
      warm < 0) {
    die("usage: psyche_turn [--warmup N] [--rounds N] [--gap-us N] [--body-bytes N] [--runtime-path P] "
        "--workdir DIR --reply-dir SENDER_INBOX --input-dir PSYCHE_INBOX --runtime CMD... --commune CMD...");
  }

  // The FIFO the agent stamps into; held open for reading and writing so that the agent's
  // non-blocking open always finds a reader and its close never ends the stream for us.
  std::string fifo = workdir + "/stamps";
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) < 0) {
    die("mkfifo %s: %s", fifo.c_str(), strerror(errno));
  }
  int stamps = xopen(fifo.c_str(), O_RDWR | O_NONBLOCK);
  setenv("VELL_BENCH_STAMPS", fifo.c_str(), 1);

  Watch w;
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) {
    die("inotify_init1: %s", strerror(errno));
  }
  w.reply_wd = inotify_add_watch(w.fd, reply_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (w.reply_wd < 0) {
    die("inotify_add_watch %s: %s", reply_dir.c_str(), strerror(errno));
  }

  // The runtime's environment: ours (with the FIFO's name), PATH replaced when asked.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (runtime_path.empty() || strncmp(*e, "PATH=", 5) != 0) {
      env_text.emplace_back(*e);
    }
  }
  if (!runtime_path.empty()) {
    env_text.push_back("PATH=" + runtime_path);
  }
  std::vector<char*> runtime_env;
  for (auto& e : env_text) {
    runtime_env.push_back(e.data());
  }
  runtime_env.push_back(nullptr);

  int epipe[2];
  if (pipe2(epipe, O_CLOEXEC) < 0) {
    die("pipe: %s", strerror(errno));
  }
  int devr = xopen("/dev/null", O_RDONLY);
  int devw = xopen("/dev/null", O_WRONLY);
  g_runtime = spawn(runtime, devr, devw, epipe[1], runtime_env.data());
  close(epipe[1]);
  int rerr = epipe[0];
  fcntl(rerr, F_SETFL, O_NONBLOCK);
  std::string rtext;
  auto runtime_died = [&](const char* when) {
    drain(rerr, rtext);
    fprintf(stderr, "%s", rtext.c_str());
    die("the runtime ended %s", when);
  };
  for (int64_t dl = now_ns() + k_round_limit_ns; rtext.find("READY:") == std::string::npos;) {
    pollfd pf{rerr, POLLIN, 0};
    int left = int((dl - now_ns()) / 1000000);
    if (left <= 0) {
      fprintf(stderr, "%s", rtext.c_str());
      die("runtime not ready (no READY: on its standard error within 5 s)");
    }
    if (poll(&pf, 1, left) > 0) {
      char b[4096];
      ssize_t n = read(rerr, b, sizeof b);
      if (n == 0) {
        runtime_died("before it was ready");
      }
      if (n > 0) {
        rtext.append(b, size_t(n));
      }
    }
  }
  w.input_wd =
      inotify_add_watch(w.fd, input_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  if (w.input_wd < 0) {
    die("inotify_add_watch %s: %s", input_dir.c_str(), strerror(errno));
  }

  // Settle: let the runtime answer what it filed for itself at its start.
  int pre_replies = 0;
  {
    std::string pending;
    int64_t quiet_since = now_ns();
    for (;;) {
      int64_t left_ns = quiet_since + k_settle_quiet_ns - now_ns();
      if (left_ns <= 0) {
        break;
      }
      pollfd pf[3] = {{w.fd, POLLIN, 0}, {stamps, POLLIN, 0}, {rerr, POLLIN, 0}};
      if (poll(pf, 3, int(left_ns / 1000000) + 1) <= 0) {
        continue;
      }
      Seen s;
      read_events(w, now_ns(), s);
      read_stamps(stamps, pending, s);
      if (pf[2].revents & POLLHUP) {
        runtime_died("while settling");
      }
      drain(rerr, rtext);
      for (auto& name : s.replies) {
        unlink((reply_dir + "/" + name).c_str());
        pre_replies++;
      }
      quiet_since = now_ns();
    }
  }

  std::string bodyfile = workdir + "/psyche_turn.body";
  std::string pending;
  std::vector<int64_t> to_agent;
  std::vector<int64_t> name_to_agent;
  std::vector<int64_t> to_reply;
  std::vector<int64_t> commune_exit;
  std::vector<int64_t> agent_run;
  std::vector<int64_t> spawn_to_reply;
  int fails = 0;
  int before = 0;
  int bad_replies = 0;
  int extra_replies = 0;
  for (int r = 0; r < warm + rounds; r++) {
    char tok[32];
    snprintf(tok, sizeof tok, "p%07d", r);
    std::string body = std::string("psyche-turn-") + tok + "-";
    if (int(body.size()) < body_bytes) {
      body.resize(size_t(body_bytes), 'x');
    }
    write_file(bodyfile, body);
    int in = xopen(bodyfile.c_str(), O_RDONLY);

    Seen s;
    int64_t t0 = now_ns();
    pid_t pid = spawn(commune, in, devw, devw, environ);
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      die("pidfd_open: %s (needs Linux 5.3 or later)", strerror(errno));
    }
    int64_t dl = now_ns() + k_round_limit_ns;
    while (s.filed == 0 || s.name == 0 || s.start == 0 || s.end == 0 || s.reply == 0 || !s.input_gone) {
      pollfd pf[4] = {
          {s.filed != 0 ? -1 : pidfd, POLLIN, 0}, {w.fd, POLLIN, 0}, {stamps, POLLIN, 0}, {rerr, POLLIN, 0}};
      int left = int((dl - now_ns()) / 1000000);
      if (left <= 0) {
        drain(rerr, rtext);
        fprintf(stderr, "%s", rtext.c_str());
        die("round %d: not complete within 5 s (filed=%d name=%d start=%d end=%d reply=%d input_gone=%d)", r,
            s.filed != 0, s.name != 0, s.start != 0, s.end != 0, s.reply != 0, int(s.input_gone));
      }
      int pr = poll(pf, 4, left);
      int64_t t = now_ns(); // stamp as soon as poll returns
      if (pr < 0) {
        if (errno == EINTR) {
          continue;
        }
        die("poll: %s", strerror(errno));
      }
      if (pr == 0) {
        continue;
      }
      if (s.filed == 0 && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        s.filed = t;
      }
      if (pf[1].revents & POLLIN) {
        read_events(w, t, s);
      }
      if (pf[2].revents & POLLIN) {
        read_stamps(stamps, pending, s);
      }
      if (pf[3].revents & POLLHUP) {
        runtime_died("during a round");
      }
      if (pf[3].revents & POLLIN) {
        drain(rerr, rtext);
      }
    }
    close(pidfd);
    if (!reap_ok(pid)) {
      fails++;
    }
    close(in);
    for (auto& name : s.replies) {
      std::string path = reply_dir + "/" + name;
      if (read_file(path) != "ok\n") {
        bad_replies++;
      }
      unlink(path.c_str());
    }
    if (r >= warm) {
      extra_replies += int(s.replies.size()) - 1;
      if (s.start < s.filed) {
        before++;
      }
      to_agent.push_back(std::max<int64_t>(0, s.start - s.filed));
      name_to_agent.push_back(std::max<int64_t>(0, s.start - s.name));
      to_reply.push_back(s.reply - s.end);
      commune_exit.push_back(s.filed - t0);
      agent_run.push_back(s.end - s.start);
      spawn_to_reply.push_back(s.reply - t0);
    }
    if (gap_us > 0) {
      usleep(useconds_t(gap_us));
    }
  }
  drain(rerr, rtext);
  int runtime_rc = -1;
  if (g_runtime > 0) {
    kill(g_runtime, SIGTERM);
    int st = 0;
    waitpid(g_runtime, &st, 0);
    g_runtime = 0;
    runtime_rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }
  for (auto* v : {&to_agent, &name_to_agent, &to_reply, &commune_exit, &agent_run, &spawn_to_reply}) {
    std::sort(v->begin(), v->end());
  }
  bool negative = !to_reply.empty() && to_reply.front() < 0; // a reply before the agent's exit: a broken stamp
  printf("commune_to_agent p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f min_us=%.1f start_before_filed=%d "
         "from_name_p50_us=%.1f from_name_p99_us=%.1f commune_spawn_to_exit_p50_us=%.1f n=%d warmup=%d gap_us=%d "
         "fails=%d\n",
         pct(to_agent, .5), pct(to_agent, .9), pct(to_agent, .99), double(to_agent.back()) / 1000.0,
         double(to_agent.front()) / 1000.0, before, pct(name_to_agent, .5), pct(name_to_agent, .99),
         pct(commune_exit, .5), rounds, warm, gap_us, fails);
  printf("agent_exit_to_reply p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f min_us=%.1f agent_run_p50_us=%.1f "
         "commune_spawn_to_reply_p50_us=%.1f bad_replies=%d extra_replies=%d pre_replies=%d runtime_exit=%d n=%d "
         "warmup=%d gap_us=%d\n",
         pct(to_reply, .5), pct(to_reply, .9), pct(to_reply, .99), double(to_reply.back()) / 1000.0,
         double(to_reply.front()) / 1000.0, pct(agent_run, .5), pct(spawn_to_reply, .5), bad_replies, extra_replies,
         pre_replies, runtime_rc, rounds, warm, gap_us);
  if (negative) {
    fprintf(stderr, "psyche_turn: a reply appeared before the agent's exit stamp\n");
  }
  return (fails != 0 || bad_replies != 0 || extra_replies != 0 || runtime_rc != 0 || negative) ? 1 : 0;
}
