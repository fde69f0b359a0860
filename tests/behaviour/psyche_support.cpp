#include "psyche_support.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <thread>

namespace vell_behaviour {
namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// Everything after the first "--- input ---\n" marker is kept verbatim as input. Each header line
// before it is either cwd=, the pid/pgid pair, NAME=VALUE, or a bare NAME meaning the variable was
// not set.
std::optional<Invocation> parse_invocation(const std::string& text) {
  constexpr std::string_view k_input_line = "--- input ---\n";
  auto split = text.find(k_input_line);
  if (split == std::string::npos) {
    return std::nullopt;
  }
  Invocation inv;
  inv.input = text.substr(split + k_input_line.size());
  std::istringstream head(text.substr(0, split));
  std::string line;
  while (std::getline(head, line)) {
    // cwd= is tested first, so a working directory containing '=' is not taken as an environment
    // entry.
    if (line.rfind("cwd=", 0) == 0) {
      inv.cwd = line.substr(4);
    } else if (std::sscanf(line.c_str(), "pid=%d pgid=%d", &inv.pid, &inv.pgid) == 2) {
      continue;
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      // Splits at the first '=', so "X=a=b" gives env["X"] = "a=b", and "X=" gives an empty but
      // set value.
      inv.env[line.substr(0, eq)] = line.substr(eq + 1);
    } else {
      // A bare name maps to nullopt, which keeps "unset" apart from "set to empty".
      inv.env[line] = std::nullopt;
    }
  }
  return inv;
}

std::vector<std::string> inputs(const std::vector<Invocation>& invs) {
  std::vector<std::string> all;
  for (const auto& inv : invs) {
    all.push_back(inv.input);
  }
  return all;
}

std::ostream& operator<<(std::ostream& out, const Mail& mail) {
  return out << "{from " << mail.sender << ": \"" << mail.body << "\"}";
}

std::string message_input(const std::string& sender, const std::string& body) {
  // A newline is added only when the body lacks one. Body "hi" and body "hi\n" both give "[MESSAGE
  // from=\"alice\"]\nhi\n[/MESSAGE]\n".
  return "[MESSAGE from=\"" + sender + "\"]\n" + body + (body.ends_with('\n') ? "" : "\n") + "[/MESSAGE]\n";
}

std::string stop_save_input(const std::string& self) {
  // The signoff arrives as a message from SELF-psyche itself, with INIT_SIGNOFF as its body.
  return message_input(self + "-psyche", "INIT_SIGNOFF");
}

std::string live_block(const std::string& slice) {
  // Each block ends with a blank line so that blocks concatenate into the baseline; an empty slice
  // shows the placeholder text instead.
  return "CURRENT_LIVE_CONTEXT:\n" + (slice.empty() ? "(none — no live context saved yet)" : slice) + "\n\n";
}

std::string project_block(const std::string& name, const std::string& body) {
  return "CURRENT_PROJECT_CONTEXT (name=" + name + "):\n" +
         (body.empty() ? "(none — first commune in project)" : body) + "\n\n";
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<int> running_in_group(int pgid) {
  std::vector<int> pids;
  std::error_code ec;
  // The error_code overloads end the scan on any error instead of throwing, for example when an
  // entry vanishes mid-iteration.
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto stat = read_file(it->path() / "stat");
    // The command name in stat sits in parentheses and may itself contain ')' or spaces. The last
    // ')' is therefore the safe start for the state, ppid and pgrp fields.
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) {
      continue; // ended meanwhile
    }
    char state = 0;
    int ppid = 0;
    int group = 0;
    // Zombies ('Z') are skipped because they have already ended.
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid &&
        state != 'Z') {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// ---------------------------------------------------------------------------
// PsycheTest

void PsycheTest::SetUp() {
  VellTest::SetUp();
  // create_directory returns false for an existing directory, so each case needs fresh
  // directories.
  ASSERT_TRUE(fs::create_directory(log_dir()));
  ASSERT_TRUE(fs::create_directory(work_dir()));
  ASSERT_TRUE(setup_in(work_dir(), k_self));
  ASSERT_TRUE(setup_in(work_dir(), "alice"));
}

void PsycheTest::TearDown() {
  for (const auto& inv : invocations()) {
    for (int pid : running_in_group(inv.pgid)) {
      auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.find(STANDIN_AGENT) != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }
  VellTest::TearDown();
}

std::string PsycheTest::after_baseline(const std::string& input, const std::string& baseline) const {
  if (!input.starts_with(baseline)) {
    ADD_FAILURE() << "the input does not start with the baseline blocks\n--- expected first ---\n"
                  << baseline << "--- input ---\n"
                  << input;
    return input;
  }
  return input.substr(baseline.size());
}

std::unique_ptr<Listener> PsycheTest::start_run(const std::string& self, const RunSetup& how) {
  // m_runs is incremented first, so the first run writes psyche-run-1.err and every run gets its
  // own file. In the script, err=$1 takes that file and shift leaves VELL_EXE and its arguments as
  // "$@".
  fs::path err_file = home() / ("psyche-run-" + std::to_string(++m_runs) + ".err");
  // The shell only sets up the redirection and becomes vell (same pid).
  std::vector<std::string> args = {
      "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err_file.string(), VELL_EXE, "live", "psyche-run", self};
  if (how.agent_option) {
    args.insert(args.end(), {"--agent", STANDIN_AGENT});
  }
  args.insert(args.end(), how.extra.begin(), how.extra.end());
  // Later entries come after earlier ones, in this order: STANDIN_LOG, then the fixture-wide
  // m_run_env, then the case's own env.
  Env env = {{"STANDIN_LOG", log_dir().string()}};
  env.insert(env.end(), m_run_env.begin(), m_run_env.end());
  env.insert(env.end(), how.env.begin(), how.env.end());
  auto opts = options("/bin/sh", std::move(args), env);
  // Unless a case sets VELL_PSYCHE_AGENT itself, it is stripped from the inherited environment so
  // that the outer environment cannot choose the agent.
  if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "VELL_PSYCHE_AGENT"; })) {
    opts.remove_env.emplace_back("VELL_PSYCHE_AGENT");
  }
  opts.working_dir = how.cwd.string();
  std::string error;
  auto child = vell_test::ChildProcess::spawn(opts, error);
  if (!child) {
    ADD_FAILURE() << "cannot start psyche-run " << self << ": " << error;
    return nullptr;
  }
  // stdin is closed right away, so the run never waits on input from the test.
  child->close_stdin();
  return std::make_unique<Listener>(std::move(*child), self + "-psyche", err_file);
}

std::unique_ptr<Listener> PsycheTest::start_ready_run(const std::string& self, const RunSetup& how) {
  auto run = start_run(self, how);
  if (run) {
    // A failed start_run yields null with its own failure already reported; only a missed READY
    // adds a failure here.
    if (auto ready = run->wait_ready(); !ready) {
      ADD_FAILURE() << ready.message();
      return nullptr;
    }
  }
  return run;
}

vell_test::Output PsycheTest::run_to_end(std::vector<std::string> args, const Env& env) const {
  args.insert(args.begin(), {"live", "psyche-run"});
  auto opts = options(VELL_EXE, std::move(args), env);
  opts.remove_env.emplace_back("VELL_PSYCHE_AGENT");
  std::string error;
  auto result = vell_test::run_to_completion(opts, std::nullopt, error, k_liveness);
  if (!result) {
    ADD_FAILURE() << "psyche-run: " << error;
    // When the process cannot be run at all, the result is exit status {-1, 0} with empty output,
    // alongside the failure.
    return vell_test::Output{vell_test::ExitStatus{-1, 0}, "", ""};
  }
  return *result;
}

testing::AssertionResult PsycheTest::stop(Listener& run, int signal) {
  run.send_signal(signal);
  return ended_cleanly(run);
}

testing::AssertionResult PsycheTest::ended_cleanly(Listener& run) {
  auto status = run.wait_exit();
  if (!status) {
    return testing::AssertionFailure() << "psyche-run did not end";
  }
  if (!status->success()) {
    return testing::AssertionFailure() << "psyche-run ended with " << status->describe()
                                       << "; stderr: " << run.error_text();
  }
  return testing::AssertionSuccess();
}

std::vector<Invocation> PsycheTest::invocations() const {
  std::vector<Invocation> all;
  for (int n = 1;; ++n) {
    // Records must be numbered without gaps; reading stops at the first missing file.
    auto text = read_file(log_dir() / (std::to_string(n) + ".txt"));
    if (!text) {
      return all;
    }
    auto inv = parse_invocation(*text);
    if (!inv) {
      // A garbled record ends the scan, and records after it are not returned.
      ADD_FAILURE() << "stand-in record " << n << " is garbled:\n" << *text;
      return all;
    }
    all.push_back(std::move(*inv));
  }
}

std::vector<Invocation> PsycheTest::invocations_of(const std::string& self) const {
  auto all = invocations();
  // at() throws if a record lacks PSYCHE_SELF_ID. A recorded-but-unset value (nullopt) never
  // equals self, so such records are dropped.
  std::erase_if(all, [&](const Invocation& inv) { return inv.env.at("PSYCHE_SELF_ID") != self; });
  return all;
}

testing::AssertionResult PsycheTest::wait_until(const std::function<bool()>& done, const std::string& what,
                                                std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  // done() is checked before the deadline, so a condition that becomes true exactly at the limit
  // still succeeds. Checks run about every 20 ms.
  while (!done()) {
    if (Clock::now() >= deadline) {
      return testing::AssertionFailure() << "not within " << limit.count() << " ms: " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult PsycheTest::wait_invocations(std::size_t count, std::chrono::milliseconds limit) const {
  // Each poll rereads and reparses every record from 1.txt onward.
  return wait_until([&] { return invocations().size() >= count; },
                    "the stand-in was invoked " + std::to_string(count) + " times", limit);
}

std::vector<Mail> PsycheTest::mail(const std::string& id) const {
  std::vector<Mail> all;
  for (const auto& name : names_in(inbox(id))) {
    // SEQ.KIND.SENDER+ID
    auto second_dot = name.find('.', name.find('.') + 1);
    auto plus = name.find('+', second_dot);
    // A file that cannot be read shows as "(unreadable)" instead of failing.
    all.push_back({name.substr(second_dot + 1, plus == std::string::npos ? std::string::npos : plus - second_dot - 1),
                   read_file(inbox(id) / name).value_or("(unreadable)")});
  }
  return all;
}

testing::AssertionResult PsycheTest::wait_mail(const std::string& id, std::size_t count,
                                               std::chrono::milliseconds limit) const {
  return wait_until([&] { return mail(id).size() >= count; },
                    std::to_string(count) + " message(s) in the inbox of " + id, limit);
}

testing::AssertionResult PsycheTest::wait_logged(const Listener& run, const std::string& text,
                                                 std::chrono::milliseconds limit) const {
  return wait_until([&] { return run.error_text().find(text) != std::string::npos; },
                    "psyche-run logged \"" + text + "\"", limit);
}

testing::AssertionResult PsycheTest::wait_handled(const std::string& self) const {
  // An empty inbox is taken to mean every message in it was taken in.
  return wait_until([&] { return names_in(inbox(self + "-psyche")).empty(); },
                    "the inbox of " + self + "-psyche emptied");
}

testing::AssertionResult PsycheTest::send(const std::string& sender, const std::string& body,
                                          const std::string& psyche) const {
  // deliver takes the recipient first, so the arguments are reordered here.
  return deliver(psyche, sender, body);
}

} // namespace vell_behaviour
