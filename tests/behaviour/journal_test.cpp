// The journal and what reads it: every message's life written as one JSON
// line per event, by concurrent writers and across rotations; vell log,
// status (and its read receipt), inbox and the archive of handed-out bodies.
#include "behaviour_support.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace vell_behaviour {
namespace {

using nlohmann::json;

class JournalTest : public VellTest {
protected:
  fs::path journal_dir() const { return root() / "journal"; }

  // Every line of every journal file, oldest file first.
  std::vector<std::string> journal_lines() const {
    std::vector<std::string> lines;
    std::vector<fs::path> files;
    for (int n = 64; n >= 1; --n) {
      files.push_back(journal_dir() / ("journal." + std::to_string(n) + ".jsonl"));
    }
    files.push_back(journal_dir() / "journal.jsonl");
    for (const auto& file : files) {
      auto text = read_file(file);
      if (!text) {
        continue;
      }
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The journal's events named `event`, parsed (a line that is not JSON fails the case).
  std::vector<json> events(const std::string& event) const {
    std::vector<json> found;
    for (const auto& line : journal_lines()) {
      auto parsed = json::parse(line, nullptr, false);
      EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
      if (parsed.is_object() && parsed.value("event", "") == event) {
        found.push_back(parsed);
      }
    }
    return found;
  }

  std::optional<vell_test::ChildProcess> start(std::vector<std::string> args, const Env& env = {}) {
    std::string error;
    auto child = vell_test::ChildProcess::spawn(options(VELL_EXE, std::move(args), env), error);
    EXPECT_TRUE(child) << error;
    if (child) {
      child->close_stdin();
    }
    return child;
  }
};

// A message's life, line by line: filed, then handed out to the listener,
// each line with the message's id, its ends and its size, never its body.
TEST_F(JournalTest, AMessagesLifeIsWrittenWithItsIdAndNeverItsBody) {
  ASSERT_TRUE(setup("alice"));
  auto sent = vell({"send", "alice", "bob", "--json"}, "a secret body\n");
  ASSERT_EQ(sent.status.code, k_exit_ok) << sent.err;
  const std::string id = json::parse(sent.out)["message_id"];
  auto polled = vell({"poll", "alice", "--once"});
  ASSERT_EQ(polled.status.code, k_exit_ok) << polled.err;

  auto filed = events("filed");
  ASSERT_EQ(filed.size(), 1u);
  auto handed = events("handed_out");
  ASSERT_EQ(handed.size(), 1u);
  for (const auto& e : {filed[0], handed[0]}) {
    SCOPED_TRACE(e.dump());
    EXPECT_TRUE(std::regex_match(e.value("t", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_EQ(e["perch"], "alice");
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["from"], "bob");
    EXPECT_EQ(e["to"], "alice");
    EXPECT_EQ(e["kind"], "normal");
    EXPECT_EQ(e["bytes"], 14);
  }
  EXPECT_TRUE(handed[0]["listener"].is_number());
  EXPECT_EQ(events("listener_started").size(), 1u);
  EXPECT_EQ(events("listener_ended").size(), 1u);
  for (const auto& line : journal_lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  struct stat st {};
  ASSERT_EQ(::stat((journal_dir() / "journal.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto status = vell({"status", id});
  EXPECT_EQ(status.status.code, k_exit_ok) << status.err;
  EXPECT_TRUE(
      std::regex_search(status.out, std::regex("filed .* in alice's inbox · handed out .* to alice's listener")))
      << status.out;
}

// Eight senders at once: every line whole, one filed line per message, no
// id twice; and a follower that started before them sees each line once,
// across the rotations a small journal makes.
TEST_F(JournalTest, ConcurrentSendersAndAFollowerAcrossRotationsSeeEachLineOnce) {
  ASSERT_TRUE(setup("t"));
  const std::string small = "VELL_JOURNAL_MAX_MB=1 VELL_JOURNAL_FILES=64";
  // A journal close to full, so that the sends below rotate it soon.
  {
    std::string lines = read_file(journal_dir() / "journal.jsonl").value_or("");
    const std::string line =
        R"({"t":"2026-12-13T00:00:00.000000Z","event":"noted","pad":")" + std::string(100, 'p') + "\"}\n";
    while (lines.size() + line.size() < 1000 * 1024) {
      lines += line;
    }
    ASSERT_TRUE(write_file(journal_dir() / "journal.jsonl", lines));
  }
  const fs::path followed = home() / "followed.jsonl";
  std::string error;
  auto follower = vell_test::ChildProcess::spawn(
      options("/bin/sh", {"-c", small + " exec \"$0\" log --follow --json >\"$1\"", VELL_EXE, followed.string()}),
      error);
  ASSERT_TRUE(follower) << error;
  follower->close_stdin();
  // The follower is up once it has shown the history (setting the perch up).
  auto deadline = std::chrono::steady_clock::now() + k_liveness;
  while (read_file(followed).value_or("").find("perch_setup") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  constexpr int k_senders = 8;
#ifdef VELL_SANITIZED
  constexpr int k_each = 50; // a sanitized vell starts slowly (a tenth of a second of CPU); one rotation or more
#else
  constexpr int k_each = 1000;
#endif
  const std::string filler(160, 'x'); // longer senders, fuller lines: more rotations
  std::vector<std::thread> senders;
  std::vector<int> failures(k_senders, 0);
  for (int s = 0; s < k_senders; ++s) {
    senders.emplace_back([&, s] {
      // One shell loop per sender: 1,000 processes each, as real senders are.
      std::string script = "i=0; while [ $i -lt " + std::to_string(k_each) + " ]; do echo m | " + small +
                           " \"$0\" send t s" + std::to_string(s) + filler.substr(0, 40) +
                           " 2>/dev/null || exit 1; i=$((i+1)); done";
      // A liveness cap only: 8,000 processes on two loaded cores take a while.
      auto run = vell_through_shell(script, {}, std::nullopt, std::chrono::minutes(5));
      failures[static_cast<std::size_t>(s)] = run.status.code;
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  for (int s = 0; s < k_senders; ++s) {
    EXPECT_EQ(failures[static_cast<std::size_t>(s)], 0) << "sender " << s;
  }

  auto filed = events("filed");
  EXPECT_EQ(filed.size(), static_cast<std::size_t>(k_senders * k_each));
  std::set<std::string> ids;
  for (const auto& e : filed) {
    EXPECT_TRUE(ids.insert(e.value("id", "")).second) << "id twice: " << e.dump();
  }
  EXPECT_TRUE(fs::exists(journal_dir() / "journal.1.jsonl")) << "the journal never rotated: the case shows less";

  // The follower sees all of them, each once.
  std::multiset<std::string> seen;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::size_t want = journal_lines().size();
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_file(followed).value_or("");
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= want) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  follower->kill();
  ASSERT_TRUE(follower->wait_with_output(error)) << error;
  text = read_file(followed).value_or("");
  std::istringstream in(text);
  std::size_t filed_seen = 0;
  for (std::string line; std::getline(in, line);) {
    auto e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    if (e.value("event", "") == "filed") {
      ++filed_seen;
      seen.insert(e.value("id", ""));
    }
  }
  EXPECT_EQ(filed_seen, static_cast<std::size_t>(k_senders * k_each));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), ids) << "a line missed or repeated by the follower";
}

// The read receipt: --wait read returns once a listener took the message,
// and says no when the time is up first.
TEST_F(JournalTest, StatusWaitReadReturnsWhenTheMessageIsHandedOutAndTimesOutOtherwise) {
  ASSERT_TRUE(setup("alice"));
  auto first = vell({"send", "alice", "bob", "--json"}, "one");
  const std::string id = json::parse(first.out)["message_id"];
  auto timed_out = vell({"status", id, "--wait", "read", "--timeout", "1"});
  EXPECT_EQ(timed_out.status.code, k_exit_not_found) << timed_out.err;
  EXPECT_NE(timed_out.out.find("pending for"), std::string::npos) << timed_out.out;

  auto waiting = start({"status", id, "--wait", "read", "--json"});
  ASSERT_TRUE(waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string error;
  EXPECT_FALSE(waiting->try_wait(error)) << "it returned before the message was read";
  auto polled = vell({"poll", "alice", "--once"});
  ASSERT_EQ(polled.status.code, k_exit_ok);
  auto done = waiting->wait_with_output(error, k_liveness);
  ASSERT_TRUE(done) << error;
  EXPECT_EQ(done->status.code, k_exit_ok) << done->err;
  auto doc = json::parse(done->out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << done->out;
  EXPECT_EQ(doc["state"], "handed_out");
  EXPECT_EQ(doc["id"], id);

  auto unknown = vell({"status", "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(unknown.status.code, k_exit_not_found);
  EXPECT_TRUE(unknown.err.starts_with("NO_MESSAGE:")) << unknown.err;
}

// A journal is for looking: one that cannot be written fails no send, and
// the send says so once, on standard error and in its document.
TEST_F(JournalTest, AJournalThatCannotBeWrittenFailsNoSend) {
  ASSERT_TRUE(setup("alice"));
  fs::remove(journal_dir() / "journal.jsonl");
  fs::create_directory(journal_dir() / "journal.jsonl"); // a directory where the file goes
  auto sent = vell({"send", "alice", "bob", "--json"}, "still delivered");
  EXPECT_EQ(sent.status.code, k_exit_ok) << sent.err;
  EXPECT_NE(sent.err.find("SENT:alice"), std::string::npos);
  EXPECT_NE(sent.err.find("vell: warning: the journal in"), std::string::npos) << sent.err;
  auto doc = json::parse(sent.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << sent.out;
  ASSERT_EQ(doc["warnings"].size(), 1u) << doc;
  EXPECT_NE(doc["warnings"][0].get<std::string>().find("journal"), std::string::npos);
  EXPECT_EQ(names_in(inbox("alice")).size(), 1u);

  auto off = vell({"send", "alice", "bob"}, "no journal at all", {{"VELL_JOURNAL", "off"}});
  EXPECT_EQ(off.status.code, k_exit_ok);
  EXPECT_EQ(off.err.find("journal"), std::string::npos) << off.err;

  // Reading it: one clear line and exit 3.
  auto log = vell({"log"});
  EXPECT_EQ(log.status.code, 3) << log.err;
  EXPECT_NE(log.err.find("journal"), std::string::npos) << log.err;
}

// Lines that are not JSON (a torn last line, garbage) are skipped, counted
// and said; the rest is read, and the line written after a torn one is
// whole.
TEST_F(JournalTest, WhatCannotBeParsedIsSkippedAndCounted) {
  ASSERT_TRUE(setup("alice"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "one").status.code, k_exit_ok);
  auto text = read_file(journal_dir() / "journal.jsonl").value_or("");
  ASSERT_TRUE(write_file(journal_dir() / "journal.jsonl",
                         "garbage line\n\x01\x02\xff{\n" + text + "{\"t\":\"2026-12-13T10:00:00"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "two").status.code, k_exit_ok);
  auto log = vell({"log", "--event", "filed"});
  EXPECT_EQ(log.status.code, k_exit_ok) << log.err;
  EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 2) << log.out;
  EXPECT_NE(log.err.find("3 journal line(s) could not be read"), std::string::npos) << log.err;
}

// --since reads from the end: only what is new enough, in order.
TEST_F(JournalTest, LogSinceShowsOnlyWhatIsNewEnoughInColumnsOrJson) {
  ASSERT_TRUE(setup("alice"));
  fs::create_directories(journal_dir());
  ASSERT_TRUE(write_file(journal_dir() / "journal.jsonl",
                         R"({"t":"2001-01-01T00:00:00.000000Z","event":"filed","perch":"alice","id":"old"})"
                         "\n"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "new").status.code, k_exit_ok);
  auto recent = vell({"log", "--since", "10m", "--json"});
  ASSERT_EQ(recent.status.code, k_exit_ok) << recent.err;
  EXPECT_EQ(recent.out.find("\"old\""), std::string::npos) << recent.out;
  EXPECT_NE(recent.out.find("\"filed\""), std::string::npos) << recent.out;
  auto all = vell({"log", "--perch", "alice"});
  EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(2001-01-01 \d\d:\d\d:\d\d  filed)"))) << all.out;
  EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(filed +bob → alice +3 B +[0-9a-f]{8} kind=normal)"))) << all.out;
  auto bad = vell({"log", "--since", "yesterday"});
  EXPECT_EQ(bad.status.code, k_exit_usage);
}

// A follower asked for what is new enough reads the rotated files first.
TEST_F(JournalTest, FollowSinceReadsTheRotatedFilesThatAreNewEnough) {
  ASSERT_TRUE(setup("alice"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "one").status.code, k_exit_ok);
  fs::rename(journal_dir() / "journal.jsonl", journal_dir() / "journal.1.jsonl");
  ASSERT_EQ(vell({"send", "alice", "bob"}, "two").status.code, k_exit_ok);
  const fs::path followed = home() / "followed.jsonl";
  std::string error;
  auto follower = vell_test::ChildProcess::spawn(
      options("/bin/sh", {"-c", "exec \"$0\" log --follow --since 10m --json >\"$1\"", VELL_EXE, followed.string()}),
      error);
  ASSERT_TRUE(follower) << error;
  follower->close_stdin();
  auto filed_lines = [&] {
    std::string text = read_file(followed).value_or("");
    std::size_t n = 0;
    for (auto at = text.find("\"filed\""); at != std::string::npos; at = text.find("\"filed\"", at + 1)) {
      ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + k_liveness;
  while (filed_lines() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  follower->kill();
  ASSERT_TRUE(follower->wait_with_output(error)) << error;
  EXPECT_EQ(filed_lines(), 2u) << read_file(followed).value_or("");
}

// inbox takes nothing and shows a hostile body safely.
TEST_F(JournalTest, InboxListsWithoutTakingAndPeeksSafely) {
  ASSERT_TRUE(setup("alice"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "\x1b[2J\x1b]0;owned\x07 clear screen\n").status.code, k_exit_ok);
  ASSERT_EQ(vell({"send", "alice", "carol", "--deferred"}, "later").status.code, k_exit_ok);
  auto before = tree_snapshot(root(), [](const std::string& path) { return path.starts_with("journal"); });
  auto listed = vell({"inbox", "alice", "--peek", "40"});
  ASSERT_EQ(listed.status.code, k_exit_ok) << listed.err;
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << "an escape reached the terminal";
  EXPECT_NE(listed.out.find("\\x1B[2J"), std::string::npos) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(^1  [0-9a-f]{8} bob +normal)"))) << listed.out;
  EXPECT_NE(listed.out.find("carol"), std::string::npos);
  auto doc = json::parse(vell({"inbox", "alice", "--json"}).out, nullptr, false);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1]["kind"], "deferred");
  EXPECT_EQ(doc[0]["bytes"], 28);
  EXPECT_EQ(tree_snapshot(root(), [](const std::string& path) { return path.starts_with("journal"); }), before);
  EXPECT_EQ(vell({"inbox", "nobody"}).status.code, k_exit_not_found);
}

// The archive, when asked for, keeps each handed-out body (the same file,
// 0600) for its days, and history finds it; old days go.
TEST_F(JournalTest, AnArchiveAskedForKeepsHandedOutBodiesForItsDays) {
  ASSERT_TRUE(setup("alice"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "nothing kept of this\n").status.code, k_exit_ok);
  ASSERT_EQ(vell({"poll", "alice", "--once"}).status.code, k_exit_ok);
  EXPECT_FALSE(fs::exists(root() / "archive")) << "kept without being asked";

  auto on = vell({"archive", "on", "--days", "2"});
  ASSERT_EQ(on.status.code, k_exit_ok) << on.err;
  EXPECT_NE(on.err.find("ARCHIVE:on (2 days"), std::string::npos) << on.err;
  fs::create_directories(root() / "archive" / "2001-01-01");
  ASSERT_TRUE(write_file(root() / "archive" / "2001-01-01" / "alice+00000000000000000001.n.bob", "old"));
  ASSERT_EQ(vell({"send", "alice", "bob"}, "first line\nthe build is green\n").status.code, k_exit_ok);
  ASSERT_EQ(vell({"poll", "alice", "--once"}).status.code, k_exit_ok);
  EXPECT_FALSE(fs::exists(root() / "archive" / "2001-01-01")) << "an old day was not pruned";

  auto found = vell({"history", "--grep", "green", "--json"});
  ASSERT_EQ(found.status.code, k_exit_ok) << found.err;
  auto doc = json::parse(found.out, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 1) << found.out;
  EXPECT_EQ(doc[0]["from"], "bob");
  EXPECT_EQ(doc[0]["to"], "alice");
  EXPECT_EQ(doc[0]["lines"], json::array({"the build is green"}));
  struct stat st {};
  ASSERT_EQ(::stat(doc[0]["path"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(vell({"history", "--grep", "nothing kept"}).out.empty());

  ASSERT_EQ(vell({"archive", "off"}).status.code, k_exit_ok);
  ASSERT_EQ(vell({"send", "alice", "bob"}, "after off\n").status.code, k_exit_ok);
  ASSERT_EQ(vell({"poll", "alice", "--once"}).status.code, k_exit_ok);
  EXPECT_TRUE(vell({"history", "--grep", "after off"}).out.empty());
  // The environment wins over what is stored.
  ASSERT_EQ(vell({"send", "alice", "bob"}, "by the environment\n").status.code, k_exit_ok);
  ASSERT_EQ(vell({"poll", "alice", "--once"}, std::nullopt, {{"VELL_ARCHIVE_DAYS", "1"}}).status.code, k_exit_ok);
  EXPECT_FALSE(vell({"history", "--grep", "by the environment"}).out.empty());
}

} // namespace
} // namespace vell_behaviour
