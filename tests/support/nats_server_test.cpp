/*
 * Runs real nats-server processes through NatsServer and NatsCluster and checks the fixture's
 * promises from outside. It checks that processes and temporary directories are gone after
 * destruction, that a given store outlives restarts and a new server object, that the token is
 * enforced, that a busy port fails with the server's own complaint, that a server dies with the
 * process that started it, and that a cluster elects a new leader and takes the old one back. The
 * helpers speak the line protocol over LoopbackSocket or nats_request, and every wait is bounded
 * by k_wait, so a hung server fails a test instead of stalling it.
 */
#include "support/nats_server.hpp"

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vell_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How long a test waits for an answer or an event before it gives up.
constexpr auto k_wait = 15s;

// True once the process is gone: not running, and not even a zombie that
// whoever inherited it has yet to reap.
bool process_gone(int pid) {
  // Signal 0 sends nothing; ESRCH means no process with that pid exists at all. Any other outcome,
  // a zombie included, falls through to the /proc check.
  if (::kill(pid, 0) == -1 && errno == ESRCH) {
    return true;
  }
  // A zombie still answers kill(pid, 0), so the state letter in /proc/PID/stat decides. It follows
  // the last ") ", which ends the parenthesised name: "1234 (nats-server) Z 1 ..." yields "Z". An
  // unreadable file leaves content empty, rfind fails and the result is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t after_name = content.rfind(") ");
  return after_name != std::string::npos && content.compare(after_name + 2, 1, "Z") == 0;
}

// Polls every 20 ms. False comes only after a failed check made at or after k_wait from the call,
// so a predicate that holds at once never sleeps.
template <typename Predicate> bool eventually(Predicate done) {
  const auto deadline = Clock::now() + k_wait;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A connection to a NATS server with its INFO line read; fails the test and
// returns nullopt when there is none.
std::optional<LoopbackSocket> connect_client(int port, std::string* info = nullptr) {
  std::string error;
  std::optional<LoopbackSocket> client = LoopbackSocket::connect(port, error);
  if (!client) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  std::optional<std::string> line = client->read_line(k_wait, error);
  // rfind at position 0 is a prefix test: only a first line beginning with "INFO {" counts as a
  // NATS server's greeting.
  if (!line || line->rfind("INFO {", 0) != 0) {
    ADD_FAILURE() << "no INFO line from 127.0.0.1:" << port << ": " << (line ? *line : error);
    return std::nullopt;
  }
  if (info != nullptr) {
    *info = *line;
  }
  return client;
}

// The server's answer to CONNECT `options` and a PING: its next line.
std::string answer_to_connect(int port, const std::string& options) {
  std::optional<LoopbackSocket> client = connect_client(port);
  if (!client) {
    return {};
  }
  std::string error;
  std::optional<std::string> line;
  // The PING makes the server answer even when CONNECT is accepted silently (verbose false). An
  // accepted CONNECT yields PONG, and a rejected one yields -ERR first, so the next line tells
  // which happened.
  if (client->send("CONNECT " + options + "\r\nPING\r\n", error)) {
    line = client->read_line(k_wait, error);
  }
  // The error is wrapped in parentheses so it can never equal an expected answer such as "PONG".
  return line ? *line : "(" + error + ")";
}

// The payload of the reply to a request on `subject`, as the JetStream API
// is spoken to: publish with a reply subject we are subscribed to.
std::string request(int port, const std::string& subject, const std::string& payload) {
  // Turns a missing answer into a test failure and an empty string, so callers' find() checks then
  // fail too instead of reading a bad optional.
  std::string error;
  std::optional<std::string> answer = nats_request(port, subject, payload, error, k_wait);
  if (!answer) {
    ADD_FAILURE() << error;
    return {};
  }
  return *answer;
}

// A directory made for one test, removed with everything in it at the end.
class ScratchDir {
public:
  ScratchDir() {
    // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's writable buffer.
    std::string pattern = (fs::temp_directory_path() / "vell-nats-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    m_path = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // Errors are swallowed so that the destructor never throws during stack unwinding.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

bool refuses_connections(int port) {
  std::string error;
  // Only a refusal counts: a time-out or any other error would not show that nothing listens on
  // the port.
  return !LoopbackSocket::connect(port, error) && error.find("Connection refused") != std::string::npos;
}

TEST(NatsServer, ServesJetStreamAndLeavesNothingBehind) {
  int pid = -1;
  std::string work_dir;
  {
    NatsServer server;
    server.start();
    pid = server.pid();
    // The log's parent is the fixture's temporary directory; it is saved before the destructor
    // removes it.
    work_dir = fs::path(server.log_path()).parent_path().string();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.url(), "nats://127.0.0.1:" + std::to_string(server.port()));

    std::string info;
    ASSERT_TRUE(connect_client(server.port(), &info));
    EXPECT_NE(info.find("\"jetstream\":true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"port\":" + std::to_string(server.port()) + ","), std::string::npos) << info;
    EXPECT_TRUE(fs::is_directory(server.store_dir() + "/jetstream")) << server.log_tail();
    // Without a given store, the store lives inside the temporary directory, so removing that
    // directory also removes the store.
    EXPECT_EQ(fs::path(server.store_dir()).parent_path(), work_dir);
  }
  // Both checks run after the destructor: the server must be reaped or gone and its directory
  // removed.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(work_dir)) << work_dir;
}

TEST(NatsServer, StreamsOutliveRestartsAndTheServerObject) {
  // A store given by the test: kept by the destructor, so that a second
  // server on it is the first one coming back after a reboot.
  const ScratchDir scratch;
  const std::string store = scratch.path() + "/store";
  const std::string stream_info = "$JS.API.STREAM.INFO.ORDERS";
  {
    NatsServer::Options options;
    options.store_dir = store;
    NatsServer server(options);
    server.start();
    const int port = server.port();
    // Asking before creation proves the store starts empty, so the later message count comes from
    // this test.
    EXPECT_NE(request(port, stream_info, "").find("stream not found"), std::string::npos);
    const std::string created =
        request(port, "$JS.API.STREAM.CREATE.ORDERS", R"({"name":"ORDERS","subjects":["orders.>"],"storage":"file"})");
    ASSERT_EQ(created.find("\"error\""), std::string::npos) << created;
    // A publish on a captured subject, sent as a request, gets JetStream's ack with the stream
    // sequence, which is 1 for a new stream.
    const std::string ack = request(port, "orders.1", "hello");
    ASSERT_NE(ack.find("\"seq\":1"), std::string::npos) << ack;

    server.restart();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(server.store_dir(), store);
    const std::string info = request(port, stream_info, "");
    // The trailing comma keeps a count such as "messages":10 from matching.
    EXPECT_NE(info.find("\"messages\":1,"), std::string::npos) << info;
  }
  // The first server object's destructor must have left a given store in place.
  ASSERT_TRUE(fs::is_directory(store + "/jetstream"));
  {
    NatsServer::Options options;
    options.store_dir = store;
    // A second object on the same store must find the stream and its message.
    NatsServer server(options);
    server.start();
    const std::string info = request(server.port(), stream_info, "");
    EXPECT_NE(info.find("\"messages\":1,"), std::string::npos) << info;
  }
}

TEST(NatsServer, KilledServerIsGoneAndStartsAgainOnItsPort) {
  NatsServer server;
  server.start();
  const int port = server.port();
  const int first = server.pid();
  // kill() reaps, so the pid is cleared and no zombie remains.
  server.kill();
  EXPECT_TRUE(process_gone(first));
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.pid(), -1);
  EXPECT_TRUE(refuses_connections(port));

  // Killed behind the fixture's back: noticed, reaped, and replaced.
  server.start();
  const int second = server.pid();
  ASSERT_GT(second, 0);
  // Killed with a raw signal, not through the fixture, so only running() can notice the process
  // ended.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(eventually([&server] { return !server.running(); }));
  // start() launches anew because running() is false. The old process must be reaped by then
  // (checked next), not left as a zombie.
  server.start();
  EXPECT_TRUE(process_gone(second));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.port(), port);
  EXPECT_TRUE(connect_client(port));
}

TEST(NatsServer, TokenIsRequired) {
  NatsServer::Options options;
  options.token = "s3cret";
  NatsServer server(options);
  server.start();
  struct Case {
    const char* connect;
    const char* answer;
  };
  // Both a wrong token and a missing one get the same authorization error; only the right token
  // gets PONG.
  const Case cases[] = {
      {R"({"auth_token":"s3cret","verbose":false,"pedantic":false})", "PONG"},
      {R"({"auth_token":"wrong","verbose":false,"pedantic":false})", "-ERR 'Authorization Violation'"},
      {R"({"verbose":false,"pedantic":false})", "-ERR 'Authorization Violation'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connect);
    EXPECT_EQ(answer_to_connect(server.port(), c.connect), c.answer);
  }
  // The fixture's own requests carry the token.
  EXPECT_NE(server.request("$JS.API.INFO").find("account_info_response"), std::string::npos);
  std::string error;
  // A bare nats_request carries no token, so it fails and passes on the server's -ERR text.
  EXPECT_FALSE(nats_request(server.port(), "$JS.API.INFO", "", error));
  EXPECT_NE(error.find("Authorization Violation"), std::string::npos) << error;
}

TEST(NatsServer, BusyPortFailsTheStartWithTheServersComplaint) {
  NatsServer server;
  server.start();
  const int port = server.port();
  server.stop();

  // Something else takes the port while the server is down.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  const int yes = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // It both binds and listens, so the server's own bind on the port has to fail.
  const bool taken =
      ::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(blocker, 1) == 0;
  // The blocker is closed before FAIL(), which returns from the test.
  if (!taken) {
    ::close(blocker);
    FAIL() << "cannot listen on 127.0.0.1:" << port;
  }
  std::string message;
  try {
    // start() retries the busy port and then throws. The message must name the port and the
    // attempt count and include the server's bind error from its log.
    server.start();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ::close(blocker);
  EXPECT_FALSE(server.running());
  EXPECT_NE(message.find("127.0.0.1:" + std::to_string(port) + ") in each of 5 attempts"), std::string::npos)
      << message;
  EXPECT_NE(message.find("bind: address already in use"), std::string::npos) << message;

  // With the blocker gone, start() succeeds on the same port: a port kept from an earlier
  // successful start is not replaced.
  server.start();
  EXPECT_EQ(server.port(), port);
  EXPECT_TRUE(connect_client(port));
}

// Reads one line from `fd` (a pipe), waiting at most k_wait.
std::string read_line_from(int fd) {
  std::string line;
  const auto deadline = Clock::now() + k_wait;
  char c = 0;
  while (Clock::now() < deadline) {
    pollfd polled{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the deadline be checked while nothing arrives.
    if (::poll(&polled, 1, 100) <= 0) {
      continue;
    }
    if (::read(fd, &c, 1) != 1 || c == '\n') {
      break;
    }
    line += c;
  }
  return line;
}

TEST(NatsServer, ServerDiesWithTheProcessThatStartedIt) {
  SpawnOptions options;
  options.program = NATS_SERVER_HOLDER;
  std::string error;
  std::optional<ChildProcess> holder = ChildProcess::spawn(options, error);
  ASSERT_TRUE(holder) << error;
  holder->close_stdin();
  const int out = holder->take_stdout();
  const std::string pid_line = read_line_from(out);
  const std::string work_dir = read_line_from(out);
  ::close(out);
  // No pid line means the holder failed. Its standard error carries the exception message it
  // printed.
  if (pid_line.empty()) {
    holder->kill();
    const std::optional<Output> output = holder->wait_with_output(error);
    FAIL() << "the holder printed no pid: " << (output ? output->err : error);
  }
  const int server_pid = std::stoi(pid_line);
  ASSERT_FALSE(process_gone(server_pid));

  // By the holder's own account it is killed with SIGKILL here, so no NatsServer destructor runs;
  // only the parent-death signal can end the server.
  holder->kill();
  ASSERT_TRUE(holder->wait_with_output(error)) << error;
  // The orphaned server is reparented, so gone means reaped by its new parent or left a zombie.
  const bool gone = eventually([server_pid] { return process_gone(server_pid); });
  EXPECT_TRUE(gone) << "nats-server " << server_pid << " outlived the process that started it";
  if (!gone) {
    ::kill(server_pid, SIGKILL);
  }
  // No destructor removed the directory, so the test removes it, but only when the path read from
  // the pipe lies under the temporary directory with the fixture's prefix.
  ASSERT_EQ(work_dir.rfind(fs::temp_directory_path().string() + "/vell-nats-", 0), 0u) << work_dir;
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);
}

TEST(NatsCluster, ElectsAnotherLeaderAndTakesTheKilledOneBack) {
  std::vector<int> pids;
  {
    NatsCluster cluster;
    EXPECT_EQ(cluster.urls(), cluster.server(0).url() + "," + cluster.server(1).url() + "," + cluster.server(2).url());
    const std::string leader = cluster.wait_ready();
    int killed = -1;
    for (int i = 0; i < NatsCluster::k_size; ++i) {
      // Maps the leader's name back to a member index so that exactly that member is killed.
      if (cluster.server(i).name() == leader) {
        killed = i;
      }
    }
    ASSERT_NE(killed, -1) << "leader " << leader << " is no member";

    // The others go on naming the killed leader until they elect one of
    // their own: readiness must wait for that.
    cluster.kill(killed);
    // wait_ready() must not return until the two survivors name a leader among themselves.
    EXPECT_NE(cluster.wait_ready(), leader);

    cluster.restart(killed);
    cluster.wait_ready();
    // Three replicas need all three members to be in the meta group again.
    const std::string created = request(cluster.server(killed).port(), "$JS.API.STREAM.CREATE.R3",
                                        R"({"name":"R3","subjects":["r3.>"],"storage":"file","num_replicas":3})");
    EXPECT_EQ(created.find("\"error\""), std::string::npos) << created;
    for (int i = 0; i < NatsCluster::k_size; ++i) {
      pids.push_back(cluster.server(i).pid());
    }
  }
  // The pids are checked after the cluster's destructor, which must have ended all three.
  for (const int pid : pids) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

} // namespace
} // namespace vell_test
