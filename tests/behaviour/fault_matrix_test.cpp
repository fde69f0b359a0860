// The fault matrix: four commands that move, remove or signal, each run once
// clean under strace, then once more for every file-system call that clean
// run made, with that one call failed (EIO), interrupted (EINTR) or killing
// vell (SIGKILL). Whatever fails, no message is lost, no success is claimed
// that did not happen, no live perch is touched and nothing hangs; a killed
// command, run again, gets where the clean one did.
//
// Every run starts from a copy of one state root, with a live listener of
// its own, so runs are independent and go two at a time. One run of the case
// lists every failing injection, one line each.
#include "strace_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace vell_behaviour {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int k_exit_system = 3;
constexpr std::size_t k_workers = 2;
// The failure message lists this many runs and counts the rest; set
// VELL_MATRIX_FULL_REPORT=1 to have every one listed.
const std::size_t k_report_lines = std::getenv("VELL_MATRIX_FULL_REPORT") != nullptr ? SIZE_MAX : 50;

enum class Kind { fix, cleanup, stop, poll };

struct Scenario {
  const char* name;
  Kind kind;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::chrono::milliseconds bound; // a run still going then has hung
  // Live perches the command has no business with: their ready markers stay.
  std::vector<std::string> bystanders;
};

const std::vector<Scenario> k_scenarios = {
    {"doctor --fix", Kind::fix, {"doctor", "--fix"}, std::nullopt, 20s, {"P", "L", "Q"}},
    {"cleanup-session", Kind::cleanup, {"cleanup-session"}, R"({"session_id":"s-end"})", 20s, {"L", "Q"}},
    {"stop L", Kind::stop, {"stop", "L"}, std::nullopt, 20s, {"P", "Q"}},
    // poll --once gives up on an unreadable inbox after a few short retries
    // (bench/ times that); the bound only tells a hang from a slow machine.
    {"poll Q --once", Kind::poll, {"poll", "Q", "--once"}, std::nullopt, 20s, {"P", "L"}},
};

// Every message of the fixture has a body of its own.
const std::vector<std::string> k_orphan_bodies = {"orphan's first", "orphan's second\n"};
const std::string k_live_worker_body = "the live worker's own";
const std::string k_deferred_body = "deferred, kept by L";
const std::vector<std::string> k_queued_bodies = {"queued one", "queued two", "queued three"};

std::vector<std::string> all_bodies() {
  std::vector<std::string> bodies = k_orphan_bodies;
  bodies.push_back(k_live_worker_body);
  bodies.push_back(k_deferred_body);
  bodies.insert(bodies.end(), k_queued_bodies.begin(), k_queued_bodies.end());
  return bodies;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A call as the report shows it: the run's own root as ROOT, and what
// differs from run to run (pids, temporary names) as PID and NAME.
std::string shown(const Syscall& call, const fs::path& root) {
  std::string text = call.brief();
  for (auto at = text.find(root.string()); at != std::string::npos; at = text.find(root.string())) {
    text.replace(at, root.string().size(), "ROOT");
  }
  static const std::regex k_proc_pid("/proc/[0-9]+/");
  static const std::regex k_temporary("(/tmp/|\\.tmp\\.)[0-9]+\\.[0-9a-f.]+");
  static const std::regex k_pipe("pipe:\\[[0-9]+\\]");
  text = std::regex_replace(text, k_proc_pid, "/proc/PID/");
  text = std::regex_replace(text, k_temporary, "$1NAME");
  return std::regex_replace(text, k_pipe, "pipe");
}

std::string first_line(const std::string& text) {
  auto line = text.substr(0, text.find('\n'));
  return line.size() > 120 ? line.substr(0, 117) + "..." : line;
}

// One run's checks: what was violated, in words.
class Problems {
public:
  void check(bool ok, const std::string& problem) {
    if (!ok) {
      m_list.push_back(problem);
    }
  }
  bool empty() const { return m_list.empty(); }
  std::string joined() const {
    std::string text;
    for (const auto& problem : m_list) {
      text += (text.empty() ? "" : "; ") + problem;
    }
    return text;
  }

private:
  std::vector<std::string> m_list;
};

class FaultMatrixTest : public StraceTest {
protected:
  // The template state root, copied fresh for every run:
  //   P     held by this test process, session s-end
  //   P-w1  orphan worker of P (holder pid 4294967295), session s-end, 2 messages
  //   P-w2  live worker of P (holder: this process, start time recorded), session s-other, 1 message
  //   L     session s-other, one deferred message; every run starts a real listener on it
  //   Q     no session, 3 normal messages
  void SetUp() override {
    StraceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(setup("P", {{"VELL_SESSION_ID", "s-end"}}));
    ASSERT_EQ(make_worker(R"({"session_id":"s-end"})"), "P-w1");
    ASSERT_EQ(make_worker(R"({"session_id":"s-other"})"), "P-w2");
    std::string orphan = R"({"vell_id":"P-w1","pid":4294967295,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
                         R"("session_id":"s-end","state":"working","parent":"P"})";
    ASSERT_TRUE(write_file(worker_dir("P", "P-w1") / "info.json", orphan));
    auto live = read_file(worker_dir("P", "P-w2") / "info.json").value_or("");
    ASSERT_TRUE(contains(live, "\"pid\":" + std::to_string(::getpid()) + ",") && contains(live, "\"pid_start\":"))
        << "P-w2 is not held by this process: " << live;
    ASSERT_TRUE(deliver("P-w1", "alice", k_orphan_bodies[0]));
    ASSERT_TRUE(deliver("P-w1", "bob", k_orphan_bodies[1]));
    ASSERT_TRUE(deliver("P-w2", "carol", k_live_worker_body));

    ASSERT_TRUE(setup("L", {{"VELL_SESSION_ID", "s-other"}}));
    auto deferred = vell({"send", "--deferred", "L", "dave"}, k_deferred_body);
    ASSERT_EQ(deferred.status.code, k_exit_ok) << deferred.err;

    ASSERT_TRUE(setup("Q"));
    for (std::size_t i = 0; i < k_queued_bodies.size(); ++i) {
      ASSERT_TRUE(deliver("Q", "q" + std::to_string(i + 1), k_queued_bodies[i]));
    }
  }

  std::string make_worker(const std::string& payload) {
    auto hook = vell({"hook-subagent-start"}, payload, {{"VELL_PARENT_ID", "P"}});
    static const std::regex k_id("VELL_WORKER_ID=(\\S+)");
    std::smatch match;
    return std::regex_search(hook.out, match, k_id) ? std::string(match[1]) : "(none: " + hook.err + ")";
  }

  // One run in `dir`: a fresh copy of the state root, a live listener on L,
  // the scenario (failed at `injection`, or clean and traced when there is
  // none), the checks. Returns what was violated ("" when nothing was).
  // `clean` receives the run itself, `hit` the call the injection hit as the
  // report shows it. Safe to call from several threads at once.
  std::string run_once(const Scenario& scenario, const std::optional<Injection>& injection, const fs::path& dir,
                       TracedRun* clean, std::string* hit) const;

  // The outcome of a clean run, checked in `root` after a run that exited 0
  // (`exact`), or after one that did not and a clean rerun (messages may
  // then be there twice). `printed` is what poll handed out over the runs;
  // `how` starts each problem.
  void check_outcome(const Scenario& scenario, const fs::path& root, const vell_test::Output& output,
                     Listener& listener, const std::vector<Received>& printed, bool exact, const std::string& how,
                     Problems& problems) const;
};

bool ends_within(Listener& listener, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!listener.try_exit()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool has_normal_message(const fs::path& inbox) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (contains(it->path().filename().string(), ".n.")) {
      return true;
    }
  }
  return false;
}

void FaultMatrixTest::check_outcome(const Scenario& scenario, const fs::path& root, const vell_test::Output& output,
                                    Listener& listener, const std::vector<Received>& printed, bool exact,
                                    const std::string& how, Problems& problems) const {
  const auto once = [exact](std::size_t count) { return exact ? count == 1 : count >= 1; };
  const fs::path vellery = root / "vellery";
  switch (scenario.kind) {
  case Kind::cleanup:
    problems.check(contains(output.err, "CLEANED:s-end"), how + "no CLEANED:s-end");
    problems.check(!fs::exists(root / "sessions" / "s-end.json"), how + "sessions/s-end.json is still there");
    [[fallthrough]];
  case Kind::fix: {
    bool swept = !fs::exists(vellery / "P" / "nested" / "P-w1");
    problems.check(swept, how + "P-w1 was not swept");
    auto kept = stored_bodies(root);
    auto moved = bodies_in(vellery / "P" / "inbox");
    for (const auto& body : k_orphan_bodies) {
      // A message lost or not moved at all is reported as such already.
      problems.check(!swept || count_of(kept, body) == 0 || once(count_of(moved, body)),
                     how + "'" + first_line(body) + "' is not in P's inbox" + (exact ? " exactly once" : ""));
    }
    break;
  }
  case Kind::stop:
    problems.check(contains(output.err, "STOPPED:L"), how + "no STOPPED:L");
    problems.check(ends_within(listener, k_liveness), how + "L's listener is still running");
    problems.check(!fs::exists(vellery / "L" / "ready"), how + "L's ready marker is still there");
    problems.check(bodies_in(vellery / "L" / "inbox") == std::vector<std::string>{k_deferred_body},
                   how + "L's deferred message is not kept");
    break;
  case Kind::poll: {
    std::size_t repeated = 0;
    bool in_order = printed.size() == k_queued_bodies.size();
    for (std::size_t i = 0; i < k_queued_bodies.size(); ++i) {
      const auto& body = k_queued_bodies[i];
      auto times = std::count_if(printed.begin(), printed.end(), [&](const Received& r) { return r.body == body; });
      in_order = in_order && printed[i].body == body && printed[i].sender == "q" + std::to_string(i + 1);
      problems.check(times >= 1, how + "'" + body + "' was never handed out");
      problems.check(times <= 2, how + "'" + body + "' was handed out " + std::to_string(times) + " times");
      repeated += times > 1 ? 1 : 0;
    }
    if (exact) {
      problems.check(in_order, how + "the batch was not handed out once, in order");
    } else {
      problems.check(repeated <= 1, how + std::to_string(repeated) + " messages were handed out twice");
    }
    problems.check(bodies_in(vellery / "Q" / "inbox").empty(), how + "Q's inbox is not empty");
    break;
  }
  }
}

std::string FaultMatrixTest::run_once(const Scenario& scenario, const std::optional<Injection>& injection,
                                      const fs::path& dir, TracedRun* clean, std::string* hit) const {
  const fs::path run_root = dir / "state";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !copy_root(root(), run_root)) {
    return "cannot copy the state root to " + run_root.string();
  }

  // The live listener on L, started the way start_poll() does it.
  const fs::path err_file = dir / "listener.err";
  std::string error;
  auto child = vell_test::ChildProcess::spawn(
      options("/bin/sh",
              {"-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err_file.string(), VELL_EXE, "poll", "L"},
              {{"QRD_HOME", run_root.string()}, {"VELL_SESSION_ID", "s-other"}}),
      error);
  if (!child) {
    return "cannot start the listener on L: " + error;
  }
  child->close_stdin();
  Listener listener(std::move(*child), "L", err_file);
  if (auto ready = listener.wait_ready(); !ready) {
    return std::string("the listener on L did not start: ") + ready.message();
  }
  const fs::path live_worker = run_root / "vellery" / "P" / "nested" / "P-w2";
  const auto live_before = tree_snapshot(live_worker);

  const auto command = options(VELL_EXE, scenario.args, {{"QRD_HOME", run_root.string()}});
  TracedRun run = injection ? strace().inject(command, scenario.input, *injection, scenario.bound)
                            : strace().trace(command, scenario.input, scenario.bound);
  if (hit != nullptr && run.hit) {
    *hit = shown(*run.hit, run_root);
  }
  Problems problems;
  std::vector<Received> printed;
  // What holds after any run, whatever it did.
  const auto check_intact = [&](const std::string& when) {
    auto kept = stored_bodies(run_root);
    for (const auto& body : all_bodies()) {
      bool handed_out = std::any_of(printed.begin(), printed.end(), [&](const Received& r) { return r.body == body; });
      problems.check(count_of(kept, body) >= 1 || handed_out, when + "lost '" + first_line(body) + "'");
    }
    problems.check(tree_snapshot(live_worker) == live_before, when + "the live worker P-w2 was touched");
    problems.check(scenario.kind == Kind::stop || !listener.try_exit(), when + "L's listener was ended");
    for (const auto& id : scenario.bystanders) {
      problems.check(fs::exists(run_root / "vellery" / id / "ready"),
                     when + "live perch " + id + " lost its ready marker");
    }
  };

  if (!run.output) {
    problems.check(false, "hung or did not run: " + run.failure);
    check_intact("");
    return problems.joined();
  }
  const auto& out = *run.output;
  printed = parse_one_line_messages(out.out);
  check_intact("");
  if (run.killed()) {
    problems.check(injection && injection->kills(), "died of a signal: " + out.status.describe());
  } else if (out.status.code == k_exit_ok) {
    check_outcome(scenario, run_root, out, listener, printed, true, "exit 0, but ", problems);
  } else {
    problems.check(!injection || injection->error != "EINTR", "an interrupted call was not retried");
    problems.check(scenario.kind == Kind::fix || out.status.code == k_exit_system, "failed, but not with exit 3");
    problems.check(!out.err.empty(), "failed without a word on standard error");
    problems.check(!contains(out.err, "STOPPED:"), "failed, yet claimed STOPPED:");
    problems.check(!contains(out.err, "CLEANED:"), "failed, yet claimed CLEANED:");
  }

  // After a crash the same command, run again, must get where a clean run
  // gets; after any poll that did not finish, the next one makes up for it
  // with at most one message repeated over both. (A poll --once with no
  // normal message left would only wait: the first run handed all out.)
  const bool rerun = scenario.kind == Kind::poll
                         ? !out.status.success() && has_normal_message(run_root / "vellery" / "Q" / "inbox")
                         : run.killed();
  if (rerun) {
    auto again = vell_test::run_to_completion(command, scenario.input, error, scenario.bound);
    if (!again) {
      problems.check(false, "the rerun " + error);
    } else {
      problems.check(again->status.success(),
                     "the rerun failed with " + again->status.describe() + ": " + first_line(again->err));
      auto more = parse_one_line_messages(again->out);
      printed.insert(printed.end(), more.begin(), more.end());
      check_intact("after the rerun, ");
      check_outcome(scenario, run_root, *again, listener, printed, false, "after a clean rerun, ", problems);
    }
  } else if (scenario.kind == Kind::poll && !out.status.success()) {
    check_outcome(scenario, run_root, out, listener, printed, false, "", problems);
  }

  if (clean != nullptr) {
    *clean = std::move(run);
  }
  fs::remove_all(run_root, ec);
  return problems.joined();
}

TEST_F(FaultMatrixTest, EveryFailedCallKeepsMessagesTellsTheTruthAndEnds) {
  struct Job {
    Injection injection;
    std::string call; // the call of the clean run it fails, as the report shows it
    std::string result;
    std::string hit;
  };
  std::vector<std::string> failures;
  std::size_t runs = 0;
  for (const auto& scenario : k_scenarios) {
    const auto started = Clock::now();
    const fs::path clean_dir = home() / "runs" / (std::to_string(runs++) + "-clean");
    TracedRun clean;
    if (auto problems = run_once(scenario, std::nullopt, clean_dir, &clean, nullptr); !problems.empty()) {
      failures.push_back(std::string(scenario.name) + ", clean run: " + problems);
      continue;
    }

    // Every file-system call of the clean run, failed in every way, each in
    // a run of its own. Writes to standard error are left alone: failing
    // the error line itself proves nothing.
    std::vector<Job> jobs;
    std::map<std::string, int> seen;
    for (const auto& call : clean.calls) {
      int occurrence = ++seen[call.name];
      if (!is_file_system_call(call.name) || writes_to_stderr(call)) {
        continue;
      }
      // strace fails a call by not making it, so a close it fails leaves the
      // descriptor open, which a real close never does. vell unlocks a lock
      // before closing it, so even then no lock outlives its use.
      const std::vector<std::string> errors = {"EIO", "EINTR", "KILL"};
      for (const auto& error : errors) {
        jobs.push_back({{call.name, occurrence, false, error}, shown(call, clean_dir / "state"), "", ""});
      }
    }
    const std::size_t first = runs;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t j = next++; j < jobs.size(); j = next++) {
        jobs[j].result =
            run_once(scenario, jobs[j].injection, home() / "runs" / std::to_string(first + j), nullptr, &jobs[j].hit);
      }
    };
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < k_workers; ++w) {
      workers.emplace_back(work);
    }
    for (auto& worker : workers) {
      worker.join();
    }
    runs += jobs.size();

    std::size_t failed = 0;
    for (const auto& job : jobs) {
      if (job.result.empty()) {
        continue;
      }
      ++failed;
      std::string where = job.call;
      if (job.hit.empty()) {
        where += ", never reached";
      } else if (job.hit != job.call) {
        where += ", hit " + job.hit;
      }
      failures.push_back(std::string(scenario.name) + ", " + job.injection.describe() + " [" + where +
                         "]: " + job.result);
    }
    std::chrono::duration<double> seconds = Clock::now() - started;
    std::ostringstream figures;
    figures << jobs.size() + 1 << " runs, " << failed << " failing, " << seconds.count() << " s";
    std::cout << "[ matrix   ] " << scenario.name << ": " << figures.str() << std::endl;
    RecordProperty(scenario.name, figures.str());
  }

  std::string report;
  for (std::size_t i = 0; i < failures.size() && i < k_report_lines; ++i) {
    report += "  " + failures[i] + "\n";
  }
  if (failures.size() > k_report_lines) {
    report += "  ... and " + std::to_string(failures.size() - k_report_lines) + " more\n";
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs failed:\n" << report;
}

} // namespace
} // namespace vell_behaviour
