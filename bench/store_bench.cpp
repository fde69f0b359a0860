// store_bench - fills a vell state root fast, checks what `vell poll` handed out, measures the peak
// memory of one vell process, and times vell commands side by side, putting back before each run
// what a command changes.
//
//   store_bench inbox PERCH_DIR COUNT SENDER BODY_BYTES [--drain]
//       Writes COUNT messages straight into PERCH_DIR/inbox as vell files them: one file per
//       message, named SEQ.n.SENDER (SEQ the 20-digit arrival number 1..COUNT), body "b<SEQ>-xxx..."
//       cut or padded to BODY_BYTES; then writes the highest SEQ to PERCH_DIR/.seq. With --drain
//       it then removes every message again: the inbox directory keeps the size it grew to.
//   store_bench check COUNT SENDER BODY_BYTES < POLL_OUTPUT
//       Reads what `vell poll` printed (each body, a newline if the body does not end in one, then
//       the line "__REPLY_TO__:SENDER") and checks that it is exactly the COUNT bodies `inbox` wrote,
//       once each and in order. Streams: a 64 MiB body is never held whole. Prints one key=value
//       line; exit 0 when all came out right.
//   store_bench rss [--check COUNT SENDER BODY_BYTES] -- CMD...
//       Runs CMD once (fork and exec, so that the child starts from a copy of this small process,
//       not from a share of it as with vfork) and prints its peak resident set from wait4's
//       ru_maxrss: maxrss_kb=, wall_us=, cpu_us= (its user+sys time, from the same rusage), rc=.
//       With --check, CMD's standard output is read through a pipe and checked as `check` does, in
//       this process; otherwise it goes to /dev/null.
//   store_bench perches ROOT COUNT PREFIX HOLDER_PID
//       Makes COUNT perches ROOT/vellery/PREFIX<n> (n = 1..COUNT, 6 digits) laid out as `vell setup`
//       leaves them: inbox/, tmp/, an empty .listener.lock, the ready marker, info.json naming
//       HOLDER_PID as the holder with its start time (pid_start, field 22 of /proc/PID/stat) and the
//       session PREFIX<n>-session, and the session map ROOT/sessions/PREFIX<n>-session.json listing
//       the perch: {"vell_id":"PREFIX<n>","perches":["PREFIX<n>"]}.
//   store_bench spawn WARMUP RUNS SET [++ SET]...
//       SET:  [--label NAME] [--stdin FILE] [--stderr FILE] [--env NAME=VALUE]...
//             [--touch PATH]... [--put PATH TEXT]... [--expect-gone PATH]... -- CMD...
//       Times whole processes as `abench spawn` does (CLOCK_MONOTONIC, posix_spawnp, spawn -> reaped,
//       standard output to /dev/null, nearest-rank percentiles, the same output keys), one line
//       "label=NAME median_us=..." per set. With several sets the runs alternate, one run of each
//       set per round, the order turning by one each round: a drift in the machine's load then
//       touches every set alike, and their ratio stays fair. Before each run of a set, untimed, every
//       --touch file is created (empty) and every --put file written. --stdin is opened afresh for
//       each run (default /dev/null); --stderr receives the command's standard error (default: this
//       process's). --env sets a variable for that set's command only. With --expect-gone, counts
//       the runs after which PATH still existed (not_done=): the command did not do its work.
//   store_bench arrive DIR COUNT LIMIT_MS [--drain DIR2] [--every-us US]
//       Counts the names in DIR (those not starting with '.') every US microseconds (default 2000)
//       until there are at least COUNT or LIMIT_MS have passed; with --drain, also counts DIR2's
//       and notes the first count at which it held none. Prints one line: start_us=, first=
//       (DIR's count at the start), drain_first= (DIR2's), drained_us=, all_us= (CLOCK_REALTIME
//       in microseconds, the clock of bash's EPOCHREALTIME; "na" when it never happened), last=,
//       drain_last=, samples=. Exit 0 when COUNT was reached, 1 when not.
//   store_bench journal ROOT FILES MIB RECENT
//       Writes a full journal into ROOT/journal: FILES files of MIB MiB each (journal.jsonl the
//       current one, journal.1.jsonl ... the older ones), of `filed` lines as vell writes them
//       (~230 bytes: time, event, perch, a 32-digit id, from, to, kind, bytes, seq), two days old
//       but for the last RECENT lines of journal.jsonl, which are stamped within the last five
//       minutes. Prints lines= and bytes=.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

static int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("store_bench: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

static void write_all(int fd, const char* p, size_t n, const std::string& what) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      die("write %s: %s", what.c_str(), strerror(errno));
    }
    p += w, n -= size_t(w);
  }
}

// Creates or replaces `path` with `data` (0600, as vell makes its files).
static void put_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    die("open %s: %s", path.c_str(), strerror(errno));
  write_all(fd, data.data(), data.size(), path);
  close(fd);
}

static void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    die("mkdir %s: %s", path.c_str(), strerror(errno));
}

static std::string seq_digits(uint64_t seq) {
  char b[32];
  snprintf(b, sizeof b, "%020llu", static_cast<unsigned long long>(seq));
  return b;
}

// The body of message `seq`: "b<SEQ>-" then 'x' up to `bytes` (cut when shorter).
static std::string body_head(uint64_t seq, size_t bytes) {
  std::string b = "b" + seq_digits(seq) + "-";
  if (b.size() > bytes)
    b.resize(bytes);
  return b;
}

static uint64_t to_u64(const char* s, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || !end || *end || end == s)
    die("%s: not a number: %s", what, s);
  return v;
}

static int cmd_inbox(int argc, char** argv) {
  if (argc < 6)
    die("usage: store_bench inbox PERCH_DIR COUNT SENDER BODY_BYTES [--drain]");
  std::string dir = argv[2];
  uint64_t count = to_u64(argv[3], "COUNT");
  std::string sender = argv[4];
  size_t bytes = to_u64(argv[5], "BODY_BYTES");
  bool drain = argc > 6 && std::string(argv[6]) == "--drain";
  std::string inbox = dir + "/inbox";
  int dfd = open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0)
    die("open %s: %s", inbox.c_str(), strerror(errno));
  std::string pad(std::min<size_t>(bytes, 1 << 20), 'x');
  int64_t t0 = now_ns();
  for (uint64_t seq = 1; seq <= count; seq++) {
    std::string name = seq_digits(seq) + ".n." + sender;
    int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      die("create %s/%s: %s", inbox.c_str(), name.c_str(), strerror(errno));
    std::string head = body_head(seq, bytes);
    write_all(fd, head.data(), head.size(), name);
    for (size_t left = bytes - head.size(); left;) {
      size_t n = std::min(left, pad.size());
      write_all(fd, pad.data(), n, name);
      left -= n;
    }
    close(fd);
  }
  put_file(dir + "/.seq", std::to_string(count));
  int64_t t1 = now_ns();
  if (drain) {
    for (uint64_t seq = 1; seq <= count; seq++) {
      std::string name = seq_digits(seq) + ".n." + sender;
      if (unlinkat(dfd, name.c_str(), 0) != 0)
        die("remove %s/%s: %s", inbox.c_str(), name.c_str(), strerror(errno));
    }
  }
  struct stat st {};
  fstat(dfd, &st);
  close(dfd);
  printf("filled=%llu fill_ms=%.0f drained=%d inbox_dir_bytes=%lld\n", static_cast<unsigned long long>(count),
         double(t1 - t0) / 1e6, drain ? 1 : 0, static_cast<long long>(st.st_size));
  return 0;
}

// A reader of a descriptor in blocks, so that the check never holds a whole body.
class Input {
public:
  explicit Input(int fd) : m_fd(fd) {}
  int get() {
    if (m_pos == m_len) {
      ssize_t n;
      do
        n = read(m_fd, m_buf, sizeof m_buf);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        return -1;
      m_pos = 0, m_len = size_t(n);
    }
    return static_cast<unsigned char>(m_buf[m_pos++]);
  }

private:
  int m_fd;
  char m_buf[1 << 16];
  size_t m_pos = 0, m_len = 0;
};

struct CheckResult {
  uint64_t ok = 0, bad = 0, missing = 0, extra = 0, out_bytes = 0;
  std::string line() const {
    char b[256];
    snprintf(b, sizeof b, "bodies_ok=%llu bad=%llu missing=%llu extra_bytes=%llu out_bytes=%llu",
             static_cast<unsigned long long>(ok), static_cast<unsigned long long>(bad),
             static_cast<unsigned long long>(missing), static_cast<unsigned long long>(extra),
             static_cast<unsigned long long>(out_bytes));
    return b;
  }
};

// Checks that `fd` carries, up to its end, exactly the messages 1..count as `inbox` wrote them.
static CheckResult check_output(int fd, uint64_t count, const std::string& sender, size_t bytes) {
  auto in = std::make_unique<Input>(fd);
  std::string trailer = "__REPLY_TO__:" + sender + "\n";
  CheckResult r;
  uint64_t seen = 0;
  // Message k must read: body_head(k), 'x' to `bytes`, "\n" unless the body ends in one, the trailer.
  for (uint64_t seq = 1; seq <= count; seq++) {
    std::string head = body_head(seq, bytes);
    bool good = true;
    int c = 0;
    char last = 0;
    for (size_t i = 0; i < bytes; i++) {
      c = in->get();
      if (c < 0)
        break;
      r.out_bytes++;
      char want = i < head.size() ? head[i] : 'x';
      good = good && c == want;
      last = want;
    }
    if (c < 0)
      break; // output ended early: the rest is missing
    seen++;
    std::string tail = (bytes == 0 || last != '\n') ? "\n" : "";
    tail += trailer;
    for (char want : tail) {
      c = in->get();
      if (c < 0)
        break;
      r.out_bytes++;
      good = good && c == want;
    }
    good ? r.ok++ : r.bad++;
    if (!good) {
      // Out of step: the rest cannot be matched; count it all as bad and stop.
      while (in->get() >= 0)
        r.out_bytes++;
      break;
    }
  }
  while (in->get() >= 0)
    r.extra++;
  r.out_bytes += r.extra;
  r.missing = count - seen;
  return r;
}

static int cmd_check(int argc, char** argv) {
  if (argc != 5)
    die("usage: store_bench check COUNT SENDER BODY_BYTES < POLL_OUTPUT");
  uint64_t count = to_u64(argv[2], "COUNT");
  CheckResult r = check_output(0, count, argv[3], to_u64(argv[4], "BODY_BYTES"));
  printf("%s expected=%llu\n", r.line().c_str(), static_cast<unsigned long long>(count));
  return r.ok == count && r.extra == 0 ? 0 : 1;
}

static int cmd_rss(int argc, char** argv) {
  bool check = false;
  uint64_t count = 0;
  std::string sender;
  size_t bytes = 0;
  int i = 2;
  if (i < argc && std::string(argv[i]) == "--check") {
    if (i + 3 >= argc)
      die("usage: store_bench rss [--check COUNT SENDER BODY_BYTES] -- CMD...");
    check = true;
    count = to_u64(argv[i + 1], "COUNT");
    sender = argv[i + 2];
    bytes = to_u64(argv[i + 3], "BODY_BYTES");
    i += 4;
  }
  if (i >= argc || std::string(argv[i]) != "--" || i + 1 >= argc)
    die("usage: store_bench rss [--check COUNT SENDER BODY_BYTES] -- CMD...");
  char** av = argv + i + 1;
  int pfd[2] = {-1, -1};
  if (check && pipe2(pfd, O_CLOEXEC) != 0)
    die("pipe: %s", strerror(errno));
  int64_t t0 = now_ns();
  pid_t pid = fork();
  if (pid < 0)
    die("fork: %s", strerror(errno));
  if (pid == 0) {
    int out = check ? pfd[1] : open("/dev/null", O_WRONLY);
    if (out < 0 || dup2(out, 1) < 0)
      _exit(127);
    execvp(av[0], av);
    _exit(127);
  }
  CheckResult r;
  if (check) {
    close(pfd[1]);
    r = check_output(pfd[0], count, sender, bytes);
    close(pfd[0]);
  }
  int st = 0;
  struct rusage ru {};
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR)
      die("wait4: %s", strerror(errno));
  int64_t t1 = now_ns();
  int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  double cpu_us =
      double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  printf("maxrss_kb=%ld wall_us=%.0f cpu_us=%.0f rc=%d", ru.ru_maxrss, double(t1 - t0) / 1e3, cpu_us, rc);
  if (check)
    printf(" %s expected=%llu", r.line().c_str(), static_cast<unsigned long long>(count));
  printf("\n");
  bool good = rc == 0 && (!check || (r.ok == count && r.extra == 0));
  return good ? 0 : 1;
}

// Field 22 of /proc/PID/stat, the start time in clock ticks after boot.
static uint64_t start_time(uint64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    die("open %s: %s", path.c_str(), strerror(errno));
  char b[4096];
  ssize_t n = read(fd, b, sizeof b - 1);
  close(fd);
  if (n <= 0)
    die("read %s", path.c_str());
  b[n] = 0;
  char* p = strrchr(b, ')');
  if (!p)
    die("garbled %s", path.c_str());
  p += 2; // field 3
  for (int field = 3; field < 22; field++) {
    p = strchr(p, ' ');
    if (!p)
      die("garbled %s", path.c_str());
    p++;
  }
  return strtoull(p, nullptr, 10);
}

static int cmd_perches(int argc, char** argv) {
  if (argc != 6)
    die("usage: store_bench perches ROOT COUNT PREFIX HOLDER_PID");
  std::string root = argv[2];
  uint64_t count = to_u64(argv[3], "COUNT");
  std::string prefix = argv[4];
  uint64_t holder = to_u64(argv[5], "HOLDER_PID");
  uint64_t holder_start = start_time(holder);
  char stamp[32];
  time_t now = time(nullptr);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
  make_dir(root);
  make_dir(root + "/vellery");
  make_dir(root + "/sessions");
  int64_t t0 = now_ns();
  for (uint64_t n = 1; n <= count; n++) {
    char num[16];
    snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(n));
    std::string id = prefix + num, session = id + "-session";
    std::string dir = root + "/vellery/" + id;
    make_dir(dir);
    make_dir(dir + "/inbox");
    make_dir(dir + "/tmp");
    put_file(dir + "/.listener.lock", "");
    put_file(dir + "/info.json",
             "{\"vell_id\":\"" + id + "\",\"pid\":" + std::to_string(holder) + ",\"mode\":\"listen\",\"started\":\"" +
                 stamp + "\",\"session_id\":\"" + session +
                 "\",\"state\":\"listener\",\"cwd\":\"/tmp\",\"pid_start\":" + std::to_string(holder_start) + "}");
    put_file(dir + "/ready", "");
    put_file(root + "/sessions/" + session + ".json", "{\"vell_id\":\"" + id + "\",\"perches\":[\"" + id + "\"]}");
  }
  printf("perches=%llu fill_ms=%.0f holder=%llu holder_start=%llu\n", static_cast<unsigned long long>(count),
         double(now_ns() - t0) / 1e6, static_cast<unsigned long long>(holder),
         static_cast<unsigned long long>(holder_start));
  return 0;
}

static double pct(const std::vector<int64_t>& v, double q) { // nearest rank, microseconds
  size_t k = size_t(std::ceil(q * double(v.size())));
  if (k < 1)
    k = 1;
  return double(v[k - 1]) / 1000.0;
}

struct Set {
  std::string label;
  std::string stdin_path = "/dev/null";
  std::string stderr_path;
  std::vector<std::string> env; // NAME=VALUE, replacing the inherited NAME
  std::vector<std::string> touch, gone;
  std::vector<std::pair<std::string, std::string>> puts;
  std::vector<std::string> cmd;

  std::vector<int64_t> times;
  int fails = 0, not_done = 0;
};

// Parses one SET from argv[i...], stopping after its command (at a lone "++" or the end).
static Set parse_set(int& i, int argc, char** argv, size_t index) {
  Set s;
  s.label = "set" + std::to_string(index + 1);
  for (; i < argc && std::string(argv[i]) != "--"; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc)
        die("missing value for %s", a.c_str());
      return argv[++i];
    };
    if (a == "--label")
      s.label = val();
    else if (a == "--stdin")
      s.stdin_path = val();
    else if (a == "--stderr")
      s.stderr_path = val();
    else if (a == "--env") {
      s.env.push_back(val());
      if (s.env.back().find('=') == std::string::npos)
        die("--env wants NAME=VALUE, not %s", s.env.back().c_str());
    } else if (a == "--touch")
      s.touch.push_back(val());
    else if (a == "--put") {
      std::string p = val();
      s.puts.emplace_back(p, val());
    } else if (a == "--expect-gone")
      s.gone.push_back(val());
    else
      die("unknown option %s", a.c_str());
  }
  for (i++; i < argc && std::string(argv[i]) != "++"; i++)
    s.cmd.push_back(argv[i]);
  if (s.cmd.empty())
    die("set %s: no command after --", s.label.c_str());
  i++; // past "++"
  return s;
}

static std::vector<std::string> environment_for(const Set& s) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    bool replaced = std::any_of(s.env.begin(), s.env.end(), [&](const std::string& kv) {
      return v.compare(0, kv.find('=') + 1, kv, 0, kv.find('=') + 1) == 0;
    });
    if (!replaced)
      env.push_back(v);
  }
  env.insert(env.end(), s.env.begin(), s.env.end());
  return env;
}

static void run_once(Set& s, char* const* av, char* const* envp, int devnull, bool counted) {
  for (auto& p : s.touch)
    put_file(p, "");
  for (auto& [p, text] : s.puts)
    put_file(p, text);
  int in = open(s.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    die("open %s: %s", s.stdin_path.c_str(), strerror(errno));
  int err = -1;
  if (!s.stderr_path.empty()) {
    err = open(s.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0)
      die("open %s: %s", s.stderr_path.c_str(), strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  if (err >= 0)
    posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid;
  int64_t t0 = now_ns();
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av, envp);
  if (rc != 0)
    die("spawn %s: %s", av[0], strerror(rc));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR)
      die("waitpid: %s", strerror(errno));
  int64_t t1 = now_ns();
  posix_spawn_file_actions_destroy(&fa);
  close(in);
  if (err >= 0)
    close(err);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    s.fails++;
  for (auto& p : s.gone)
    if (access(p.c_str(), F_OK) == 0)
      s.not_done++;
  if (counted)
    s.times.push_back(t1 - t0);
}

static int cmd_spawn(int argc, char** argv) {
  if (argc < 6)
    die("usage: store_bench spawn WARMUP RUNS SET [++ SET]...  (SET: [options] -- CMD...)");
  int warm = atoi(argv[2]), runs = atoi(argv[3]);
  if (runs < 1 || warm < 0)
    die("spawn: RUNS must be at least 1");
  std::vector<Set> sets;
  for (int i = 4; i < argc;)
    sets.push_back(parse_set(i, argc, argv, sets.size()));
  // The argument and environment vectors of each set, built once.
  std::vector<std::vector<std::string>> envs;
  std::vector<std::vector<char*>> avs, envps;
  for (auto& s : sets) {
    envs.push_back(environment_for(s));
    std::vector<char*> av;
    for (auto& a : s.cmd)
      av.push_back(a.data());
    av.push_back(nullptr);
    avs.push_back(std::move(av));
  }
  for (auto& e : envs) {
    std::vector<char*> ep;
    for (auto& v : e)
      ep.push_back(v.data());
    ep.push_back(nullptr);
    envps.push_back(std::move(ep));
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t k = sets.size();
  for (int r = 0; r < warm + runs; r++)
    for (size_t j = 0; j < k; j++) {
      size_t x = (size_t(r) + j) % k;
      run_once(sets[x], avs[x].data(), envps[x].data(), devnull, r >= warm);
    }
  bool bad = false;
  for (auto& s : sets) {
    std::vector<int64_t>& t = s.times;
    std::sort(t.begin(), t.end());
    printf("label=%s median_us=%.1f p10_us=%.1f p90_us=%.1f p99_us=%.1f min_us=%.1f n=%d warmup=%d fails=%d "
           "not_done=%d\n",
           s.label.c_str(), pct(t, .5), pct(t, .1), pct(t, .9), pct(t, .99), double(t[0]) / 1000.0, runs, warm, s.fails,
           s.not_done);
    bad = bad || s.fails || s.not_done;
  }
  return bad ? 1 : 0;
}

static int64_t realtime_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The number of names in `dir` not starting with '.'; -1 when it cannot be read.
static long count_names(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d)
    return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.')
      n++;
  closedir(d);
  return n;
}

static int cmd_arrive(int argc, char** argv) {
  if (argc < 5)
    die("usage: store_bench arrive DIR COUNT LIMIT_MS [--drain DIR2] [--every-us US]");
  std::string dir = argv[2], drain;
  long want = long(to_u64(argv[3], "COUNT"));
  int64_t limit_us = int64_t(to_u64(argv[4], "LIMIT_MS")) * 1000;
  uint64_t every_us = 2000;
  for (int i = 5; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--drain" && i + 1 < argc)
      drain = argv[++i];
    else if (a == "--every-us" && i + 1 < argc)
      every_us = to_u64(argv[++i], "--every-us");
    else
      die("arrive: unknown argument %s", a.c_str());
  }
  auto stamp = [](int64_t us) { return us < 0 ? std::string("na") : std::to_string(us); };
  int64_t start = realtime_us(), drained = -1, all = -1;
  long first = -2, drain_first = -2, n = 0, dn = -1, samples = 0;
  for (;;) {
    int64_t t = realtime_us();
    // the drained directory first: when both are seen in one sample, it emptied no later
    if (!drain.empty()) {
      dn = count_names(drain);
      if (drain_first == -2)
        drain_first = dn;
      if (dn == 0 && drained < 0)
        drained = t;
    }
    n = count_names(dir);
    if (first == -2)
      first = n;
    samples++;
    if (n >= want) {
      all = t;
      break;
    }
    if (t - start > limit_us)
      break;
    usleep(useconds_t(every_us));
  }
  printf("start_us=%lld first=%ld drain_first=%ld drained_us=%s all_us=%s last=%ld drain_last=%ld samples=%ld\n",
         static_cast<long long>(start), first, drain.empty() ? -1L : drain_first, stamp(drained).c_str(),
         stamp(all).c_str(), n, dn, samples);
  return all >= 0 ? 0 : 1;
}

static std::string utc_stamp(int64_t us) {
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

static int cmd_journal(int argc, char** argv) {
  if (argc != 6)
    die("usage: store_bench journal ROOT FILES MIB RECENT");
  std::string dir = std::string(argv[2]) + "/journal";
  uint64_t files = to_u64(argv[3], "FILES"), mib = to_u64(argv[4], "MIB"), recent = to_u64(argv[5], "RECENT");
  make_dir(argv[2]);
  make_dir(dir);
  int64_t now = realtime_us();
  int64_t old = now - int64_t{2} * 86400 * 1000000;
  uint64_t seq = 0, lines = 0, bytes = 0;
  auto line_at = [&](int64_t us) {
    ++seq;
    char buf[512];
    int n = snprintf(buf, sizeof buf,
                     "{\"t\":\"%s\",\"event\":\"filed\",\"perch\":\"agent%03llu\",\"id\":\"%016llx%016llx\","
                     "\"from\":\"sender%03llu\",\"to\":\"agent%03llu\",\"kind\":\"normal\",\"bytes\":100,"
                     "\"seq\":%llu}\n",
                     utc_stamp(us).c_str(), static_cast<unsigned long long>(seq % 200),
                     static_cast<unsigned long long>(seq * 0x9e3779b97f4a7c15ULL),
                     static_cast<unsigned long long>(seq ^ 0xabcdef12345ULL), static_cast<unsigned long long>(seq % 37),
                     static_cast<unsigned long long>(seq % 200), static_cast<unsigned long long>(seq));
    return std::string(buf, static_cast<size_t>(n));
  };
  const uint64_t limit = mib * 1024 * 1024;
  for (uint64_t f = files; f-- > 0;) {
    std::string text;
    text.reserve(limit);
    std::vector<std::string> tail;
    if (f == 0) {
      for (uint64_t r = 0; r < recent; r++)
        tail.push_back(line_at(now - 290 * 1000000 + static_cast<int64_t>(r * 280 * 1000000 / (recent + 1))));
    }
    size_t tail_bytes = 0;
    for (auto& t : tail)
      tail_bytes += t.size();
    for (;;) {
      std::string l = line_at(old);
      if (text.size() + l.size() + tail_bytes > limit)
        break;
      text += l;
      old += 1000; // a millisecond apart
      lines++;
    }
    for (auto& t : tail) {
      text += t;
      lines++;
    }
    bytes += text.size();
    put_file(dir + (f == 0 ? std::string("/journal.jsonl") : "/journal." + std::to_string(f) + ".jsonl"), text);
  }
  printf("lines=%llu bytes=%llu\n", static_cast<unsigned long long>(lines), static_cast<unsigned long long>(bytes));
  return 0;
}

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "inbox")
    return cmd_inbox(argc, argv);
  if (cmd == "check")
    return cmd_check(argc, argv);
  if (cmd == "rss")
    return cmd_rss(argc, argv);
  if (cmd == "perches")
    return cmd_perches(argc, argv);
  if (cmd == "spawn")
    return cmd_spawn(argc, argv);
  if (cmd == "arrive")
    return cmd_arrive(argc, argv);
  if (cmd == "journal")
    return cmd_journal(argc, argv);
  die("usage: store_bench inbox|check|rss|perches|spawn|arrive|journal ... (see the comment at the top of "
      "store_bench.cpp)");
}
