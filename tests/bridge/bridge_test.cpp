// Two nodes on this machine (two state roots), a bridge each, and real NATS
// servers: messages cross, replies come back, crashes at any point neither
// lose nor double a message, a node that is away is waited for, and hostile
// names never become subjects or paths.
#include "behaviour/behaviour_support.hpp"
#include "support/nats_server.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace vell_behaviour {
namespace {

using namespace std::chrono_literals;

// A running vell-bridge; its standard error goes to a log file.
class Bridge {
public:
  Bridge(vell_test::ChildProcess child, fs::path log) : m_child(std::move(child)), m_log(std::move(log)) {}
  int pid() const { return m_child.pid(); }
  std::string log() const { return read_file(m_log).value_or("(no log)"); }
  void signal(int sig) const { ::kill(m_child.pid(), sig); }
  // Waits for it to end; nullopt when it has not within `limit`.
  std::optional<vell_test::ExitStatus> wait(std::chrono::milliseconds limit = k_liveness) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string error;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = m_child.try_wait(error)) {
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

private:
  vell_test::ChildProcess m_child;
  fs::path m_log;
};

class BridgeTest : public VellTest {
protected:
  void SetUp() override {
    VellTest::SetUp();
    fs::create_directories(root_of("A"));
    fs::create_directories(root_of("B"));
    fs::permissions(root_of("A"), fs::perms::owner_all);
    fs::permissions(root_of("B"), fs::perms::owner_all);
  }

  fs::path root_of(const std::string& node) const { return home() / ("node-" + node); }
  Env env_of(const std::string& node) const { return {{"QRD_HOME", root_of(node).string()}, {"VELL_NODE", node}}; }

  vell_test::Output on(const std::string& node, std::vector<std::string> args,
                       const std::optional<std::string>& input = std::nullopt) const {
    return vell(std::move(args), input, env_of(node));
  }

  // Starts the bridge of `node`, reporting every second and calling a node
  // offline after five; `extra_env` for the crash hook.
  std::unique_ptr<Bridge> start_bridge(const std::string& node, const std::string& servers,
                                       std::vector<std::string> extra = {}, Env extra_env = {}) {
    fs::path log = home() / ("bridge-" + node + ".log");
    std::vector<std::string> args = {"-c",
                                     "log=$1; shift; exec \"$@\" 2>>\"$log\"",
                                     "sh",
                                     log.string(),
                                     VELL_BRIDGE_EXE,
                                     "--server",
                                     servers,
                                     "--interval",
                                     "1",
                                     "--quiet-after",
                                     "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    Env env = env_of(node);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::string error;
    auto child = vell_test::ChildProcess::spawn(options("/bin/sh", args, env), error);
    if (!child) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return std::make_unique<Bridge>(std::move(*child), log);
  }

  // Waits until `vell list --all` on `node` shows `line`.
  testing::AssertionResult wait_listed(const std::string& node, const std::string& line,
                                       std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = on(node, {"list", "--all"}).err;
      if (last.find(line + "\n") != std::string::npos || last.find(line + " ") != std::string::npos) {
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(100ms);
    }
    return testing::AssertionFailure() << "node " << node << " never listed '" << line << "'; last list:\n" << last;
  }

  // The bodies waiting in the inbox of `id` on `node`, in arrival order.
  std::vector<std::pair<std::string, std::string>> inbox_of(const std::string& node, const std::string& id) const {
    std::vector<std::pair<std::string, std::string>> out;
    fs::path dir = root_of(node) / "vellery" / id / "inbox";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // SEQ.KIND.SENDER+ID: the sender, without the message's id.
      if (name.size() > 23 && name[20] == '.') {
        std::string sender = name.substr(23);
        sender = sender.substr(0, sender.find('+'));
        out.emplace_back(sender, read_file(dir / name).value_or(""));
      }
    }
    return out;
  }

  // Waits until the inbox of `id` on `node` holds at least `count` messages.
  testing::AssertionResult wait_inbox(const std::string& node, const std::string& id, std::size_t count,
                                      std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t have = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      have = inbox_of(node, id).size();
      if (have >= count) {
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(50ms);
    }
    return testing::AssertionFailure() << "the inbox of " << id << " on " << node << " holds " << have << " of "
                                       << count;
  }

  std::size_t outbox_count(const std::string& node) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_of(node) / "outbox", ec)) {
      n += entry.is_regular_file() && entry.path().filename().string().front() != '.' ? 1 : 0;
    }
    return n;
  }

  // Waits until `done()` holds; the failure names `what`.
  static testing::AssertionResult eventually(const std::function<bool()>& done, const std::string& what,
                                             std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return testing::AssertionFailure() << what << " did not happen within " << limit.count() << " ms";
      }
      std::this_thread::sleep_for(50ms);
    }
    return testing::AssertionSuccess();
  }

  // How many messages the consumer of node `to` has yet to hand out, and
  // how many it handed out that are not acknowledged; unknown (and why)
  // while there is no such consumer (a bridge deletes and makes its consumer
  // again when it starts) or `server` does not answer.
  struct Backlog {
    bool known = false;
    std::int64_t pending = 0;
    std::int64_t ack_pending = 0;
    std::string why;
  };
  static Backlog consumer_backlog(const vell_test::NatsServer& server, const std::string& to) {
    Backlog backlog;
    try {
      auto info = nlohmann::json::parse(server.request("$JS.API.CONSUMER.INFO.VELL.node-" + to), nullptr, false);
      if (!info.is_object() || info.contains("error") || !info.contains("num_pending") ||
          !info.contains("num_ack_pending")) {
        backlog.why = "no consumer: " + info.dump();
        return backlog;
      }
      backlog.pending = info["num_pending"].get<std::int64_t>();
      backlog.ack_pending = info["num_ack_pending"].get<std::int64_t>();
      backlog.known = true;
    } catch (const std::exception& e) {
      backlog.why = e.what();
    }
    return backlog;
  }

  // Waits until no copy of anything sent from `from` to `to` can still
  // arrive: `from`'s outbox is empty (each message published, a publish
  // repeated after a crash included, which the stream drops by its id), and
  // then `to`'s consumer has nothing to hand out and nothing handed out but
  // unacknowledged (each message filed, or recognised by its receipt). The
  // stream is a work queue: what is acknowledged is gone from it. The bound
  // leaves room for an acknowledgement lost with a server: the stream hands
  // that message out again after a minute.
  testing::AssertionResult wait_settled(const vell_test::NatsServer& server, const std::string& from,
                                        const std::string& to, std::chrono::milliseconds limit = 120s) const {
    std::string state;
    auto settled = eventually(
        [&] {
          const std::size_t outbox = outbox_count(from);
          state = std::to_string(outbox) + " in the outbox of " + from;
          if (outbox != 0) {
            return false;
          }
          Backlog backlog = consumer_backlog(server, to);
          state += "; consumer of " + to + ": " +
                   (backlog.known ? std::to_string(backlog.pending) + " pending, " +
                                        std::to_string(backlog.ack_pending) + " unacknowledged"
                                  : backlog.why);
          return backlog.known && backlog.pending == 0 && backlog.ack_pending == 0;
        },
        "settling", limit);
    return settled ? settled : settled << "; last seen: " << state;
  }

  // alice on B and bob on A, both bridges running and each node knowing the other's perch.
  void two_nodes(const std::string& servers) {
    ASSERT_TRUE(setup("alice", env_of("B")));
    ASSERT_TRUE(setup("bob", env_of("A")));
    bridge_a = start_bridge("A", servers);
    bridge_b = start_bridge("B", servers);
    ASSERT_TRUE(bridge_a && bridge_b);
    ASSERT_TRUE(wait_listed("A", "alice@B")) << bridge_a->log() << bridge_b->log();
    ASSERT_TRUE(wait_listed("B", "bob@A")) << bridge_a->log() << bridge_b->log();
  }

  // Starts a thread sending `per_sender` messages "sK-mN" from each of
  // `senders` perches sK on A to alice@B, a thread per sender; clears
  // `sending` when all are done and notes every failed send in `failures`.
  std::thread send_from_a(int senders, int per_sender, std::atomic<bool>& sending, std::string& failures) {
    return std::thread([this, senders, per_sender, &sending, &failures] {
      std::vector<std::thread> threads;
      std::vector<std::string> notes(static_cast<std::size_t>(senders));
      for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
          for (int m = 0; m < per_sender; ++m) {
            std::string body = "s" + std::to_string(s) + "-m" + std::to_string(m);
            auto result = on("A", {"send", "alice@B", "s" + std::to_string(s)}, body);
            if (result.status.code != 0) {
              notes[static_cast<std::size_t>(s)] += body + ": " + result.err;
            }
          }
        });
      }
      for (auto& thread : threads) {
        thread.join();
      }
      for (const auto& note : notes) {
        failures += note;
      }
      sending = false;
    });
  }

  std::unique_ptr<Bridge> bridge_a;
  std::unique_ptr<Bridge> bridge_b;
};

TEST_F(BridgeTest, AMessageCrossesAndTheReplyComesBack) {
  vell_test::NatsServer server;
  server.start();
  two_nodes(server.url());

  auto sent = on("A", {"send", "alice@B", "bob", "--json"}, "hello from A");
  ASSERT_EQ(sent.status.code, k_exit_ok) << sent.err;
  EXPECT_NE(sent.err.find("SENT:alice@B (queued for B)"), std::string::npos) << sent.err;
  for (const char* field : {R"("kind":"message")", R"("target":"alice@B")", R"("sender":"bob")", R"("filed":1)",
                            R"("listener_waiting":null)", R"("pending":null)", R"("queued_for":"B")",
                            R"("node_offline":false)", R"("message_id":")"}) {
    EXPECT_NE(sent.out.find(field), std::string::npos) << field << " in " << sent.out;
  }

  auto poll_b = start_ready_poll("alice", {"--once"}, env_of("B"));
  ASSERT_NE(poll_b, nullptr);
  ASSERT_TRUE(poll_b->read_messages(1)) << bridge_a->log() << bridge_b->log();
  EXPECT_EQ(poll_b->output(), handed_out("hello from A", "bob@A"));

  auto replied = on("B", {"reply", "bob@A", "alice"}, "hello back");
  ASSERT_EQ(replied.status.code, k_exit_ok) << replied.err;
  auto poll_a = start_ready_poll("bob", {"--once"}, env_of("A"));
  ASSERT_NE(poll_a, nullptr);
  ASSERT_TRUE(poll_a->read_messages(1)) << bridge_a->log() << bridge_b->log();
  EXPECT_EQ(poll_a->output(), handed_out("hello back", "alice@B"));

  auto listed = on("A", {"list", "--all", "--json"});
  EXPECT_EQ(listed.status.code, k_exit_ok) << listed.err;
  EXPECT_NE(listed.out.find("\"id\":\"alice@B\""), std::string::npos) << listed.out;
  EXPECT_EQ(outbox_count("A"), 0u);
  EXPECT_EQ(outbox_count("B"), 0u);

  // SIGTERM ends a bridge cleanly.
  bridge_b->signal(SIGTERM);
  auto ended = bridge_b->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe() << bridge_b->log();
}

TEST_F(BridgeTest, APerchGoneAtItsNodeKeepsTheMessageThereAndBouncesToTheSender) {
  vell_test::NatsServer server;
  server.start();
  two_nodes(server.url());
  bridge_b->signal(SIGTERM);
  ASSERT_TRUE(bridge_b->wait());

  auto sent = on("A", {"send", "alice@B", "bob"}, "for alice, who leaves");
  ASSERT_EQ(sent.status.code, k_exit_ok) << sent.err;
  // In the stream before alice goes: B's bridge finds it waiting when it comes back.
  ASSERT_TRUE(eventually([&] { return outbox_count("A") == 0; }, "A's outbox emptied")) << bridge_a->log();
  fs::remove_all(root_of("B") / "vellery" / "alice");
  bridge_b = start_bridge("B", server.url());

  // The bounce reaches bob from alice@B...
  ASSERT_TRUE(wait_inbox("A", "bob", 1, 20s)) << bridge_a->log() << bridge_b->log();
  auto bounce = inbox_of("A", "bob");
  EXPECT_EQ(bounce[0].first, "alice@B");
  EXPECT_NE(bounce[0].second.find("UNDELIVERABLE"), std::string::npos) << bounce[0].second;
  // ...and B keeps the message itself.
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(root_of("B") / "undeliverable")) {
    if (entry.path().extension() != ".json") {
      EXPECT_EQ(read_file(entry.path()), "for alice, who leaves");
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1u);

  // Once B reported the removal, A refuses to queue more for alice.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  vell_test::Output refused;
  do {
    std::this_thread::sleep_for(200ms);
    refused = on("A", {"send", "alice@B", "bob"}, "too late");
  } while (refused.status.code == k_exit_ok && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(refused.status.code, k_exit_not_found) << refused.err;
  EXPECT_NE(refused.err.find("NO_PERCH:alice@B"), std::string::npos) << refused.err;
}

// The test hook kills the bridge inside the two windows random kills rarely
// hit; after a restart there is exactly one copy.
TEST_F(BridgeTest, ACrashInsideEitherWindowEndsInExactlyOneCopy) {
  vell_test::NatsServer server;
  server.start();
  two_nodes(server.url());
  struct Case {
    const char* point;
    const char* node;
  };
  int round = 0;
  for (const Case& c : {Case{"after-publish", "A"}, Case{"after-file", "B"}}) {
    SCOPED_TRACE(c.point);
    auto& bridge = std::string(c.node) == "A" ? bridge_a : bridge_b;
    bridge->signal(SIGTERM);
    ASSERT_TRUE(bridge->wait());
    bridge = start_bridge(c.node, server.url(), {}, {{"VELL_BRIDGE_CRASH", c.point}});
    std::string body = std::string("crash ") + c.point;
    ASSERT_EQ(on("A", {"send", "alice@B", "bob"}, body).status.code, k_exit_ok);
    auto died = bridge->wait(20s);
    ASSERT_TRUE(died) << "the hook did not fire: " << bridge->log();
    EXPECT_EQ(died->signal, SIGKILL) << died->describe();
    bridge = start_bridge(c.node, server.url());
    // A later message from the same sender arrives after it: once it is
    // there, the first is settled.
    ASSERT_EQ(on("A", {"send", "alice@B", "bob"}, "sentinel " + std::to_string(round)).status.code, k_exit_ok);
    ASSERT_TRUE(wait_inbox("B", "alice", 2u * static_cast<std::size_t>(round + 1), 30s))
        << bridge_a->log() << bridge_b->log();
    ASSERT_TRUE(wait_settled(server, "A", "B")) << bridge_a->log() << bridge_b->log();
    auto got = inbox_of("B", "alice");
    ASSERT_EQ(got.size(), 2u * static_cast<std::size_t>(round + 1));
    EXPECT_EQ(got[got.size() - 2].second, body);
    EXPECT_EQ(got.back().second, "sentinel " + std::to_string(round));
    ++round;
  }
}

TEST_F(BridgeTest, HostileNamesAreRefusedBeforeAnySubjectIsBuilt) {
  ASSERT_TRUE(setup("bob", env_of("A")));
  const std::string long_id(300, 'x');
  for (const std::string& target :
       {std::string("a.b@B"), std::string("alice@B.C"), std::string("a*@B"), std::string("alice@*"),
        std::string("alice@>"), std::string("a>@B"), std::string("a/b@B"), std::string("alice@B/C"),
        std::string("a b@B"), std::string("alice@B C"), long_id + "@B", "alice@" + long_id}) {
    auto result = on("A", {"send", target, "bob"}, "x");
    EXPECT_EQ(result.status.code, k_exit_usage) << target << ": " << result.err;
    EXPECT_EQ(outbox_count("A"), 0u) << target;
  }
  // A node name that could not be a subject token stops the bridge before it
  // connects (no server is needed to see it refuse).
  for (const std::string& node :
       {std::string("a.b"), std::string("*"), std::string(">"), std::string("a/b"), std::string("a b"), long_id}) {
    fs::path log = home() / "refused.log";
    std::string error;
    Env env = env_of("A");
    env.emplace_back("VELL_NODE", node);
    auto result = vell_test::run_to_completion(options(VELL_BRIDGE_EXE, {"--server", "nats://127.0.0.1:1"}, env),
                                               std::nullopt, error, k_liveness);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->status.code, k_exit_usage) << node << ": " << result->err;
    EXPECT_NE(result->err.find("node name"), std::string::npos) << result->err;
  }
}

TEST_F(BridgeTest, AHostileMessageInTheStreamIsKeptNeverFiledOrUsedAsAPath) {
  vell_test::NatsServer server;
  server.start();
  two_nodes(server.url());
  auto before = tree_snapshot(home(), [](const std::string& path) {
    return path.rfind("node-", 0) == 0 || path.find(".log") != std::string::npos;
  });
  // Straight into the stream on the wire, as a hostile node would.
  std::string error;
  auto socket = vell_test::LoopbackSocket::connect(server.port(), error);
  ASSERT_TRUE(socket) << error;
  ASSERT_TRUE(socket->read_line(5s, error)) << error; // INFO
  std::string headers = "NATS/1.0\r\nNats-Msg-Id: ../../escape\r\nVell-From: ../x\r\nVell-Node: A\r\n\r\n";
  std::string body = "hostile";
  std::string frame = "CONNECT {\"verbose\":false,\"headers\":true}\r\nHPUB vell.B.alice " +
                      std::to_string(headers.size()) + " " + std::to_string(headers.size() + body.size()) + "\r\n" +
                      headers + body + "\r\nPING\r\n";
  ASSERT_TRUE(socket->send(frame, error)) << error;
  auto pong = socket->read_line(5s, error);
  ASSERT_TRUE(pong) << error;
  // A good message after it shows the hostile one was dealt with.
  ASSERT_EQ(on("A", {"send", "alice@B", "bob"}, "good").status.code, k_exit_ok);
  ASSERT_TRUE(wait_inbox("B", "alice", 1, 20s)) << bridge_b->log();
  auto got = inbox_of("B", "alice");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "good");
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(root_of("B") / "undeliverable")) {
    kept = kept || read_file(entry.path()) == "hostile";
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fs::exists(root_of("B") / "escape"));
  EXPECT_FALSE(fs::exists(root_of("B") / "bridge" / "escape"));
  EXPECT_EQ(tree_snapshot(home(),
                          [](const std::string& path) {
                            return path.rfind("node-", 0) == 0 || path.find(".log") != std::string::npos;
                          }),
            before)
      << "nothing outside the state roots changed";
}

TEST_F(BridgeTest, TokenAndCredentialsFilesMustBePrivate) {
  vell_test::NatsServer::Options opts;
  opts.token = "s3cret";
  vell_test::NatsServer server(opts);
  server.start();
  fs::path token = home() / "token";
  ASSERT_TRUE(write_file(token, "s3cret\n"));
  for (const char* flag : {"--token-file", "--creds"}) {
    for (auto mode : {fs::perms::owner_read | fs::perms::group_read, fs::perms::owner_read | fs::perms::others_read}) {
      fs::permissions(token, mode);
      std::string error;
      auto result = vell_test::run_to_completion(
          options(VELL_BRIDGE_EXE, {"--server", server.url(), flag, token.string()}, env_of("A")), std::nullopt, error,
          k_liveness);
      ASSERT_TRUE(result) << error;
      EXPECT_EQ(result->status.code, k_exit_usage) << flag << result->err;
      EXPECT_NE(result->err.find("group or others"), std::string::npos) << result->err;
    }
  }
  // Private, the token lets the bridge in: it reports its perches.
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(setup("alice", env_of("B")));
  ASSERT_TRUE(setup("bob", env_of("A")));
  bridge_a = start_bridge("A", server.url(), {"--token-file", token.string()});
  bridge_b = start_bridge("B", server.url(), {"--token-file", token.string()});
  ASSERT_TRUE(wait_listed("A", "alice@B")) << bridge_a->log() << bridge_b->log();
}

// The wake-up across nodes keeps the local promise: a deferred message
// wakes nobody and comes out just before the next normal one.
TEST_F(BridgeTest, ADeferredMessageCrossesAndWaitsForTheNextNormalOne) {
  vell_test::NatsServer server;
  server.start();
  two_nodes(server.url());
  auto listener = start_ready_poll("alice", {}, env_of("B"));
  ASSERT_NE(listener, nullptr);
  DeferredScenario scenario{
      .send_deferred =
          [&] {
            return on("A", {"send", "--deferred", "alice@B", "bob"}, "later");
          },
      .send_normal =
          [&] {
            return on("A", {"send", "alice@B", "bob"}, "now");
          },
      .inbox = root_of("B") / "vellery" / "alice" / "inbox",
      .already_waiting = 0,
      .expected = handed_out("later", "bob@A") + handed_out("now", "bob@A"),
      .window = 500ms,
      .arrival = 30s,
  };
  EXPECT_TRUE(deferred_waits_for_next_normal(*listener, scenario)) << bridge_a->log() << bridge_b->log();
}

TEST_F(BridgeTest, AMessageOverTheServersMaxPayloadIsKeptAtTheSenderWhoIsTold) {
  vell_test::NatsServer server; // takes 1 MiB at most, nats-server's default
  server.start();
  two_nodes(server.url());
  const std::string big(std::size_t{2} << 20, 'b');
  ASSERT_EQ(on("A", {"send", "alice@B", "bob"}, big).status.code, k_exit_ok);
  ASSERT_EQ(on("A", {"send", "alice@B", "bob"}, "after the big one").status.code, k_exit_ok);

  ASSERT_TRUE(wait_inbox("A", "bob", 1, 30s)) << bridge_a->log();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(root_of("A") / "undeliverable")) {
    if (entry.path().extension() != ".json") {
      kept.push_back(entry.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(read_file(kept[0]) == big) << "the body is not kept whole in " << kept[0];
  auto told = inbox_of("A", "bob");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "alice@B");
  EXPECT_TRUE(told[0].second.starts_with("UNDELIVERABLE:")) << told[0].second;
  EXPECT_NE(told[0].second.find(kept[0].string()), std::string::npos) << "where it is kept: " << told[0].second;

  // What came after it crosses, and only that.
  ASSERT_TRUE(wait_inbox("B", "alice", 1, 30s)) << bridge_a->log() << bridge_b->log();
  ASSERT_TRUE(wait_settled(server, "A", "B")) << bridge_a->log() << bridge_b->log();
  auto got = inbox_of("B", "alice");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "after the big one");
  EXPECT_FALSE(fs::exists(root_of("B") / "undeliverable"));
}

TEST_F(BridgeTest, ASecondBridgeForOneNodeExitsFourAndLeavesTheFirstRunning) {
  vell_test::NatsServer server;
  server.start();
  bridge_a = start_bridge("A", server.url());
  ASSERT_NE(bridge_a, nullptr);
  ASSERT_TRUE(eventually([&] { return bridge_a->log().find("vell-bridge: ready") != std::string::npos; },
                         "the first bridge getting ready"))
      << bridge_a->log();
  std::string error;
  auto second = vell_test::run_to_completion(options(VELL_BRIDGE_EXE, {"--server", server.url()}, env_of("A")),
                                             std::nullopt, error, k_liveness);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->status.code, k_exit_busy) << second->err;
  EXPECT_NE(second->err.find("another vell-bridge runs for node A"), std::string::npos) << second->err;
  EXPECT_FALSE(bridge_a->wait(200ms)) << "the first bridge ended: " << bridge_a->log();
}

// Every message of every sender exactly once, and per sender in order.
testing::AssertionResult each_once_in_order(const std::vector<std::pair<std::string, std::string>>& got, int senders,
                                            int per_sender) {
  std::map<std::string, int> next;
  std::set<std::string> seen;
  for (const auto& [sender, body] : got) {
    if (!seen.insert(body).second) {
      return testing::AssertionFailure() << "'" << body << "' arrived twice";
    }
    auto dash = body.find("-m");
    int number = std::stoi(body.substr(dash + 2));
    std::string from = body.substr(0, dash) + "@A";
    if (sender != from) {
      return testing::AssertionFailure() << "'" << body << "' came from " << sender;
    }
    if (number != next[from]) {
      return testing::AssertionFailure() << "'" << body << "' arrived where m" << next[from] << " was due";
    }
    next[from] = number + 1;
  }
  if (seen.size() != static_cast<std::size_t>(senders * per_sender)) {
    return testing::AssertionFailure() << seen.size() << " of " << senders * per_sender << " arrived";
  }
  return testing::AssertionSuccess();
}

TEST_F(BridgeTest, KillsOfBothBridgesAndAServerRestartLoseAndDoubleNothing) {
  constexpr int k_senders = 4;
  constexpr int k_per_sender = 500;
  vell_test::NatsServer server;
  server.start();
  for (int s = 0; s < k_senders; ++s) {
    ASSERT_TRUE(setup("s" + std::to_string(s), env_of("A")));
  }
  two_nodes(server.url());

  std::atomic<bool> sending{true};
  std::mt19937 random(20261212);
  std::string failures;
  std::thread senders = send_from_a(k_senders, k_per_sender, sending, failures);
  // While A sends: A's bridge killed at random moments, and the server
  // restarted once, halfway.
  int kills_a = 0;
  bool restarted = false;
  while (sending) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    bridge_a->signal(SIGKILL);
    bridge_a->wait();
    ++kills_a;
    if (!restarted && kills_a == 3) {
      server.kill();
      std::this_thread::sleep_for(500ms);
      server.start();
      restarted = true;
    }
    bridge_a = start_bridge("A", server.url());
  }
  senders.join();
  ASSERT_TRUE(failures.empty()) << failures;
  EXPECT_TRUE(restarted) << "the sends ended before the server could be restarted";
  // Then B's, while what A queued comes in.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 600));
    bridge_b->signal(SIGKILL);
    bridge_b->wait();
    bridge_b = start_bridge("B", server.url());
  }
  ASSERT_TRUE(wait_inbox("B", "alice", k_senders * k_per_sender, 120s)) << bridge_a->log() << bridge_b->log();
  ASSERT_TRUE(wait_settled(server, "A", "B")) << bridge_a->log() << bridge_b->log();
  EXPECT_TRUE(each_once_in_order(inbox_of("B", "alice"), k_senders, k_per_sender));
  EXPECT_EQ(outbox_count("A"), 0u);
}

TEST_F(BridgeTest, AReplicatedStreamLosesNothingWhenAServerDies) {
  constexpr int k_senders = 2;
  constexpr int k_per_sender = 150;
  vell_test::NatsCluster cluster;
  for (int s = 0; s < k_senders; ++s) {
    ASSERT_TRUE(setup("s" + std::to_string(s), env_of("A")));
  }
  ASSERT_TRUE(setup("alice", env_of("B")));
  bridge_a = start_bridge("A", cluster.urls(), {"--replicas", "3"});
  bridge_b = start_bridge("B", cluster.urls(), {"--replicas", "3"});
  ASSERT_TRUE(wait_listed("A", "alice@B", 40s)) << bridge_a->log() << bridge_b->log();

  std::atomic<bool> sending{true};
  std::string failures;
  std::thread senders = send_from_a(k_senders, k_per_sender, sending, failures);
  // Mid-stream: some have arrived, the rest are on their way.
  EXPECT_TRUE(wait_inbox("B", "alice", k_senders * k_per_sender / 3, 60s)) << bridge_a->log() << bridge_b->log();
  cluster.kill(0);
  EXPECT_LT(inbox_of("B", "alice").size(), static_cast<std::size_t>(k_senders * k_per_sender));
  senders.join();
  ASSERT_TRUE(failures.empty()) << failures;
  ASSERT_TRUE(wait_inbox("B", "alice", k_senders * k_per_sender, 90s)) << bridge_a->log() << bridge_b->log();
  ASSERT_TRUE(wait_settled(cluster.server(1), "A", "B")) << bridge_a->log() << bridge_b->log();
  EXPECT_TRUE(each_once_in_order(inbox_of("B", "alice"), k_senders, k_per_sender));
}

// How long B stays away: several minutes by default; VELL_BRIDGE_DOWNTIME_S
// shortens it for a quick local run.
std::chrono::seconds downtime() {
  const char* env = std::getenv("VELL_BRIDGE_DOWNTIME_S");
  return std::chrono::seconds(env != nullptr ? std::atoi(env) : 180);
}

TEST_F(BridgeTest, ANodeAwayForMinutesHasEverySendQueuedAndGetsThemAllBack) {
  vell_test::NatsServer server;
  server.start();
  ASSERT_TRUE(setup("s0", env_of("A")));
  two_nodes(server.url());
  bridge_b->signal(SIGTERM);
  ASSERT_TRUE(bridge_b->wait());

  auto end = std::chrono::steady_clock::now() + downtime();
  int sent = 0;
  bool seen_offline = false;
  while (std::chrono::steady_clock::now() < end) {
    auto result = on("A", {"send", "alice@B", "s0"}, "s0-m" + std::to_string(sent));
    ASSERT_EQ(result.status.code, k_exit_ok) << "refused while B was away: " << result.err;
    EXPECT_NE(result.err.find("queued for B"), std::string::npos) << result.err;
    seen_offline = seen_offline || result.err.find("B is offline") != std::string::npos;
    ++sent;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(5s, end - std::chrono::steady_clock::now()));
  }
  EXPECT_TRUE(seen_offline) << "B never showed as offline";
  EXPECT_TRUE(wait_listed("A", "OFFLINE:alice@B", 1s));
  EXPECT_TRUE(inbox_of("B", "alice").empty());
  bridge_b = start_bridge("B", server.url());
  ASSERT_TRUE(wait_inbox("B", "alice", static_cast<std::size_t>(sent), 60s)) << bridge_b->log();
  ASSERT_TRUE(wait_settled(server, "A", "B")) << bridge_a->log() << bridge_b->log();
  EXPECT_TRUE(each_once_in_order(inbox_of("B", "alice"), 1, sent));
}

} // namespace
} // namespace vell_behaviour
