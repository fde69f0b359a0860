// A system call that fails once (an I/O error, an interrupted call) is never
// read as "missing", "empty", "not held" or "dead": vell keeps every message,
// claims no success it did not have, and says what failed. Each case fails
// one chosen call, found by the path it touches in a clean run.
#include "strace_support.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace vell_behaviour {
namespace {

constexpr int k_exit_system = 3;
constexpr const char* k_io_error = "Input/output error";
const std::string k_end_payload = R"({"session_id":"s-end"})";

// One vell command as a case runs it.
struct Command {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> input;
  Env env;
};

// The call to fail: the first of `syscalls` that a clean run makes on a path
// holding `fragment` (alternatives, since `open` may be `openat` and `rename`
// `renameat2` on another day).
struct Target {
  std::vector<std::string> syscalls;
  std::string fragment;
};

// True when one line of `err` names `path` and the injected cause.
bool names_path_and_cause(const std::string& err, const std::string& path) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(path) != std::string::npos && line.find(k_io_error) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string indented(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    out += "\n      " + line;
  }
  return out;
}

// The problems of one run, reported as one failure naming the failed call,
// how vell ended and what it said.
class RunReport {
public:
  RunReport(std::string what, const TracedRun& run) : m_what(std::move(what)), m_run(run) {}

  // Records `problem` unless `ok`.
  void check(bool ok, const std::string& problem) {
    if (!ok) {
      m_problems.push_back(problem);
    }
  }

  testing::AssertionResult verdict() const {
    if (m_problems.empty()) {
      return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure() << m_what << ": " << m_run.describe();
    for (const auto& problem : m_problems) {
      failure << "\n  - " << problem;
    }
    if (m_run.output) {
      failure << "\n    stderr:" << indented(m_run.output->err);
    }
    return failure;
  }

private:
  std::string m_what;
  const TracedRun& m_run;
  std::vector<std::string> m_problems;
};

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string record_json(const std::string& id, std::uint64_t pid, std::optional<std::uint64_t> pid_start,
                        const std::string& session, const std::string& parent) {
  std::string json = R"({"vell_id":")" + id + R"(","pid":)" + std::to_string(pid) +
                     R"(,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":")" + session +
                     R"(","state":"working","parent":")" + parent + "\"";
  if (pid_start) {
    json += R"(,"pid_start":)" + std::to_string(*pid_start);
  }
  return json + "}";
}

// One call to fail, and the path it was found by.
struct Point {
  Injection injection;
  std::string fragment;
  std::string describe() const { return injection.describe() + " on " + fragment; }
};

class FaultTest : public StraceTest {
protected:
  // A clean run of `command` (from the saved state unless `restore` is off),
  // which must succeed: its trace is where the cases find their calls.
  TracedRun clean_run(const Command& command, bool restore = true) {
    if (restore) {
      restore_root();
    }
    auto clean = trace_vell(command.args, command.input, command.env);
    EXPECT_TRUE(clean.output && clean.output->status.success())
        << command.name << " fails without a fault: " << clean.describe()
        << (clean.output ? "; stderr: " + clean.output->err : "");
    return clean;
  }

  // The calls of each target in `clean` (only the `nth` of each when `nth`
  // is set), each to be failed with `error`. A target the clean run never
  // reaches fails the case: it would otherwise pass by testing nothing.
  std::vector<Point> points(const TracedRun& clean, const std::vector<Target>& targets, const std::string& what,
                            int nth = 0, const std::string& error = "EIO") {
    std::vector<Point> found;
    for (const auto& target : targets) {
      bool any = false;
      for (const auto& name : target.syscalls) {
        std::vector<int> numbers;
        if (nth == 0) {
          numbers = occurrences_of(clean.calls, name, target.fragment);
        } else if (auto number = occurrence_of(clean.calls, name, target.fragment, nth)) {
          numbers = {*number};
        }
        if (numbers.empty()) {
          continue;
        }
        for (int number : numbers) {
          found.push_back({{name, number, false, error}, target.fragment});
        }
        any = true;
        break;
      }
      EXPECT_TRUE(any) << "a clean " << what << " makes no " << testing::PrintToString(target.syscalls)
                       << " call on a path holding '" << target.fragment << "'"
                       << (nth > 0 ? " (" + std::to_string(nth) + " wanted)" : "");
    }
    return found;
  }

  std::vector<Point> points(const Command& command, const std::vector<Target>& targets, int nth = 0) {
    return points(clean_run(command), targets, command.name, nth);
  }

  // `command` with `point`'s call failed, from the saved state unless
  // `restore` is off. An injection that lands on another path is a fault of
  // the case, not of vell, and fails the case as such.
  TracedRun inject_fresh(const Point& point, const Command& command, std::chrono::milliseconds limit = k_liveness,
                         bool restore = true) {
    if (restore) {
      restore_root();
    }
    auto run = inject_vell(point.injection, command.args, command.input, command.env, limit);
    if (run.hit && !point.fragment.empty()) {
      EXPECT_TRUE(run.hit->touches(point.fragment))
          << point.describe() << ": the injection hit " << run.hit->brief() << " instead";
    }
    return run;
  }
};

// ---------------------------------------------------------------------------
// Sweeping an orphan worker: doctor --fix and cleanup-session.

class SweepFaultTest : public FaultTest {
protected:
  // Session s-end: perch P held by this test process, and worker P-w1 whose
  // holder can be no process (4294967295 is -1 as a pid), with two messages.
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(setup("P", {{"VELL_SESSION_ID", "s-end"}}));
    auto hook = vell({"hook-subagent-start"}, k_end_payload, {{"VELL_PARENT_ID", "P"}});
    ASSERT_TRUE(contains(hook.out, "VELL_WORKER_ID=P-w1")) << hook.out << hook.err;
    ASSERT_TRUE(write_file(worker_dir("P", "P-w1") / "info.json",
                           record_json("P-w1", 4294967295u, std::nullopt, "s-end", "P")));
    ASSERT_TRUE(deliver("P-w1", "alice", m_bodies[0]));
    ASSERT_TRUE(deliver("P-w1", "bob", m_bodies[1]));
    save_root();
  }

  // After a sweep with one failed call: both messages kept, none sent aside
  // (the parent is there), exit 0 only with the worker swept into P, and
  // otherwise exit 3 naming what failed.
  testing::AssertionResult check_sweep(const Command& command, const Point& point, const TracedRun& run,
                                       const std::string& named) {
    RunReport report(command.name + ", " + point.describe(), run);
    if (!run.output) {
      report.check(false, "did not end");
      return report.verdict();
    }
    const auto& out = *run.output;
    auto kept = stored_bodies(root());
    for (const auto& body : m_bodies) {
      report.check(count_of(kept, body) >= 1, "lost '" + body + "'");
    }
    report.check(names_in(root() / "orphaned").empty(), "messages were kept aside although the parent exists");
    bool cleanup = command.name == "cleanup-session";
    if (out.status.code == k_exit_ok) {
      report.check(!fs::exists(worker_dir("P", "P-w1")), "exit 0, but the orphan is still there");
      auto moved = bodies_in(inbox("P"));
      for (const auto& body : m_bodies) {
        report.check(count_of(kept, body) == 0 || count_of(moved, body) == 1,
                     "exit 0, but '" + body + "' is not in P's inbox once");
      }
      report.check(!cleanup || contains(out.err, "CLEANED:s-end"), "exit 0 without CLEANED:s-end");
    } else {
      report.check(out.status.code == k_exit_system, "a failure that is not exit 3");
      report.check(names_path_and_cause(out.err, named), "no line names '" + named + "' and the cause");
      report.check(!cleanup || !contains(out.err, "CLEANED:"), "a failed cleanup claimed CLEANED:");
    }
    return report.verdict();
  }

  // Fails each call of each target, in each sweeping command, once.
  void sweep_with_each_failure(const std::vector<Command>& commands, const std::vector<Target>& targets,
                               const std::string& named) {
    for (const auto& command : commands) {
      for (const auto& point : points(command, targets)) {
        EXPECT_TRUE(check_sweep(command, point, inject_fresh(point, command), named));
      }
    }
  }

  const std::vector<std::string> m_bodies = {"first for the orphan", "second for the orphan\n"};
  const Command m_fix{"doctor --fix", {"doctor", "--fix"}, std::nullopt, {}};
  const Command m_cleanup{"cleanup-session", {"cleanup-session"}, k_end_payload, {}};
};

TEST_F(SweepFaultTest, WorkerInboxThatCannotBeListedKeepsItsMessages) {
  const std::string inbox_dir = "/P-w1/inbox>";
  sweep_with_each_failure(
      {m_fix, m_cleanup},
      {{{"openat", "open"}, inbox_dir}, {{"newfstatat", "fstat", "statx"}, inbox_dir}, {{"getdents64"}, inbox_dir}},
      "P-w1");
}

TEST_F(SweepFaultTest, ParentThatCannotBeLookedAtSendsNothingAside) {
  sweep_with_each_failure({m_fix, m_cleanup}, {{{"newfstatat", "lstat", "statx"}, "/vellery/P>"}}, "vellery/P");
}

TEST_F(SweepFaultTest, WorkerRecordThatCannotBeReadIsNoOtherSession) {
  sweep_with_each_failure({m_cleanup}, {{{"openat", "open"}, "/P-w1/info.json>"}, {{"read"}, "/P-w1/info.json>"}},
                          "P-w1");
}

// ---------------------------------------------------------------------------
// A live worker is never swept.

// A process that lives as long as the case: the holder of a live worker.
class Holder {
public:
  Holder() {
    vell_test::SpawnOptions opts;
    opts.program = "/bin/sleep";
    opts.args = {"600"};
    std::string error;
    if (auto child = vell_test::ChildProcess::spawn(opts, error)) {
      m_child.emplace(std::move(*child));
      m_start = process_start_time(m_child->pid());
    } else {
      ADD_FAILURE() << "cannot start a holder process: " << error;
    }
  }
  std::uint64_t pid() const { return m_child ? static_cast<std::uint64_t>(m_child->pid()) : 0; }
  std::optional<std::uint64_t> start_time() const { return m_start; }

private:
  std::optional<vell_test::ChildProcess> m_child; // killed and reaped when the case ends
  std::optional<std::uint64_t> m_start;
};

class LiveWorkerFaultTest : public FaultTest {
protected:
  // P held by this test process; its worker P-w1 held by a live process of
  // its own (so that only P-w1's liveness reads /proc/PID/stat of it), with
  // one message.
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(m_holder.start_time().has_value());
    ASSERT_TRUE(setup("P"));
    auto hook = vell({"hook-subagent-start"}, R"({"session_id":"s1"})", {{"VELL_PARENT_ID", "P"}});
    ASSERT_TRUE(contains(hook.out, "VELL_WORKER_ID=P-w1")) << hook.out << hook.err;
    ASSERT_TRUE(write_file(worker_dir("P", "P-w1") / "info.json",
                           record_json("P-w1", m_holder.pid(), m_holder.start_time(), "s1", "P")));
    ASSERT_TRUE(deliver("P-w1", "alice", "for the live worker"));
    save_root();
  }

  Holder m_holder;
};

TEST_F(LiveWorkerFaultTest, LivenessThatCannotBeReadLeavesTheWorkerAlone) {
  const Command fix{"doctor --fix", {"doctor", "--fix"}, std::nullopt, {}};
  const std::string stat = "/proc/" + std::to_string(m_holder.pid()) + "/stat>";
  const std::vector<Target> targets = {{{"openat", "open"}, "/P-w1/info.json>"},
                                       {{"read"}, "/P-w1/info.json>"},
                                       {{"openat", "open"}, stat},
                                       {{"read"}, stat}};
  for (const auto& point : points(fix, targets)) {
    restore_root();
    auto before = tree_snapshot(worker_dir("P", "P-w1"));
    auto run = inject_fresh(point, fix, k_liveness, false);
    RunReport report(fix.name + ", " + point.describe(), run);
    report.check(run.output.has_value(), "did not end");
    report.check(tree_snapshot(worker_dir("P", "P-w1")) == before, "the live worker was touched");
    report.check(names_in(root() / "orphaned").empty(), "messages were kept aside");
    EXPECT_TRUE(report.verdict());
  }
}

// No fault at all: a worker in the flat layout of older versions whose
// parent perch is gone, held by a live process. Nothing is injected, so this
// runs in every build.
using ParentlessWorkerTest = VellTest;

TEST_F(ParentlessWorkerTest, LiveWorkerWhoseParentIsGoneIsReportedNeverSwept) {
  Holder holder;
  ASSERT_TRUE(holder.start_time().has_value());
  ASSERT_TRUE(setup("G-w1"));
  ASSERT_TRUE(
      write_file(perch_dir("G-w1") / "info.json", record_json("G-w1", holder.pid(), holder.start_time(), "s1", "G")));
  ASSERT_TRUE(deliver("G-w1", "alice", "for the worker without a parent"));
  auto before = tree_snapshot(perch_dir("G-w1"));

  auto check = vell({"doctor"});
  EXPECT_TRUE(contains(check.err, "G-w1")) << "the worker without a parent was not reported:\n" << check.err;
  auto fix = vell({"doctor", "--fix"});
  EXPECT_EQ(tree_snapshot(perch_dir("G-w1")), before) << "doctor --fix touched a live worker:\n" << fix.err;
  EXPECT_TRUE(names_in(root() / "orphaned").empty()) << fix.err;
}

// ---------------------------------------------------------------------------
// stop: a listener state that cannot be probed is not "nothing running".

// True when the listener has ended within `limit`.
bool ends_within(Listener& listener, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!listener.try_exit()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StopFaultTest : public FaultTest {
protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(setup("L"));
    save_root();
  }
};

TEST_F(StopFaultTest, ListenerStateThatCannotBeProbedIsNoStop) {
  struct Case {
    Target target;
    std::string named; // what the error line must name
  };
  const std::vector<Case> cases = {
      {{{"openat", "open"}, "/L/.listener.lock>"}, ".listener.lock"},
      {{{"flock"}, "/L/.listener.lock>"}, ".listener.lock"},
      {{{"newfstatat", "lstat", "statx"}, "<" + root().string() + ">"}, root().string()},
      {{{"newfstatat", "lstat", "statx"}, "/vellery/L>"}, "vellery/L"},
  };
  const Command stop{"stop L", {"stop", "L"}, std::nullopt, {}};
  restore_root();
  auto traced_listener = start_ready_poll("L");
  ASSERT_NE(traced_listener, nullptr);
  auto clean = clean_run(stop, false);
  traced_listener.reset();
  for (const auto& c : cases) {
    for (const auto& point : points(clean, {c.target}, stop.name, 1)) {
      restore_root();
      auto listener = start_ready_poll("L");
      ASSERT_NE(listener, nullptr);
      auto run = inject_fresh(point, stop, k_liveness, false);
      RunReport report(stop.name + ", " + point.describe(), run);
      if (!run.output) {
        report.check(false, "did not end");
      } else if (run.output->status.code == k_exit_ok) {
        report.check(contains(run.output->err, "STOPPED:L"), "exit 0 without STOPPED:L");
        report.check(ends_within(*listener, k_liveness), "exit 0, but the listener is still running");
        report.check(!fs::exists(perch_dir("L") / "ready"), "exit 0, but the ready marker is still there");
      } else {
        report.check(run.output->status.code == k_exit_system, "a failure that is not exit 3");
        report.check(!contains(run.output->err, "STOPPED:"), "a failed stop claimed STOPPED:");
        report.check(names_path_and_cause(run.output->err, c.named), "no line names '" + c.named + "' and the cause");
      }
      EXPECT_TRUE(report.verdict());
    }
  }

  // A perch that was never set up is still a plain success.
  auto nosuch = vell({"stop", "nosuch"});
  EXPECT_EQ(nosuch.status.code, k_exit_ok) << nosuch.err;
  EXPECT_TRUE(contains(nosuch.err, "STOPPED:nosuch")) << nosuch.err;
}

// ---------------------------------------------------------------------------
// poll: a scan that failed is not an empty inbox, and bookkeeping after a
// hand-out costs at most one repeat.

// A few short retries under strace end well within it; a listener that went
// to sleep on a scan it never made does not. How soon poll gives up is timed
// in bench/, never here.
constexpr std::chrono::milliseconds k_poll_bound = k_liveness;

class PollFaultTest : public FaultTest {
protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(setup("Q"));
    for (std::size_t i = 0; i < m_bodies.size(); ++i) {
      ASSERT_TRUE(deliver("Q", "s" + std::to_string(i + 1), m_bodies[i]));
    }
    save_root();
  }

  std::string whole_batch() const {
    std::string text;
    for (std::size_t i = 0; i < m_bodies.size(); ++i) {
      text += handed_out(m_bodies[i], "s" + std::to_string(i + 1));
    }
    return text;
  }

  const std::vector<std::string> m_bodies = {"queued one", "queued two", "queued three"};
  const Command m_poll{"poll Q --once", {"poll", "Q", "--once"}, std::nullopt, {}};
};

TEST_F(PollFaultTest, OneFailedScanIsRetriedAndTheBatchHandedOut) {
  const std::string inbox_dir = "/Q/inbox>";
  auto clean = clean_run(m_poll);
  auto failed = points(clean, {{{"openat", "open"}, inbox_dir}, {{"getdents64"}, inbox_dir}}, m_poll.name, 1);
  // And the read that finds the end of the listing.
  auto end = points(clean, {{{"getdents64"}, inbox_dir}}, m_poll.name, 2);
  failed.insert(failed.end(), end.begin(), end.end());
  for (const auto& point : failed) {
    auto run = inject_fresh(point, m_poll, k_poll_bound);
    RunReport report(m_poll.name + ", " + point.describe(), run);
    report.check(run.output.has_value(), "did not end: it went to sleep on a scan it never made");
    if (run.output) {
      report.check(run.output->status.code == k_exit_ok, "a retried scan did not end in exit 0");
      report.check(run.output->out == whole_batch(), "the batch was not handed out whole:\n" + run.output->out);
      report.check(names_in(inbox("Q")).empty(), "messages were left in the inbox");
    }
    EXPECT_TRUE(report.verdict());
  }
}

TEST_F(PollFaultTest, ScansThatKeepFailingEndPollSoonAndKeepTheMessages) {
  auto first = points(m_poll, {{{"getdents64"}, "/Q/inbox>"}}, 1);
  ASSERT_FALSE(first.empty());
  Point point = first.front();
  point.injection.and_later = true;
  auto run = inject_fresh(point, m_poll, k_poll_bound);
  RunReport report(m_poll.name + ", " + point.describe(), run);
  report.check(run.output.has_value(), "did not end");
  if (run.output) {
    report.check(run.output->status.code == k_exit_system, "not exit 3");
    report.check(names_path_and_cause(run.output->err, "Q/inbox"), "no line names the inbox and the cause");
    const auto failed_scans = std::count_if(run.calls.begin(), run.calls.end(), [](const Syscall& call) {
      return call.touches("/Q/inbox>") && call.result.find("INJECTED") != std::string::npos;
    });
    report.check(failed_scans >= 2,
                 "gave up after " + std::to_string(failed_scans) + " failed scan(s), never retrying");
    report.check(run.output->out.empty(), "it printed:\n" + run.output->out);
    report.check(bodies_in(inbox("Q")) == m_bodies, "the messages are not all in the inbox");
  }
  EXPECT_TRUE(report.verdict());
}

TEST_F(PollFaultTest, FailedBookkeepingAfterPrintingCostsAtMostOneRepeat) {
  const std::vector<Target> targets = {
      {{"openat", "open"}, "/Q/.senders.tmp."},              // create the senders note
      {{"write", "pwrite64"}, "/Q/.senders.tmp."},           // write it
      {{"rename", "renameat", "renameat2"}, "/Q/.senders>"}, // put it in place
      {{"unlink", "unlinkat"}, "/Q/inbox/"},                 // remove the first printed message
  };
  for (const auto& point : points(m_poll, targets, 1)) {
    auto run = inject_fresh(point, m_poll, k_poll_bound);
    RunReport report(m_poll.name + ", " + point.describe(), run);
    if (!run.output) {
      report.check(false, "did not end");
      EXPECT_TRUE(report.verdict());
      continue;
    }
    auto printed = parse_one_line_messages(run.output->out);
    if (run.output->status.code == k_exit_ok) {
      report.check(run.output->out == whole_batch(), "exit 0, but the batch was not handed out whole");
    } else {
      report.check(run.output->status.code == k_exit_system, "a failure that is not exit 3");
    }
    if (!names_in(inbox("Q")).empty()) {
      auto again = vell(m_poll.args);
      report.check(again.status.code == k_exit_ok, "the poll after it failed: " + again.err);
      auto more = parse_one_line_messages(again.out);
      printed.insert(printed.end(), more.begin(), more.end());
    }
    std::size_t repeated = 0;
    for (const auto& body : m_bodies) {
      auto times = std::count_if(printed.begin(), printed.end(), [&](const Received& r) { return r.body == body; });
      report.check(times >= 1, "'" + body + "' was never handed out");
      report.check(times <= 2, "'" + body + "' was handed out " + std::to_string(times) + " times");
      repeated += times > 1 ? 1 : 0;
    }
    report.check(repeated <= 1, std::to_string(repeated) + " messages were handed out twice over both polls");
    report.check(names_in(inbox("Q")).empty(), "messages were left in the inbox");
    EXPECT_TRUE(report.verdict());
  }
}

// ---------------------------------------------------------------------------
// send, deliver and reply.

class SendFaultTest : public FaultTest {
protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(setup("X"));
    save_root();
  }
};

// With VELL_DURABLE=1 the body is on the disk before its name can be seen
// in the inbox, and the name after it is linked; without it nothing is
// synced at all, which is what keeps a plain send cheap.
TEST_F(SendFaultTest, ADurableSendSyncsTheBodyBeforeLinkingItAndAPlainOneSyncsNothing) {
  const std::set<std::string> syncs = {"fsync", "fdatasync", "sync_file_range", "syncfs", "sync", "msync"};
  const auto is_sync = [&](const Syscall& call) { return syncs.count(call.name) > 0; };
  const auto listing = [](const std::vector<Syscall>& calls) {
    std::string text;
    for (const auto& call : calls) {
      text += "\n  " + call.brief();
    }
    return text;
  };

  auto durable = clean_run({"send", {"send", "X", "S"}, "durable body", {{"VELL_DURABLE", "1"}}});
  const auto& calls = durable.calls;
  const auto first = [&](std::size_t from, const std::function<bool(const Syscall&)>& which) {
    auto it =
        std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end(), which);
    return static_cast<std::size_t>(it - calls.begin());
  };
  const std::size_t written = first(0, [](const Syscall& call) {
    return (call.name == "write" || call.name == "pwrite64" || call.name == "writev") && call.touches("/X/tmp/");
  });
  const std::size_t body_synced =
      first(written, [&](const Syscall& call) { return is_sync(call) && call.touches("/X/tmp/"); });
  const std::size_t linked = first(0, [](const Syscall& call) {
    return (call.name == "linkat" || call.name == "link") && call.touches("/X/inbox/");
  });
  const std::size_t inbox_synced =
      first(linked, [&](const Syscall& call) { return is_sync(call) && call.touches("/X/inbox>"); });
  ASSERT_LT(written, calls.size()) << "no write of the body into tmp/:" << listing(calls);
  EXPECT_LT(body_synced, linked) << "the body was not synced before it was linked:" << listing(calls);
  ASSERT_LT(linked, calls.size()) << "no link into the inbox:" << listing(calls);
  EXPECT_LT(inbox_synced, calls.size()) << "the inbox was not synced after the link:" << listing(calls);
  EXPECT_EQ(bodies_in(inbox("X")), std::vector<std::string>{"durable body"});

  auto plain = clean_run({"send", {"send", "X", "S"}, "plain body", {}});
  std::vector<Syscall> synced;
  std::copy_if(plain.calls.begin(), plain.calls.end(), std::back_inserter(synced), is_sync);
  EXPECT_TRUE(synced.empty()) << "a send without VELL_DURABLE synced:" << listing(synced);
  EXPECT_EQ(bodies_in(inbox("X")), std::vector<std::string>{"plain body"});
}

// The message is filed; a sender that retries on a non-zero exit must not
// be told otherwise, or it files a second copy.
TEST_F(SendFaultTest, DurableSendWhoseInboxSyncFailsReportsTheFiledMessage) {
  const Command send{"send", {"send", "X", "S"}, "durable body", {{"VELL_DURABLE", "1"}}};
  auto sync = points(send, {{{"fsync", "fdatasync"}, "/X/inbox>"}}, 1);
  ASSERT_FALSE(sync.empty());
  auto run = inject_fresh(sync.front(), send);
  RunReport report(send.name + ", " + sync.front().describe(), run);
  report.check(run.output && run.output->status.code == k_exit_ok, "not exit 0 for a filed message");
  if (run.output) {
    report.check(contains(run.output->err, "SENT:X"), "no SENT:X");
    static const std::regex k_warning("(durab|sync|disk)", std::regex::icase);
    std::string rest = std::regex_replace(run.output->err, std::regex("SENT:X[^\n]*"), "");
    report.check(std::regex_search(rest, k_warning), "no warning that durability was not confirmed");
  }
  report.check(bodies_in(inbox("X")) == std::vector<std::string>{"durable body"}, "not filed exactly once");
  EXPECT_TRUE(report.verdict());
}

TEST_F(SendFaultTest, PerchThatCannotBeLookedAtIsNoMissingPerch) {
  for (const char* verb : {"send", "deliver"}) {
    const Command command{verb, {verb, "X", "S"}, "a body", {}};
    for (const auto& point : points(command, {{{"newfstatat", "lstat", "statx"}, "/vellery/X>"}}, 1)) {
      auto run = inject_fresh(point, command);
      RunReport report(command.name + ", " + point.describe(), run);
      if (!run.output) {
        report.check(false, "did not end");
      } else if (run.output->status.code == k_exit_ok) {
        report.check(bodies_in(inbox("X")) == std::vector<std::string>{"a body"}, "exit 0, but not filed once");
      } else {
        report.check(!contains(run.output->err, "NO_PERCH:"), "an I/O error reported as NO_PERCH:");
        report.check(run.output->status.code == k_exit_system, "a failure that is not exit 3");
        report.check(names_path_and_cause(run.output->err, "vellery/X"), "no line names the perch and the cause");
        report.check(names_in(inbox("X")).empty(), "a failed send filed the message");
      }
      EXPECT_TRUE(report.verdict());
    }
  }
}

TEST_F(SendFaultTest, SendersNoteThatCannotBeReadIsNoMissingMessage) {
  // X received a message from S and handed it out: only the note knows.
  ASSERT_TRUE(setup("S"));
  ASSERT_TRUE(deliver("X", "S", "question"));
  ASSERT_EQ(vell({"poll", "X", "--once"}).status.code, k_exit_ok);
  save_root();
  const Command reply{"reply", {"reply", "S", "X"}, "answer", {}};
  for (const auto& point : points(reply, {{{"openat", "open"}, "/X/.senders>"}, {{"read"}, "/X/.senders>"}}, 1)) {
    auto run = inject_fresh(point, reply);
    RunReport report(reply.name + ", " + point.describe(), run);
    if (!run.output) {
      report.check(false, "did not end");
    } else if (run.output->status.code == k_exit_ok) {
      report.check(bodies_in(inbox("S")) == std::vector<std::string>{"answer"}, "exit 0, but not filed once");
    } else {
      report.check(!contains(run.output->err, "NO_MESSAGES"), "an I/O error reported as NO_MESSAGES");
      report.check(run.output->status.code == k_exit_system, "a failure that is not exit 3");
      report.check(names_path_and_cause(run.output->err, ".senders"), "no line names the note and the cause");
      report.check(names_in(inbox("S")).empty(), "a failed reply filed the message");
    }
    EXPECT_TRUE(report.verdict());
  }
}

// Every file-system call of a durable send, interrupted once (EINTR): the
// outcome is exactly that of a clean send.
TEST_F(SendFaultTest, InterruptedCallsAreRetried) {
  const Command send{"send", {"send", "X", "S"}, "interrupted body", {{"VELL_DURABLE", "1"}}};
  auto clean = clean_run(send);
  std::map<std::string, int> seen;
  std::size_t runs = 0;
  for (const auto& call : clean.calls) {
    int occurrence = ++seen[call.name];
    if (!is_file_system_call(call.name) || writes_to_stderr(call)) {
      continue;
    }
    Point point{{call.name, occurrence, false, "EINTR"}, ""};
    auto run = inject_fresh(point, send);
    ++runs;
    RunReport report(send.name + ", " + point.injection.describe() + " (" + call.brief() + ")", run);
    report.check(run.output && run.output->status.code == k_exit_ok, "not exit 0");
    report.check(run.output && contains(run.output->err, "SENT:X"), "no SENT:X");
    report.check(bodies_in(inbox("X")) == std::vector<std::string>{"interrupted body"}, "not filed exactly once");
    report.check(names_in(perch_dir("X") / "tmp").empty(), "a temporary file was left in tmp/");
    EXPECT_TRUE(report.verdict());
  }
  EXPECT_GT(runs, 10u) << "the clean send shows too few file-system calls to be real";
}

// The journal is written after the message is filed and is only for
// looking: a journal that cannot be opened or written (EIO, a full disk)
// fails no send, and the send says so; a send killed while it writes the
// journal has filed its message all the same.
TEST_F(SendFaultTest, AJournalThatFailsCostsNoMessage) {
  const Command send{"send", {"send", "X", "S"}, "journaled body", {}};
  auto clean = clean_run(send);
  const std::vector<Target> targets = {{{"openat", "open"}, "/journal/journal.jsonl>"},
                                       {{"write"}, "/journal/journal.jsonl>"}};
  std::vector<Point> failing;
  for (const char* error : {"EIO", "ENOSPC", "KILL"}) {
    auto found = points(clean, targets, send.name, 1, error);
    failing.insert(failing.end(), found.begin(), found.end());
  }
  ASSERT_EQ(failing.size(), 6u);
  for (const auto& point : failing) {
    auto run = inject_fresh(point, send);
    RunReport report(send.name + ", " + point.describe(), run);
    report.check(bodies_in(inbox("X")) == std::vector<std::string>{"journaled body"}, "not filed exactly once");
    if (point.injection.kills()) {
      report.check(run.killed(), "not killed");
    } else {
      report.check(run.output && run.output->status.code == k_exit_ok, "not exit 0 for a filed message");
      report.check(run.output && contains(run.output->err, "SENT:X"), "no SENT:X");
      report.check(run.output && contains(run.output->err, "warning: the journal"),
                   "no warning that the journal was not written");
    }
    auto log = vell({"log"});
    report.check(log.status.code == k_exit_ok, "the journal cannot be read after it: " + log.err);
    EXPECT_TRUE(report.verdict());
  }
}

// ---------------------------------------------------------------------------
// doctor: a listing that failed is not a healthy store.

using DoctorFaultTest = SendFaultTest;

TEST_F(DoctorFaultTest, PerchListThatCannotBeReadIsNoHealthyStore) {
  const Command doctor{"doctor", {"doctor"}, std::nullopt, {}};
  const std::string vellery = "<" + (root() / "vellery").string() + ">";
  auto clean = clean_run(doctor);
  auto failed = points(clean, {{{"openat", "open"}, vellery}, {{"getdents64"}, vellery}}, doctor.name, 1);
  // And the read that finds the end of the listing.
  auto end = points(clean, {{{"getdents64"}, vellery}}, doctor.name, 2);
  failed.insert(failed.end(), end.begin(), end.end());
  for (const auto& point : failed) {
    auto run = inject_fresh(point, doctor);
    RunReport report(doctor.name + ", " + point.describe(), run);
    report.check(run.output && run.output->status.code == k_exit_system, "not exit 3");
    if (run.output) {
      report.check(!contains(run.output->err, "healthy"), "a store it could not list called healthy");
      report.check(names_path_and_cause(run.output->err, "vellery"), "no line names the perch list and the cause");
    }
    EXPECT_TRUE(report.verdict());
  }
}

// A second name of a filed message in tmp/ (a sender whose last unlink
// failed) is found at once, whatever its age, and removing it keeps the
// message. No fault is injected here, so this runs in every build.
using LeftoverLinkTest = VellTest;

TEST_F(LeftoverLinkTest, SecondNameOfAFiledMessageInTmpIsReportedAndRemoved) {
  ASSERT_TRUE(setup("X"));
  ASSERT_TRUE(deliver("X", "S", "filed once"));
  auto filed = names_in(inbox("X"));
  ASSERT_EQ(filed.size(), 1u);
  fs::path second = perch_dir("X") / "tmp" / "1767225600.4242.0123456789ab";
  std::error_code ec;
  fs::create_hard_link(inbox("X") / filed.front(), second, ec);
  ASSERT_FALSE(ec) << ec.message();

  auto check = vell({"doctor"});
  EXPECT_EQ(check.status.code, k_exit_not_found) << check.err;
  EXPECT_TRUE(contains(check.err, second.filename().string())) << "the second name was not reported:\n" << check.err;

  auto fix = vell({"doctor", "--fix"});
  EXPECT_EQ(fix.status.code, k_exit_ok) << fix.err;
  EXPECT_FALSE(fs::exists(second)) << fix.err;
  auto polled = vell({"poll", "X", "--once"});
  EXPECT_EQ(polled.out, handed_out("filed once", "S"));
}

} // namespace
} // namespace vell_behaviour
