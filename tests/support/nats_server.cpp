// The server is started with posix_spawn, as the child runner does, but not
// through it: nats-server writes its log to a file (-l) and anything else it
// prints (flag errors, a Go panic) goes to a second file, so no pipe has to
// be drained for as long as the server lives.
#include "support/nats_server.hpp"

#include "support/child_process.hpp"
#include "support/spawn_setup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment handed to posix_spawn, so the server sees the same variables as the test
// process.
extern char** environ;

namespace vell_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where Debian's nats-server package puts it (not on an ordinary user's PATH).
constexpr const char* k_nats_server = "/usr/sbin/nats-server";
// Path of the wrapper that `arguments` puts in front of nats-server; posix_spawn is given a path,
// not a name to look up, so it must be absolute.
constexpr const char* k_setpriv = "/usr/bin/setpriv";

// One launch waits this long for the ready line and an INFO greeting, then kills the server and
// throws.
constexpr auto k_ready_limit = 15s;
// How long `stop` waits after SIGTERM before it falls back to SIGKILL, and how long `start` and
// `launch` wait after a SIGKILL of their own.
constexpr auto k_term_limit = 5s;
// Time budget for `NatsCluster::wait_ready` to see one meta leader that every running member
// follows.
constexpr auto k_cluster_ready_limit = 30s;
// A busy port is tried this many times in all, this far apart.
constexpr int k_start_attempts = 5;
// A failed attempt is followed by this pause, including the last one, so five busy ports cost
// about a second in pauses plus the launches themselves.
constexpr auto k_busy_pause = 200ms;

// Used both for errno and for the error numbers that posix_spawn and its setup calls return
// directly.
std::string errno_text(int error_number) {
  std::array<char, 256> buffer{};
  // GNU strerror_r: returns a pointer that may or may not be `buffer`.
  return strerror_r(error_number, buffer.data(), buffer.size());
}

// Rounds up and clamps at zero. 0.3 ms left gives 1, not 0, and a passed deadline gives 0, so
// poll() returns at once instead of treating a negative timeout as no limit.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Port 0 asks the kernel to choose a free port, which is how `free_loopback_ports` uses it.
sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The bytes of `path` from `offset` on; empty when it cannot be read.
std::string read_file_from(const std::string& path, std::uintmax_t offset) {
  // The offset lets `launch` read only what this start appended, by passing a size it recorded
  // before spawning.
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing file counts as size 0, so the first launch scans its log from the beginning.
std::uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// A trailing newline is stepped over first so that it does not count as an empty last line. The
// walk back stops just after the count-th newline. For "a\nb\nc\n" with count 2, start becomes 2
// and the result is "b\nc\n". With fewer lines than count, start reaches 0 and the whole text
// comes back.
std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') {
    --start;
  }
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) {
      break;
    }
  }
  return text.substr(start);
}

// The body of `GET path` on the monitoring port, or nullopt with `error` set.
std::optional<std::string> http_get(int port, std::string_view path, std::string& error) {
  // Each GET uses a fresh connection, because the server closes it after one answer.
  std::optional<LoopbackSocket> client = LoopbackSocket::connect(port, error);
  if (!client) {
    return std::nullopt;
  }
  // HTTP/1.0: the server closes the connection after its answer, which is
  // how we know the answer is complete.
  const std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!client->send(request, error)) {
    return std::nullopt;
  }
  // read_to_end returns only once the server has closed, so the whole response is here or nothing
  // is.
  std::optional<std::string> response = client->read_to_end(5000ms, error);
  if (!response) {
    return std::nullopt;
  }
  // Both the status line end and the blank line that ends the headers must be present; the body is
  // whatever follows the blank line.
  const std::size_t status_end = response->find("\r\n");
  const std::size_t header_end = response->find("\r\n\r\n");
  if (status_end == std::string::npos || header_end == std::string::npos) {
    error = "malformed HTTP response";
    return std::nullopt;
  }
  const std::string status = response->substr(0, status_end);
  // "HTTP/1.1 200 OK" passes. "HTTP/1.1 503 Service Unavailable" fails, and the status line goes
  // into `error`.
  if (status.find(" 200 ") == std::string::npos) {
    error = "HTTP status '" + status + "'";
    return std::nullopt;
  }
  return response->substr(header_end + 4);
}

// Starts `argv` with standard input from /dev/null and standard output and
// error appended to `output_path`, every signal at its default and none
// blocked. Returns the pid; throws std::runtime_error when it cannot.
pid_t spawn_with_output_file(const std::vector<std::string>& args, const std::string& output_path) {
  // The pointers point into `args`, which outlives posix_spawn because it is this function's
  // parameter; the null entry ends argv for exec.
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  // If either initialisation failed, rc starts as ENOMEM, so every step below is skipped and the
  // first throw reports it.
  SpawnSetup setup;
  // Each step below runs only while every earlier one succeeded, so rc holds the first failure's
  // code.
  int rc = setup.attr_ok && setup.actions_ok ? 0 : ENOMEM;
  // Ignored signals and the signal mask carry over an exec. Resetting every signal to its default
  // and blocking none lets the SIGTERM from `stop` reach the server.
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  if (rc == 0) {
    rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (rc == 0) {
    // Standard input comes from /dev/null, so the server never waits on the test's terminal.
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) {
    // O_APPEND with O_CREAT lets a restart add to the same file, so earlier output stays for
    // `log_tail`.
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, output_path.c_str(),
                                          O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (rc == 0) {
    // Standard error becomes a duplicate of the already opened standard output, so both land in
    // `output_path` in the order written.
    rc = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A descriptor of the test process without O_CLOEXEC (a client socket, a
  // child's pipe) would otherwise live on in the server.
  if (rc == 0) {
    // Runs after the three opens above, so descriptors 0 to 2 are kept and everything from 3 up is
    // closed in the child.
    rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  }
#endif
  if (rc != 0) {
    throw std::runtime_error("cannot prepare to start " + args.front() + ": " + errno_text(rc));
  }
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp, so args.front() is used as a path as it stands.
  rc = posix_spawn(&pid, args.front().c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    throw std::runtime_error("cannot execute " + args.front() + ": " + errno_text(rc));
  }
  return pid;
}

// waitpid(WNOHANG) that tells apart "still running" (nullopt) from "ended"
// (its status, or -1 when someone else reaped it).
std::optional<int> try_reap(pid_t pid) {
  // Retries only on EINTR. A result of 0 means the child still runs. The pid itself means it ended
  // and `raw` holds its status. Any other failure, such as the child already being reaped, is
  // reported as -1.
  int raw = 0;
  pid_t result = -1;
  do {
    result = waitpid(pid, &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) {
    return std::nullopt;
  }
  return result == pid ? raw : -1;
}

// Fills `code` for a normal exit and `signal` for a death by signal. For -1 it leaves both unset.
ExitStatus describe_status(int raw) {
  ExitStatus status;
  if (raw >= 0 && WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (raw >= 0 && WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

} // namespace

// ---------------------------------------------------------------------------
// Ports and sockets

int free_loopback_port() {
  // free_loopback_ports(1) either returns one port or throws, so front() always has an element.
  return free_loopback_ports(1).front();
}

// Every socket stays bound until all ports are picked, so the kernel cannot hand out the same port
// twice in one call. Closing them frees the ports for the servers, but another process may take
// one before a server binds it; `NatsServer::start` retries for that case. On failure the sockets
// are closed before the throw.
std::vector<int> free_loopback_ports(std::size_t count) {
  std::vector<int> sockets;
  std::vector<int> ports;
  std::string failure;
  for (std::size_t i = 0; i < count && failure.empty(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = "cannot create a socket: " + errno_text(errno);
      break;
    }
    sockets.push_back(fd);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      failure = "cannot bind a socket to 127.0.0.1: " + errno_text(errno);
      break;
    }
    ports.push_back(ntohs(address.sin_port));
  }
  for (const int fd : sockets) {
    ::close(fd);
  }
  if (!failure.empty()) {
    throw std::runtime_error(failure);
  }
  return ports;
}

// A non-blocking connect keeps the wait within `limit`. EINPROGRESS means the connection is
// pending: poll waits for writability, then SO_ERROR gives the outcome, for example ECONNREFUSED
// while nothing listens yet.
std::optional<LoopbackSocket> LoopbackSocket::connect(int port, std::string& error, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a socket: " + errno_text(errno);
    return std::nullopt;
  }
  // From here `connection` owns fd, so every early return below closes it through the destructor.
  LoopbackSocket connection(fd);
  const std::string failure = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": ";
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      error = failure + errno_text(errno);
      return std::nullopt;
    }
    const auto deadline = Clock::now() + limit;
    pollfd polled{fd, POLLOUT, 0};
    int ready = 0;
    // On EINTR the wait resumes with the time left until the same deadline, so signals do not
    // extend it.
    while ((ready = ::poll(&polled, 1, milliseconds_until(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
      error =
          failure + (ready == 0 ? "not accepted within " + std::to_string(limit.count()) + " ms" : errno_text(errno));
      return std::nullopt;
    }
    int result = 0;
    socklen_t length = sizeof result;
    // A failed getsockopt reports errno. A pending connect that failed reports the error number
    // the socket stored.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0 || result != 0) {
      error = failure + errno_text(result != 0 ? result : errno);
      return std::nullopt;
    }
  }
  // Reads wait in poll(); writes are small and may block.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = failure + errno_text(errno);
    return std::nullopt;
  }
  // Moving leaves `connection` holding -1, so its destructor does not close the descriptor being
  // returned.
  return std::optional<LoopbackSocket>(std::move(connection));
}

// The moved-from socket gets -1, so its destructor closes nothing; unread buffered bytes move
// along with the descriptor.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_buffer(std::move(other.m_buffer)) {}

// The descriptor held before is closed before the other one is taken. Moving a socket into itself
// changes nothing.
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
    m_buffer = std::move(other.m_buffer);
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

// send() may take only part of the data, so the loop drops what was sent and sends the rest until
// nothing is left.
bool LoopbackSocket::send(std::string_view data, std::string& error) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is an EPIPE here, not a SIGPIPE
    // that ends the test binary.
    const ssize_t sent = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = "cannot send: " + errno_text(errno);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One call does at most one read of up to 4096 bytes. It returns `data` after appending them,
// `closed` at end of stream, and `failed` with `error` set on timeout or a read error. EINTR from
// poll or read is retried against the same deadline.
LoopbackSocket::Fill LoopbackSocket::fill(Clock::time_point deadline, std::string& error) {
  std::array<char, 4096> chunk{};
  while (true) {
    pollfd polled{m_fd, POLLIN, 0};
    const int ready = ::poll(&polled, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      error = "cannot wait for data: " + errno_text(errno);
      return Fill::failed;
    }
    if (ready == 0) {
      error = "nothing came within the time allowed";
      return Fill::failed;
    }
    const ssize_t got = ::read(m_fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = "cannot read: " + errno_text(errno);
      return Fill::failed;
    }
    if (got == 0) {
      return Fill::closed;
    }
    m_buffer.append(chunk.data(), static_cast<std::size_t>(got));
    return Fill::data;
  }
}

// A line already in the buffer is returned without reading. Bytes after its newline stay for the
// next call, and a trailing '\r' is dropped so NATS's "\r\n" lines come back bare. For a buffer
// "PING\r\nMSG" the result is "PING" and "MSG" stays.
std::optional<std::string> LoopbackSocket::read_line(std::chrono::milliseconds limit, std::string& error) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const std::size_t end = m_buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = m_buffer.substr(0, end);
      m_buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    const Fill filled = fill(deadline, error);
    if (filled == Fill::closed) {
      error = "the peer closed the connection";
    }
    if (filled != Fill::data) {
      return std::nullopt;
    }
  }
}

// Everything received, including bytes an earlier `read_line` left in the buffer, is returned, and
// the buffer is left empty.
std::optional<std::string> LoopbackSocket::read_to_end(std::chrono::milliseconds limit, std::string& error) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const Fill filled = fill(deadline, error);
    if (filled == Fill::closed) {
      return std::exchange(m_buffer, {});
    }
    if (filled == Fill::failed) {
      return std::nullopt;
    }
  }
}

// All steps share one deadline through `left()`, so `limit` bounds the whole exchange: connect,
// greeting, sending and answer. The server speaks first with INFO, and only then is CONNECT sent.
std::optional<std::string> nats_request(int port, std::string_view subject, std::string_view payload,
                                        std::string& error, std::chrono::milliseconds limit, std::string_view token) {
  const auto deadline = Clock::now() + limit;
  const auto left = [&deadline] { return std::chrono::milliseconds(milliseconds_until(deadline)); };
  std::optional<LoopbackSocket> client = LoopbackSocket::connect(port, error, left());
  if (!client) {
    return std::nullopt;
  }
  std::optional<std::string> line = client->read_line(left(), error);
  if (!line) {
    return std::nullopt;
  }
  // rfind(..., 0) is a prefix test: the line must begin with "INFO {".
  if (line->rfind("INFO {", 0) != 0) {
    error = "greeted with '" + *line + "'";
    return std::nullopt;
  }
  // With verbose off the server sends no +OK after each command, so the only lines expected are
  // PING, -ERR and MSG.
  nlohmann::json connect = {{"verbose", false}, {"pedantic", false}};
  if (!token.empty()) {
    connect["auth_token"] = std::string(token);
  }
  const std::string reply = "_INBOX.vell-test";
  // SUB comes before PUB in the same frame, so the reply subject is subscribed to before the
  // request can be answered.
  const std::string frame = "CONNECT " + connect.dump() + "\r\nSUB " + reply + " 1\r\nPUB " + std::string(subject) +
                            " " + reply + " " + std::to_string(payload.size()) + "\r\n" + std::string(payload) + "\r\n";
  if (!client->send(frame, error)) {
    return std::nullopt;
  }
  // MSG <subject> <sid> <size>, then the payload on a line of its own; the
  // server may ping in between.
  while ((line = client->read_line(left(), error))) {
    if (line->rfind("-ERR", 0) == 0) {
      error = "the server answered " + std::string(subject) + " with " + *line;
      return std::nullopt;
    }
    if (*line == "PING" && !client->send("PONG\r\n", error)) {
      return std::nullopt;
    }
    // Lines other than a delivery on the reply subject, such as a PING already answered, are
    // skipped.
    if (line->rfind("MSG " + reply + " ", 0) != 0) {
      continue;
    }
    // The byte count is always the last field of a MSG line, with or without a reply subject: "MSG
    // _INBOX.vell-test 1 5" gives "5".
    const std::string count = line->substr(line->rfind(' ') + 1);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
      error = "malformed '" + *line + "'";
      return std::nullopt;
    }
    const std::size_t size = std::stoul(count);
    std::optional<std::string> answer = client->read_line(left(), error);
    // The answer must be exactly one line of the announced size, so a payload containing a newline
    // is rejected. A failed read returns nullopt with `read_line`'s error.
    if (answer && answer->size() != size) {
      error = "the answer to " + std::string(subject) + " is not one line of " + std::to_string(size) + " bytes";
      return std::nullopt;
    }
    return answer;
  }
  // The loop ends only when `read_line` fails, so its reason goes after the subject.
  error = "no answer to " + std::string(subject) + ": " + error;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// NatsServer

NatsServer::NatsServer() : NatsServer(Options{}) {}

// mkdtemp replaces the XXXXXX in `pattern` in place. The default store lies inside the work
// directory and goes with it. A store_dir passed in lies outside it and is not removed by the
// destructor.
NatsServer::NatsServer(Options options) : m_options(std::move(options)) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    throw std::runtime_error("no temporary directory: " + ec.message());
  }
  std::string pattern = (base / "vell-nats-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern + ": " + errno_text(errno));
  }
  m_work_dir = pattern;
  m_store_dir = m_options.store_dir.empty() ? m_work_dir + "/store" : m_options.store_dir;
  m_log_path = m_work_dir + "/nats-server.log";
  m_output_path = m_work_dir + "/nats-server.out";
}

// The server is stopped before its directory is removed; removal errors are ignored.
NatsServer::~NatsServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(m_work_dir, ignored);
}

std::string NatsServer::url() const {
  return "nats://127.0.0.1:" + std::to_string(m_port);
}

// With WNOWAIT the exit stays pending for `try_reap`. `info` starts zeroed and si_pid stays 0
// while the child is still running. A failed waitid, for example after the child was reaped,
// counts as not running.
bool NatsServer::running() const {
  if (m_pid <= 0) {
    return false;
  }
  // WNOWAIT: look without reaping, so that a server that died of itself is
  // still reaped (and its status kept) by the one place that reaps.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

std::vector<std::string> NatsServer::arguments() const {
  // setpriv sets the parent-death signal and then executes nats-server in
  // the same process, so m_pid is the server's own pid.
  std::vector<std::string> args{k_setpriv, "--pdeathsig", "KILL", "--", k_nats_server};
  args.insert(args.end(), {"-a", "127.0.0.1", "-p", std::to_string(m_port)});
  args.insert(args.end(), {"-js", "-sd", m_store_dir, "-l", m_log_path});
  if (!m_options.token.empty()) {
    args.insert(args.end(), {"--auth", m_options.token});
  }
  if (!m_options.server_name.empty()) {
    args.insert(args.end(), {"-n", m_options.server_name});
  }
  if (!m_options.cluster_name.empty()) {
    args.insert(args.end(), {"--cluster_name", m_options.cluster_name});
  }
  if (m_options.cluster_port != 0) {
    args.insert(args.end(), {"--cluster", "nats://127.0.0.1:" + std::to_string(m_options.cluster_port)});
  }
  if (!m_options.routes.empty()) {
    std::string routes;
    for (const int route : m_options.routes) {
      routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(route);
    }
    args.insert(args.end(), {"--routes", routes});
  }
  if (m_options.monitor) {
    args.insert(args.end(), {"-m", std::to_string(m_monitor_port)});
  }
  return args;
}

// Does nothing while the server runs. Only a port clash leads to another attempt, because `launch`
// throws on any other failure.
void NatsServer::start() {
  if (running()) {
    return;
  }
  // A server that ended of itself is still to be reaped.
  signal_and_reap(SIGKILL, k_term_limit);
  // After SIGKILL and a reap, m_pid is -1, so `launch` always begins from a state with no child.
  for (int attempt = 1; attempt <= k_start_attempts; ++attempt) {
    // Ports picked by us may be replaced until the server has used them once;
    // after that they are the server's address, which its clients know.
    if (!m_started_once) {
      // When both ports are picked, front() is the client port and back() the monitor port. When
      // only one is picked, the vector has one element. When neither is, it is empty and the
      // ternaries never touch it.
      const bool pick_port = m_options.port == 0;
      const bool pick_monitor = m_options.monitor && m_options.monitor_port == 0;
      const std::vector<int> picked = free_loopback_ports((pick_port ? 1 : 0) + (pick_monitor ? 1 : 0));
      m_port = pick_port ? picked.front() : m_options.port;
      m_monitor_port = pick_monitor ? picked.back() : m_options.monitor_port;
    }
    if (launch() == Launch::ready) {
      m_started_once = true;
      return;
    }
    // A pause before the next attempt gives the port's other user time to let it go, or lets a
    // freshly picked pair differ.
    std::this_thread::sleep_for(k_busy_pause);
  }
  throw std::runtime_error("nats-server found a port of its own in use (127.0.0.1:" + std::to_string(m_port) +
                           ") in each of " + std::to_string(k_start_attempts) + " attempts\n" + log_tail());
}

// The file sizes are taken before the spawn, so the scans below see only what this start wrote.
// Then the loop runs every 20 ms until one of three things happens: the child has ended, the
// server greets a client, or the deadline passes.
NatsServer::Launch NatsServer::launch() {
  const std::uintmax_t log_start = file_size_or_zero(m_log_path);
  const std::uintmax_t output_start = file_size_or_zero(m_output_path);
  m_pid = spawn_with_output_file(arguments(), m_output_path);

  const auto deadline = Clock::now() + k_ready_limit;
  bool logged_ready = false;
  std::string last_error = "no 'Server is ready' in its log";
  while (true) {
    if (const std::optional<int> raw = try_reap(m_pid)) {
      m_pid = -1;
      // Both files are searched, because a bind error may reach the log or plain standard error
      // depending on when it happens.
      const std::string said = read_file_from(m_log_path, log_start) + read_file_from(m_output_path, output_start);
      // Returned before throwing, so `start` can retry with other ports or the same ones.
      if (said.find("address already in use") != std::string::npos) {
        return Launch::port_busy;
      }
      throw std::runtime_error("nats-server on 127.0.0.1:" + std::to_string(m_port) + " ended with " +
                               describe_status(*raw).describe() + " before it was ready\n" + log_tail());
    }
    // The log says so once JetStream and every listener are up (only this
    // start's part of the log counts: a restart appends to it). Until then
    // the port may still be someone else's, and nothing connects to it.
    logged_ready = logged_ready || read_file_from(m_log_path, log_start).find("Server is ready") != std::string::npos;
    // Once seen, the ready line is not searched for again, because of the short-circuit above.
    if (logged_ready) {
      // A server greets every client with INFO {...} at once: it is the
      // server on our port and it is serving. A second at most for each
      // step, so that an exit is soon noticed.
      const auto step =
          std::min<std::chrono::milliseconds>(1000ms, std::chrono::milliseconds(milliseconds_until(deadline)));
      // A failed connect only updates `last_error`, and the loop tries again. With 300 ms left,
      // `step` is 300 ms rather than 1000 ms.
      if (std::optional<LoopbackSocket> client = LoopbackSocket::connect(m_port, last_error, step)) {
        const std::optional<std::string> line = client->read_line(step, last_error);
        if (line && line->rfind("INFO {", 0) == 0) {
          return Launch::ready;
        }
        if (line) {
          last_error = "greeted with '" + *line + "'";
        }
      }
    }
    // The server is killed before the throw so that it does not outlive a start that failed;
    // `signal_and_reap` also clears m_pid.
    if (Clock::now() >= deadline) {
      signal_and_reap(SIGKILL, k_term_limit);
      throw std::runtime_error("nats-server on 127.0.0.1:" + std::to_string(m_port) + " was not ready within " +
                               std::to_string(k_ready_limit.count()) + " s (" + last_error + ")\n" + log_tail());
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Returns true when there is no child or it was reaped within `limit`. The pauses double from 1 ms
// up to a cap of 20 ms: 1, 2, 4, 8, 16, 20, 20 ms and on. On false, m_pid stays set, so the caller
// can escalate. A child that someone else reaped counts as gone.
bool NatsServer::signal_and_reap(int signal, std::chrono::milliseconds limit) {
  if (m_pid <= 0) {
    return true;
  }
  ::kill(m_pid, signal);
  const auto deadline = Clock::now() + limit;
  auto pause = 1ms;
  while (!try_reap(m_pid)) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20ms));
  }
  m_pid = -1;
  return true;
}

// SIGTERM with five seconds to end, then SIGKILL.
void NatsServer::stop() {
  if (!signal_and_reap(SIGTERM, k_term_limit)) {
    kill();
  }
}

// Waits without a limit, since SIGKILL cannot be caught or ignored. Only EINTR restarts the wait.
void NatsServer::kill() {
  if (m_pid <= 0) {
    return;
  }
  ::kill(m_pid, SIGKILL);
  int raw = 0;
  while (waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

// Once a start has succeeded, the same client and monitor ports are used again, so URLs handed out
// earlier stay valid.
void NatsServer::restart() {
  stop();
  start();
}

// Reads both files whole and keeps the last `lines` of each. The output section appears only when
// something was written there.
std::string NatsServer::log_tail(std::size_t lines) const {
  std::string tail = "--- last lines of " + m_log_path + " ---\n" + last_lines(read_file_from(m_log_path, 0), lines);
  const std::string output = read_file_from(m_output_path, 0);
  if (!output.empty()) {
    tail += "\n--- standard output and error ---\n" + last_lines(output, lines);
  }
  return tail;
}

// Uses the configured token, and a failure throws with the port and the reason.
std::string NatsServer::request(std::string_view subject, std::string_view payload,
                                std::chrono::milliseconds limit) const {
  std::string error;
  std::optional<std::string> answer = nats_request(m_port, subject, payload, error, limit, m_options.token);
  if (!answer) {
    throw std::runtime_error("nats-server on 127.0.0.1:" + std::to_string(m_port) + ": " + error);
  }
  return *answer;
}

// Throws when the server was built without a monitoring port, before any connection is tried.
std::string NatsServer::monitor_get(std::string_view path) const {
  if (!m_options.monitor) {
    throw std::runtime_error("nats-server on 127.0.0.1:" + std::to_string(m_port) + " has no monitoring port");
  }
  std::string error;
  std::optional<std::string> body = http_get(m_monitor_port, path, error);
  if (!body) {
    throw std::runtime_error("GET http://127.0.0.1:" + std::to_string(m_monitor_port) + std::string(path) + ": " +
                             error);
  }
  return *body;
}

// ---------------------------------------------------------------------------
// NatsCluster

NatsCluster::NatsCluster() {
  // Every port at once: a member's client port picked at its own start could
  // be the cluster port of a member not started yet.
  const std::vector<int> ports = free_loopback_ports(3 * k_size);
  // Ports [0, k_size) are client ports, [k_size, 2·k_size) cluster ports and [2·k_size, 3·k_size)
  // monitor ports. Member i gets routes to the cluster ports of every other member, never its own.
  for (int i = 0; i < k_size; ++i) {
    NatsServer::Options options;
    // Names are n1, n2 and so on. `wait_ready` compares them with the leader name that /jsz
    // reports.
    options.server_name = "n" + std::to_string(i + 1);
    options.cluster_name = "vell-test";
    options.port = ports[static_cast<std::size_t>(i)];
    options.cluster_port = ports[static_cast<std::size_t>(k_size + i)];
    options.monitor = true;
    options.monitor_port = ports[static_cast<std::size_t>(2 * k_size + i)];
    for (int other = 0; other < k_size; ++other) {
      if (other != i) {
        options.routes.push_back(ports[static_cast<std::size_t>(k_size + other)]);
      }
    }
    // unique_ptr keeps each server at a fixed address, which `wait_ready` relies on when it holds
    // raw pointers to members.
    m_servers.push_back(std::make_unique<NatsServer>(std::move(options)));
  }
  // Each `start` returns once that member serves clients. Electing a meta leader needs the others
  // as well, hence the wait after all have started.
  for (auto& server : m_servers) {
    server->start();
  }
  wait_ready();
}

NatsCluster::~NatsCluster() = default;

// at() throws std::out_of_range for a bad index instead of reading past the end.
NatsServer& NatsCluster::server(int i) {
  return *m_servers.at(static_cast<std::size_t>(i));
}

const NatsServer& NatsCluster::server(int i) const {
  return *m_servers.at(static_cast<std::size_t>(i));
}

// Client URLs joined by commas in member order.
std::string NatsCluster::urls() const {
  std::string urls;
  for (const auto& server : m_servers) {
    urls += (urls.empty() ? "" : ",") + server->url();
  }
  return urls;
}

void NatsCluster::kill(int i) {
  server(i).kill();
}

void NatsCluster::restart(int i) {
  server(i).restart();
}

// Polls every 100 ms for up to 30 s and returns the leader's name. A running member whose /jsz
// failed stays in `members` with an empty meta, so its missing leader keeps `ready` false.
std::string NatsCluster::wait_ready() {
  const auto deadline = Clock::now() + k_cluster_ready_limit;
  while (true) {
    // What each running member's /jsz says: the meta leader it knows of, and
    // (from the leader itself) which peers are current.
    std::vector<const NatsServer*> members;
    std::vector<nlohmann::json> metas;
    std::string report;
    for (const auto& server : m_servers) {
      report += (report.empty() ? "" : "; ") + server->name() + ": ";
      if (!server->running()) {
        report += "not running";
        continue;
      }
      std::string error;
      const std::optional<std::string> body = http_get(server->monitor_port(), "/jsz", error);
      // Parsing without exceptions turns a malformed body into a discarded value, which is not an
      // object, so `meta` ends up null.
      nlohmann::json jsz = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
      nlohmann::json meta = jsz.is_object() ? jsz.value("meta_cluster", nlohmann::json::object()) : nlohmann::json();
      if (!body) {
        report += "/jsz failed: " + error;
      } else if (!meta.is_object()) {
        report += "no meta_cluster in /jsz";
      } else {
        report += "leader " + meta.value("leader", std::string("(none)"));
      }
      members.push_back(server.get());
      // Keeps `metas` in step with `members` by index; a member without usable meta gets an empty
      // object.
      metas.push_back(meta.is_object() ? std::move(meta) : nlohmann::json::object());
    }
    if (members.empty()) {
      throw std::runtime_error("no member of the cluster is running");
    }

    // The first running member's leader is the candidate, and every other member must name the
    // same one. An empty name means no leader yet.
    const std::string leader = metas.front().value("leader", std::string());
    bool ready = !leader.empty();
    const nlohmann::json* leader_meta = nullptr;
    for (std::size_t i = 0; i < members.size(); ++i) {
      ready = ready && metas[i].value("leader", std::string()) == leader;
      if (members[i]->name() == leader) {
        leader_meta = &metas[i];
      }
    }
    // Members go on naming a killed leader until they elect a new one; only
    // a running leader that hears from every other running member will do.
    ready = ready && leader_meta != nullptr;
    for (const NatsServer* member : members) {
      if (!ready || member->name() == leader) {
        continue;
      }
      // Every non-leader must appear in the leader's replicas with `current` true. Once one fails,
      // `ready` stays false and the remaining members are skipped by the `continue`.
      const nlohmann::json replicas = leader_meta->value("replicas", nlohmann::json::array());
      ready = std::any_of(replicas.begin(), replicas.end(), [member](const nlohmann::json& replica) {
        return replica.is_object() && replica.value("name", std::string()) == member->name() &&
               replica.value("current", false);
      });
    }
    if (ready) {
      return leader;
    }
    // The message carries each member's view and the last ten log lines of each running member.
    if (Clock::now() >= deadline) {
      std::string message = "the cluster had no meta leader that every running member follows within " +
                            std::to_string(k_cluster_ready_limit.count()) + " s (" + report + ")";
      for (const NatsServer* member : members) {
        message += "\n" + member->name() + " " + member->log_tail(10);
      }
      throw std::runtime_error(message);
    }
    std::this_thread::sleep_for(100ms);
  }
}

} // namespace vell_test
