// The session hooks: resume names a session's own perches, cleanup ends its
// listeners and sweeps its workers without losing a message.
#include "behaviour_support.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <thread>

namespace vell_behaviour {
namespace {

// True when `text` names `id` as a whole id (not as part of a longer one).
bool names_id(const std::string& text, const std::string& id) {
  std::regex whole("(^|[^A-Za-z0-9._-])" + id + "([^A-Za-z0-9._-]|$)");
  return std::regex_search(text, whole);
}

class SessionTest : public VellTest {
protected:
  // Session s1: perch "lead" with a running listener, a deferred message
  // pending for it, and worker lead-w1 holding one message. Session s2:
  // perch "other" with a running listener.
  void SetUp() override {
    VellTest::SetUp();
    m_lead = start_ready_poll("lead", {"--setup"}, {{"VELL_SESSION_ID", "s1"}});
    ASSERT_NE(m_lead, nullptr);
    m_other = start_ready_poll("other", {"--setup"}, {{"VELL_SESSION_ID", "s2"}});
    ASSERT_NE(m_other, nullptr);
    auto deferred = vell({"send", "--deferred", "lead", "x"}, "kept");
    ASSERT_EQ(deferred.status.code, k_exit_ok) << deferred.err;
    auto hook = vell({"hook-subagent-start"}, R"({"session_id":"s1","cwd":".","hook_event_name":"SubagentStart"})",
                     {{"VELL_PARENT_ID", "lead"}});
    ASSERT_NE(hook.out.find("VELL_WORKER_ID=lead-w1"), std::string::npos) << hook.out << hook.err;
    ASSERT_TRUE(deliver("lead-w1", "y", "from the worker's inbox"));
  }

  std::unique_ptr<Listener> m_lead;
  std::unique_ptr<Listener> m_other;
};

TEST_F(SessionTest, ResumeNamesTheSessionsOwnPerchAndNeverAWorker) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"session s1", R"({"session_id":"s1"})", {"lead"}},
      {"session s2", R"({"session_id":"s2","source":"resume"})", {"other"}},
      {"no payload: every normal perch", "", {"lead", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resume = vell({"session-resume"}, c.payload);
    EXPECT_EQ(resume.status.code, k_exit_ok) << resume.err;
    for (const char* id : {"lead", "other"}) {
      bool expected = std::find(c.named.begin(), c.named.end(), id) != c.named.end();
      EXPECT_EQ(names_id(resume.out, id), expected) << id << " in:\n" << resume.out;
    }
    EXPECT_EQ(resume.out.find("lead-w1"), std::string::npos) << "a worker was named:\n" << resume.out;
  }
}

TEST_F(SessionTest, CleanupEndsTheSessionKeepsItsMessagesAndSweepsItsWorkers) {
  ASSERT_TRUE(fs::exists(root() / "sessions" / "s1.json"));
  auto cleanup = vell({"cleanup-session"}, R"({"session_id":"s1"})");
  EXPECT_EQ(cleanup.status.code, k_exit_ok) << cleanup.err;

  auto status = m_lead->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << "the session's listener: " << status->describe();
  EXPECT_TRUE(m_lead->output().empty()) << "the listener handed out a deferred message: " << m_lead->output();
  EXPECT_FALSE(fs::exists(worker_dir("lead", "lead-w1"))) << "the worker was not swept";
  EXPECT_FALSE(fs::exists(root() / "sessions" / "s1.json"));

  // Another session is left alone.
  EXPECT_FALSE(m_other->try_exit().has_value()) << "cleanup of s1 ended the listener of s2";
  EXPECT_TRUE(fs::exists(root() / "sessions" / "s2.json"));

  // The perch's own pending message and the worker's message are both there.
  auto polled = vell({"poll", "lead", "--once"});
  EXPECT_EQ(polled.status.code, k_exit_ok) << polled.err;
  EXPECT_EQ(polled.out, handed_out("kept", "x") + handed_out("from the worker's inbox", "y"));

  // Cleaning up again finds nothing to do and still exits 0.
  auto again = vell({"cleanup-session"}, R"({"session_id":"s1"})");
  EXPECT_EQ(again.status.code, k_exit_ok) << again.err;
  EXPECT_FALSE(m_other->try_exit().has_value());
}

// A session id that names no session, or that could not be one, cleans up
// nothing: both sessions' listeners run on and not a file changes.
TEST_F(SessionTest, CleanupOfAMissingMalformedOrPathSessionIdChangesNothing) {
  const auto before = tree_snapshot(root());
  struct Case {
    const char* name;
    std::string payload;
    Env env;
    int code;
  };
  const std::vector<Case> cases = {
      {"no payload, no VELL_SESSION_ID", "", {}, k_exit_ok},
      {"no session_id in the payload", R"({"cwd":"."})", {}, k_exit_ok},
      {"a session nobody announced", R"({"session_id":"s-none"})", {}, k_exit_ok},
      {"not JSON", R"({"session_id":)", {}, k_exit_ok},
      {"not an object", R"(["s1"])", {}, k_exit_ok},
      {"a session_id that is no string", R"({"session_id":1})", {}, k_exit_ok},
      {"a path up", R"({"session_id":"../s1"})", {}, k_exit_ok},
      {"a path into the sessions", R"({"session_id":"../sessions/s1"})", {}, k_exit_ok},
      {"a path within", R"({"session_id":"s2/../s1"})", {}, k_exit_ok},
      {"a path in VELL_SESSION_ID", "", {{"VELL_SESSION_ID", "../sessions/s1"}}, k_exit_usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cleanup = vell({"cleanup-session"}, c.payload, c.env);
    EXPECT_EQ(cleanup.status.code, c.code) << cleanup.err;
    EXPECT_FALSE(cleanup.err.empty());
    EXPECT_EQ(cleanup.err.find("CLEANED:s1"), std::string::npos) << cleanup.err;
    EXPECT_EQ(cleanup.err.find("CLEANED:s2"), std::string::npos) << cleanup.err;
    EXPECT_FALSE(m_lead->try_exit().has_value()) << "the listener of s1 was ended";
    EXPECT_FALSE(m_other->try_exit().has_value()) << "the listener of s2 was ended";
    EXPECT_EQ(tree_snapshot(root()), before) << "the state root changed";
  }
}

// A hook's payload is read whole or not at all: one over 1 MiB, or one its
// writer never closes, is refused before anything is done, though what came
// of it would parse and name a session.
TEST_F(SessionTest, APayloadOver1MiBOrNeverClosedIsRefusedBeforeAnythingIsDone) {
  constexpr std::size_t k_mib = std::size_t{1024} * 1024;
  const auto padded = [](const std::string& json, std::size_t size) {
    return json + std::string(size - json.size(), ' ');
  };
  const std::string s1 = R"({"session_id":"s1"})";
  const auto before = tree_snapshot(root());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
  };
  const std::vector<Case> cases = {
      {"session-resume", {"session-resume"}, {}, k_exit_usage},
      {"cleanup-session", {"cleanup-session"}, {}, k_exit_usage},
      {"hook-subagent-start, after which the host goes on",
       {"hook-subagent-start"},
       {{"VELL_PARENT_ID", "lead"}},
       k_exit_ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = vell(c.args, padded(s1, k_mib + 1), c.env);
    EXPECT_EQ(refused.status.code, c.code) << refused.err;
    EXPECT_NE(refused.err.find("larger than 1 MiB"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(tree_snapshot(root()), before) << "the state root changed";
  }

  {
    SCOPED_TRACE("cleanup-session, its payload never closed");
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    auto child = vell_test::ChildProcess::spawn(options(VELL_EXE, {"cleanup-session"}), error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->write_stdin(s1, error)) << error;
    auto deadline = started + k_liveness;
    while (!child->try_wait(error) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    auto ended = child->wait_with_output(error, std::chrono::milliseconds(100));
    ASSERT_TRUE(ended) << "it waits for the end of its payload for ever: " << error;
    EXPECT_EQ(ended->status.code, k_exit_usage) << ended->err;
    EXPECT_NE(ended->err.find("not closed within 2 s"), std::string::npos) << ended->err;
    EXPECT_GE(waited, std::chrono::seconds(2)) << "it gave the writer less than its 2 s";
    EXPECT_EQ(tree_snapshot(root()), before) << "the state root changed";
  }
  EXPECT_FALSE(m_lead->try_exit().has_value()) << "the listener of s1 was ended";

  // At exactly 1 MiB the payload is whole.
  auto whole = vell({"cleanup-session"}, padded(R"({"session_id":"s2"})", k_mib));
  EXPECT_EQ(whole.status.code, k_exit_ok) << whole.err;
  EXPECT_NE(whole.err.find("CLEANED:s2"), std::string::npos) << whole.err;
  auto status = m_other->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST_F(SessionTest, AMapWithoutItsListIsWalkedForAndHealedByResume) {
  // A map as an older vell wrote it names only the session's own perch;
  // "second", announced for s1 as well, is known only by its record.
  auto second = start_ready_poll("second", {"--setup"}, {{"VELL_SESSION_ID", "s1"}});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(write_file(root() / "sessions" / "s1.json", R"({"vell_id":"lead"})"));

  auto resume = vell({"session-resume"}, R"({"session_id":"s1"})");
  EXPECT_EQ(resume.status.code, k_exit_ok) << resume.err;
  EXPECT_TRUE(names_id(resume.out, "lead")) << resume.out;
  EXPECT_TRUE(names_id(resume.out, "second")) << resume.out;
  auto text = read_file(root() / "sessions" / "s1.json");
  ASSERT_TRUE(text.has_value());
  auto map = nlohmann::json::parse(*text);
  EXPECT_EQ(map["vell_id"], "lead");
  ASSERT_TRUE(map["perches"].is_array()) << map.dump();
  for (const char* id : {"lead", "second"}) {
    EXPECT_NE(std::find(map["perches"].begin(), map["perches"].end(), id), map["perches"].end())
        << id << " is not listed: " << map.dump();
  }

  // The healed map alone finds both perches and the worker.
  auto cleanup = vell({"cleanup-session"}, R"({"session_id":"s1"})");
  EXPECT_EQ(cleanup.status.code, k_exit_ok) << cleanup.err;
  EXPECT_TRUE(m_lead->wait_exit().has_value());
  EXPECT_TRUE(second->wait_exit().has_value());
  EXPECT_FALSE(fs::exists(worker_dir("lead", "lead-w1"))) << "the worker was not swept";
  EXPECT_FALSE(m_other->try_exit().has_value());
}

} // namespace
} // namespace vell_behaviour
