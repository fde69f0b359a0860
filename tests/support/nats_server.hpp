// Real NATS servers for tests: one nats-server with JetStream on a loopback
// port, or three of them in one JetStream cluster, started and stopped by the
// test and never left running after it.
//
// The servers run /usr/sbin/nats-server (2.9) under `setpriv --pdeathsig KILL`:
// a test binary that dies without running its destructors (a crash, a time-out
// kill) takes its servers with it. The kernel sends that signal when the
// *thread* that started the server ends, so start servers from a thread that
// outlives them (the test's own thread does).
//
// The server classes report failures as std::runtime_error (a server that
// does not start carries the end of its log in the message); LoopbackSocket
// reports them as error texts and throws nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell_test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back,
// closed). Throws std::runtime_error when no socket can be bound.
int free_loopback_port();

// `count` distinct such ports, all held at once while they are picked so that
// none is handed out twice.
std::vector<int> free_loopback_ports(std::size_t count);

// A TCP connection to a port on 127.0.0.1, closed by the destructor: enough
// to speak NATS's line protocol or HTTP/1.0 without a client library.
class LoopbackSocket {
public:
  // Connects, waiting at most `limit` (a listener that does not accept can
  // leave a connection pending for minutes). On failure returns nullopt and
  // sets `error`, e.g. "cannot connect to 127.0.0.1:4222: Connection refused".
  static std::optional<LoopbackSocket> connect(int port, std::string& error,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  // Writes all of `data`. False with `error` set when the connection fails.
  bool send(std::string_view data, std::string& error);

  // The next line the peer sends, without its "\r\n" (or "\n"). Nullopt with
  // `error` set when the peer closes first, or when no whole line has come
  // within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit, std::string& error);

  // Everything the peer sends until it closes the connection. Nullopt with
  // `error` set when it has not closed within `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit, std::string& error);

private:
  explicit LoopbackSocket(int fd) : m_fd(fd) {}
  enum class Fill { data, closed, failed };
  // Appends what the peer has sent once there is something; `failed` (with
  // `error` set) on an error or when `deadline` passes first.
  Fill fill(std::chrono::steady_clock::time_point deadline, std::string& error);

  int m_fd = -1;
  std::string m_buffer; // read but not yet handed out
};

// The payload of the answer to a request on `subject` (a JetStream API call
// such as "$JS.API.CONSUMER.INFO.STREAM.NAME") made by a bare client of the
// server on 127.0.0.1:`port`: it subscribes to a reply subject of its own,
// publishes `payload` with that reply subject and reads the one answer.
// `token`, when not empty, is the client's auth_token. Nullopt with `error`
// set when the connection fails, the server answers -ERR, or no answer comes
// within `limit`. The answer must be one line (as the server's JSON is).
std::optional<std::string> nats_request(int port, std::string_view subject, std::string_view payload,
                                        std::string& error, std::chrono::milliseconds limit = std::chrono::seconds(5),
                                        std::string_view token = {});

// One nats-server with JetStream on a free loopback port and a store
// directory of its own. Its log and anything it prints go to files in a
// fresh temporary directory; the destructor stops the server (SIGTERM, then
// SIGKILL if it has not ended within a few seconds) and removes that
// directory, with the store in it unless the store was given.
class NatsServer {
public:
  struct Options {
    std::string store_dir;    // empty: a fresh temporary directory, removed at the end
    std::string token;        // non-empty: clients must give this token (--auth)
    std::string server_name;  // -n; empty: the server's default
    std::string cluster_name; // for cluster members
    int cluster_port = 0;     // 0: not in a cluster
    std::vector<int> routes;  // cluster ports of the other members
    bool monitor = false;     // a monitoring port (-m) on loopback
    int port = 0;             // 0: a free port picked at the first start
    int monitor_port = 0;     // with `monitor`; 0: a free port picked at the first start
  };

  // Creates the temporary directory (throws std::runtime_error when it
  // cannot); starts nothing. (Two constructors rather than a default
  // argument: GCC cannot use Options' member initializers before the end of
  // this class.)
  NatsServer();
  explicit NatsServer(Options options);
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  // Starts the server and returns once it accepts clients: a connection gets
  // its INFO line and the log says the server is ready. Ports picked here the
  // first time are kept for every later start; a port that is busy is tried
  // again a few times (and, before the first successful start, a picked one
  // is replaced). Throws std::runtime_error with the log's last lines when
  // the server exits or is not ready within 15 s; the process is gone then.
  // Does nothing while the server runs.
  void start();

  // SIGTERM, then SIGKILL if the server has not ended within 5 s; returns
  // once it is reaped. Does nothing when it is not running.
  void stop();

  // SIGKILL; returns once it is reaped. Does nothing when it is not running.
  void kill();

  // stop(), then start() on the same ports and the same store.
  void restart();

  // True from a successful start() until the process ends (of itself too).
  bool running() const;
  // The process id from a successful start() until stop() or kill() reaps
  // it; -1 otherwise.
  int pid() const { return m_pid; }

  int port() const { return m_port; } // 0 before the first start()
  int monitor_port() const { return m_monitor_port; }
  std::string url() const; // "nats://127.0.0.1:PORT"
  const std::string& name() const { return m_options.server_name; }
  const std::string& store_dir() const { return m_store_dir; }
  const std::string& log_path() const { return m_log_path; }

  // The last `lines` lines of the server's log across all its starts,
  // followed by anything it printed on its standard streams.
  std::string log_tail(std::size_t lines = 40) const;

  // nats_request() to this server, with its token. Throws std::runtime_error
  // with nats_request()'s error when there is no answer.
  std::string request(std::string_view subject, std::string_view payload = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // The body of an HTTP GET of `path` (such as "/jsz") on the monitoring
  // port. Throws std::runtime_error when monitoring is off or the request
  // does not succeed.
  std::string monitor_get(std::string_view path) const;

private:
  enum class Launch { ready, port_busy };
  // One attempt: spawns and waits for readiness. Throws on any failure but a
  // busy port, which it reports once the process is gone.
  Launch launch();
  std::vector<std::string> arguments() const;
  // Sends `signal` and reaps the process, waiting at most `limit`; false
  // when it is still running then.
  bool signal_and_reap(int signal, std::chrono::milliseconds limit);

  Options m_options;
  std::string m_work_dir; // the temporary directory
  std::string m_store_dir;
  std::string m_log_path;    // the server's -l log
  std::string m_output_path; // its standard output and error
  int m_port = 0;
  int m_monitor_port = 0;
  bool m_started_once = false;
  int m_pid = -1;
};

// Three servers, named n1, n2 and n3, in one JetStream cluster ("vell-test")
// on loopback ports, each with a store and a monitoring port of its own.
class NatsCluster {
public:
  static constexpr int k_size = 3;

  // Starts all three and waits until they agree on a JetStream meta leader.
  // Throws std::runtime_error when they do not (every server started so far
  // is stopped again).
  NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;
  ~NatsCluster();

  // Member `i`, 0 to 2; throws std::out_of_range for any other index.
  NatsServer& server(int i);
  const NatsServer& server(int i) const;

  // "nats://127.0.0.1:P1,nats://127.0.0.1:P2,nats://127.0.0.1:P3".
  std::string urls() const;

  void kill(int i);    // server(i).kill()
  void restart(int i); // server(i).restart(): a killed member comes back; does not wait_ready()

  // Waits (at most 30 s) until the running members all name the same meta
  // leader, that leader is one of them, and it sees each of the others as
  // current. Returns the leader's name. Throws std::runtime_error saying what
  // each member reported when that does not happen in time.
  std::string wait_ready();

private:
  std::vector<std::unique_ptr<NatsServer>> m_servers;
};

} // namespace vell_test
