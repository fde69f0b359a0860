// vell top: its plain snapshot (--once), and its full screen in a real
// terminal made by tmux, read back with capture-pane while other vell
// processes send.
#include "behaviour_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vell_behaviour {
namespace {

const std::string k_worker_payload =
    R"({"session_id":"s1","cwd":".","hook_event_name":"SubagentStart","agent_id":"a"})";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The first byte of `text` that a terminal would act on (a control
// character other than the newline), or npos.
std::size_t first_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) {
      return i;
    }
  }
  return std::string::npos;
}

// The program `name` on PATH, or empty.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

class TopTest : public VellTest {
protected:
  void TearDown() override {
    if (!m_socket.empty()) {
      tmux({"kill-server"});
    }
    VellTest::TearDown();
  }

  // Runs tmux on this case's own server; its output, or nullopt (and a failure).
  std::optional<std::string> tmux(std::vector<std::string> args) {
    std::vector<std::string> all = {"-L", m_socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    std::string error;
    auto result = vell_test::run_to_completion(options(m_tmux, all), std::nullopt, error, k_liveness);
    if (!result) {
      ADD_FAILURE() << "tmux " << args.front() << ": " << error;
      return std::nullopt;
    }
    if (!result->status.success() && args.front() != "kill-server") {
      ADD_FAILURE() << "tmux " << args.front() << " " << result->status.describe() << ": " << result->err;
      return std::nullopt;
    }
    return result->out;
  }

  // Starts `script` (sh; "$0" is vell) in a detached tmux session of
  // cols x rows. False (with GTEST_SKIP by the caller) when there is no tmux.
  bool start_terminal(const std::string& script, int cols, int rows, const Env& env = {}) {
    m_tmux = on_path("tmux");
    if (m_tmux.empty()) {
      return false;
    }
    static std::atomic<int> count{0};
    m_socket = "vell-top-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    std::vector<std::string> args = {"new-session", "-d", "-s", "top", "-c", home().string()};
    args.insert(args.end(), {"-x", std::to_string(cols), "-y", std::to_string(rows)});
    for (const auto& [name, value] : env) {
      args.push_back("-e");
      args.push_back(name + "=" + value);
    }
    args.push_back("exec /bin/sh -c '" + script + "' '" + std::string(VELL_EXE) + "'");
    tmux(args);
    return true;
  }

  std::string screen(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "top"};
    if (escapes) {
      args.push_back("-e");
    }
    return tmux(args).value_or("");
  }

  // Reads the screen until `done` holds for it; the deadline is a bound on
  // liveness, not a measure of speed.
  testing::AssertionResult wait_for_screen(const std::string& what,
                                           const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + k_liveness;
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = screen();
      if (done(shown)) {
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return testing::AssertionFailure() << "the screen never showed " << what << "; it shows:\n" << shown;
  }

  testing::AssertionResult wait_for_text(const std::string& text) {
    return wait_for_screen("'" + text + "'", [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  // The pid of the process the pane's shell runs (vell top).
  int top_pid() {
    auto pane = tmux({"display-message", "-p", "-t", "top", "#{pane_pid}"});
    if (!pane) {
      return -1;
    }
    int shell = std::stoi(*pane);
    auto children = read_file("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    int pid = -1;
    if (children) {
      std::istringstream(*children) >> pid;
    }
    return pid;
  }

  std::string m_tmux;
  std::string m_socket;
};

// The snapshot counts what there is, shows workers under their parent, and
// reads only: the store is the same after it, byte for byte.
TEST_F(TopTest, OnceCountsPerchesShowsWorkersUnderTheirParentAndChangesNothing) {
  ASSERT_TRUE(setup("alice"));
  ASSERT_TRUE(setup("bob"));
  ASSERT_TRUE(setup("carol"));
  auto hook = vell({"hook-subagent-start"}, k_worker_payload, {{"VELL_PARENT_ID", "alice"}});
  ASSERT_EQ(hook.status.code, k_exit_ok) << hook.err;
  ASSERT_EQ(vell({"stop", "carol"}).status.code, k_exit_ok);
  ASSERT_TRUE(deliver("alice", "bob", "one"));
  ASSERT_TRUE(deliver("alice", "bob", "two"));
  ASSERT_TRUE(deliver("carol", "bob", "three"));

  const std::string before = tree_snapshot(root());
  auto top = vell({"top", "--once"});
  EXPECT_EQ(top.status.code, k_exit_ok) << top.err;
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(tree_snapshot(root()), before) << "top changed the store";
  EXPECT_EQ(first_control(top.out), std::string::npos) << top.out;

  EXPECT_NE(top.out.find("perches: 3 active, 1 offline, 0 broken · pending: 3 · filed: 3 in 1 min, 3 in 1 h"),
            std::string::npos)
      << top.out;
  auto lines = lines_of(top.out);
  auto row = [&](const std::string& start) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  auto alice = row("  alice ");
  ASSERT_NE(alice, lines.end()) << top.out;
  EXPECT_TRUE(std::regex_search(*alice, std::regex("^  alice +active +no +2 +[0-9]+ s "))) << *alice;
  ASSERT_NE(alice + 1, lines.end());
  EXPECT_EQ((alice + 1)->rfind("    alice-w1 ", 0), 0u) << "the worker right under its parent, indented: " << top.out;
  EXPECT_EQ(row("  carol "), lines.end()) << "offline perches only with --all";
  EXPECT_NE(top.out.find("filed             bob → alice"), std::string::npos) << top.out;

  auto all = vell({"top", "--once", "--all"});
  EXPECT_EQ(all.status.code, k_exit_ok) << all.err;
  EXPECT_TRUE(std::regex_search(all.out, std::regex("\n  carol +offline +no +1 "))) << all.out;
}

// Texts from the store and the journal reach the screen only made safe:
// escape sequences, other control characters and bytes that are not UTF-8
// in a record, a journal line and an undeliverable message's description.
// Lines that are no JSON are skipped and counted; the rest is shown.
TEST_F(TopTest, OnceMakesHostileTextsSafeAndSkipsGarbageInTheJournal) {
  ASSERT_TRUE(setup("alice"));
  ASSERT_TRUE(deliver("alice", "bob", "hello"));
  const std::string esc = "\\u001b";
  auto record = read_file(perch_dir("alice") / "info.json");
  ASSERT_TRUE(record);
  std::string hostile_record = std::regex_replace(*record, std::regex("\"session_id\":\"[^\"]*\""),
                                                  "\"session_id\":\"" + esc + "[2J" + esc + "[31mred\"");
  ASSERT_NE(hostile_record, *record);
  ASSERT_TRUE(write_file(perch_dir("alice") / "info.json", hostile_record));
  std::string journal = read_file(root() / "journal" / "journal.jsonl").value_or("");
  journal += "this is no JSON\n{\"t\":\n";
  journal += R"({"t":"2026-01-01T00:00:00.000000Z","event":"filed)" + esc + R"([2J","perch":"alice","from":")" + esc +
             R"(]0;pwned\u0007","to":"alice\r","id":"00000000000000000000000000000001","kind":"normal"})" + "\n";
  ASSERT_TRUE(write_file(root() / "journal" / "journal.jsonl", journal));
  fs::create_directories(root() / "undeliverable");
  ASSERT_TRUE(write_file(root() / "undeliverable" / "abc", "body"));
  ASSERT_TRUE(write_file(root() / "undeliverable" / "abc.json",
                         R"({"to":"carol)" + esc + R"([1A","reason":"gone\n\u009b2J"})"));

  auto top = vell({"top", "--once", "--all"});
  EXPECT_EQ(top.status.code, k_exit_ok) << top.err;
  EXPECT_EQ(first_control(top.out), std::string::npos) << top.out;
  EXPECT_EQ(top.out.find("\xc2\x9b"), std::string::npos) << "C1 controls are escaped too";
  EXPECT_NE(top.out.find("\\x1B[2J\\x1B[31mred"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("filed\\x1B[2J"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("\\x1B]0;pwned\\x07 → alice\\x0D"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("undeliverable message abc for carol\\x1B[1A: gone\\x0A\\x9B2J"), std::string::npos)
      << top.out;
  EXPECT_NE(top.out.find("journal: 2 line(s) could not be read and were skipped"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("filed             bob → alice"), std::string::npos) << "good lines still shown: " << top.out;
}

// What cannot be read is said, in the snapshot and in one line on standard
// error, with exit 3; a state root that is not there is nothing to show, and
// top does not make it.
TEST_F(TopTest, OnceSaysWhatItCannotReadAndNeverMakesTheStateRoot) {
  auto none = vell({"top", "--once"});
  EXPECT_EQ(none.status.code, k_exit_ok) << none.err;
  EXPECT_NE(none.out.find("no state root at " + root().string()), std::string::npos) << none.out;
  EXPECT_FALSE(fs::exists(root())) << "top made the state root";

  fs::create_directories(root());
  fs::permissions(root(), fs::perms::owner_all);
  ASSERT_TRUE(write_file(root() / "vellery", "not a directory"));
  auto broken = vell({"top", "--once"});
  EXPECT_EQ(broken.status.code, 3);
  EXPECT_EQ(lines_of(broken.err).size(), 1u) << broken.err;
  EXPECT_EQ(broken.err.rfind("vell top: cannot list '" + (root() / "vellery").string() + "': Not a directory", 0), 0u)
      << broken.err;
  EXPECT_NE(broken.out.find("error: cannot list"), std::string::npos) << broken.out;

  auto bad = vell({"top", "--once", "--stale", "soon"});
  EXPECT_EQ(bad.status.code, k_exit_usage);
  EXPECT_NE(bad.err.find("--stale 'soon' is no duration"), std::string::npos) << bad.err;
}

// The full screen in an 80x24 terminal: a message sent by another process
// shows in the counts, in the flow and, once older than --stale with nobody
// listening, in what needs attention; a resize redraws at the new size; q
// puts the terminal back as the shell had it.
TEST_F(TopTest, TheScreenFollowsSendsAndResizesAndQRestoresTheTerminal) {
  ASSERT_TRUE(setup("alice"));
  if (!start_terminal("\"$0\" top --stale 1s; echo TOP-ENDED rc=$?; sleep 600", 80, 24,
                      {{"QRD_HOME", root().string()}})) {
    GTEST_SKIP() << "no tmux on PATH";
  }
  ASSERT_TRUE(wait_for_text("NEEDS ATTENTION (0)"));
  ASSERT_TRUE(deliver("alice", "bob", "\x1b[2J\x1b[31mevil\xff\xfe line\nsecond line\n"));
  EXPECT_TRUE(wait_for_text("pending: 1"));
  EXPECT_TRUE(wait_for_screen("the filing in the flow", [](const std::string& s) {
    return std::regex_search(s, std::regex("filed +bob → alice"));
  }));
  EXPECT_TRUE(wait_for_text("alice: 1 message waiting"));
  for (const auto& line : lines_of(screen())) {
    EXPECT_LE(line.size(), 80u * 3) << line; // at most 80 characters, each up to 3 bytes here
  }

  // Enter opens the selected perch, b its message: shown, never obeyed.
  tmux({"send-keys", "-t", "top", "Enter"});
  EXPECT_TRUE(wait_for_text("PERCH alice: 1 pending"));
  tmux({"send-keys", "-t", "top", "b"});
  EXPECT_TRUE(wait_for_text("\\x1B[2J\\x1B[31mevil\xef\xbf\xbd\xef\xbf\xbd line"));
  EXPECT_TRUE(wait_for_text("second line"));
  tmux({"send-keys", "-t", "top", "Escape"});
  EXPECT_TRUE(wait_for_text("PERCH alice: 1 pending"));
  tmux({"send-keys", "-t", "top", "Escape"});
  EXPECT_TRUE(wait_for_text("NEEDS ATTENTION"));

  tmux({"resize-window", "-t", "top", "-x", "120", "-y", "40"});
  EXPECT_TRUE(wait_for_screen("40 lines ending in the keys", [](const std::string& s) {
    auto lines = lines_of(s);
    return lines.size() == 40 && lines.back().find("q quit") == 0;
  }));

  tmux({"send-keys", "-t", "top", "q"});
  EXPECT_TRUE(wait_for_text("TOP-ENDED rc=0"));
  EXPECT_EQ(screen().find("NEEDS ATTENTION"), std::string::npos) << "the screen still shows top:\n" << screen();
}

// SIGTERM ends it as q does, the terminal put back; so does a crash, as
// far as its handler can, before it dies of the same signal. NO_COLOR
// leaves the colours out, which it otherwise uses.
TEST_F(TopTest, SigtermAndACrashRestoreTheTerminalAndNoColorLeavesColoursOut) {
  ASSERT_TRUE(setup("alice"));
  if (!start_terminal("\"$0\" top; echo TOP-ENDED rc=$?; sleep 600", 80, 24,
                      {{"QRD_HOME", root().string()}, {"NO_COLOR", "1"}})) {
    GTEST_SKIP() << "no tmux on PATH";
  }
  ASSERT_TRUE(wait_for_text("NEEDS ATTENTION"));
  const std::regex colour("\x1b\\[([0-9]+;)*(3[0-7]|9[0-7])[;m]");
  EXPECT_FALSE(std::regex_search(screen(true), colour)) << screen(true);
  int pid = top_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for_text("TOP-ENDED rc=0"));
  EXPECT_EQ(screen().find("NEEDS ATTENTION"), std::string::npos) << screen();

  tmux({"kill-server"});
  ASSERT_TRUE(start_terminal("ulimit -c 0; \"$0\" top; echo TOP-ENDED rc=$?; sleep 600", 80, 24,
                             {{"QRD_HOME", root().string()}}));
  ASSERT_TRUE(wait_for_text("NEEDS ATTENTION"));
  EXPECT_TRUE(std::regex_search(screen(true), colour)) << "colours are used without NO_COLOR:\n" << screen(true);
  pid = top_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  EXPECT_TRUE(wait_for_text("TOP-ENDED rc=139"));
  EXPECT_EQ(screen().find("NEEDS ATTENTION"), std::string::npos) << screen();
}

} // namespace
} // namespace vell_behaviour
