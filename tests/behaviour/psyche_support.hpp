// Shared fixture of the psyche-run cases: `vell live psyche-run` driving the
// stand-in agent (tests/psyche/standin_agent.cpp), what each invocation of it
// was given, and the inboxes around it.
#pragma once

#include "behaviour_support.hpp"

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vell_behaviour {

inline const std::string k_self = "self";
inline const std::string k_psyche = "self-psyche";
inline const std::string k_iso_utc = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"; // a pattern

// One invocation of the stand-in, as it recorded it.
struct Invocation {
  std::string cwd;
  int pid = 0;
  int pgid = 0;
  std::map<std::string, std::optional<std::string>> env; // the contract's variables; nullopt: not set
  std::string input;
};

// A stand-in record parsed, or nullopt when it is garbled.
std::optional<Invocation> parse_invocation(const std::string& text);

std::vector<std::string> inputs(const std::vector<Invocation>& invs);

// A message waiting in an inbox.
struct Mail {
  std::string sender;
  std::string body;
  bool operator==(const Mail&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Mail& mail);

// The frame the runtime gives the agent for a message, without anything
// before it.
std::string message_input(const std::string& sender, const std::string& body);

// The last input a stop gives an agent that took something in since its
// last save: the signoff, which asks for a save and sends nothing.
std::string stop_save_input(const std::string& self = k_self);

// The baseline blocks the first input of a run starts with: the saved live
// slice (empty: none saved yet) and, when Self works in a project, the
// saved project context (empty: none yet).
std::string live_block(const std::string& slice = {});
std::string project_block(const std::string& name, const std::string& body = {});

std::int64_t unix_now_ms();

// The pids in process group `pgid` that still run (zombies have ended).
std::vector<int> running_in_group(int pgid);

// What a case runs: `vell live psyche-run SELF` with these.
struct RunSetup {
  std::vector<std::string> extra = {}; // after SELF
  Env env = {};                        // on top of the stand-in's log directory
  bool agent_option = true;            // pass --agent STANDIN; false: the case names the agent in `env`
  fs::path cwd = {};                   // empty: the test's own
};

class PsycheTest : public VellTest {
protected:
  // Sets up "self" and "alice" in work_dir().
  void SetUp() override;
  // A case that failed half-way can leave a hanging stand-in behind: ends
  // what still runs in its groups, and only if it is the stand-in.
  void TearDown() override;

  fs::path log_dir() const { return home() / "standin-log"; }
  fs::path agent_dir(const std::string& self) const { return root() / "agents" / self; }

  // The directory the fixture's perches are set up in: not in a git work
  // tree, so its project is named after it.
  fs::path work_dir() const { return home() / "workdir"; }
  static constexpr const char* k_work_project = "workdir";

  // What the first input of a run starts with for a Self working in
  // work_dir() whose Psyche saved nothing yet.
  std::string fresh_baseline() const { return live_block() + project_block(k_work_project); }

  // `input` without the leading `baseline`; a failure (and `input` whole)
  // when it does not start with it.
  std::string after_baseline(const std::string& input, const std::string& baseline) const;

  std::unique_ptr<Listener> start_run(const std::string& self, const RunSetup& how = {});

  // Every run of the case gets these too, before its own `env`.
  Env m_run_env;

  // Starts a run and waits for READY:SELF-psyche; null (and a failure) when it does not get there.
  std::unique_ptr<Listener> start_ready_run(const std::string& self, const RunSetup& how = {});

  // Runs psyche-run to its end (for starts that are refused).
  vell_test::Output run_to_end(std::vector<std::string> args, const Env& env = {}) const;

  // Sends a stop signal and expects exit 0.
  testing::AssertionResult stop(Listener& run, int signal = SIGTERM);
  testing::AssertionResult ended_cleanly(Listener& run);

  // Every invocation so far, in the order they began.
  std::vector<Invocation> invocations() const;

  // Those given to the Psyche of `self`.
  std::vector<Invocation> invocations_of(const std::string& self) const;

  testing::AssertionResult wait_until(const std::function<bool()>& done, const std::string& what,
                                      std::chrono::milliseconds limit = k_liveness) const;

  testing::AssertionResult wait_invocations(std::size_t count, std::chrono::milliseconds limit = k_liveness) const;

  // The messages waiting in `id`'s inbox, in arrival order.
  std::vector<Mail> mail(const std::string& id) const;

  testing::AssertionResult wait_mail(const std::string& id, std::size_t count,
                                     std::chrono::milliseconds limit = k_liveness) const;

  testing::AssertionResult wait_logged(const Listener& run, const std::string& text,
                                       std::chrono::milliseconds limit = k_liveness) const;

  // Waits until the Psyche's inbox is empty: everything in it was handled.
  testing::AssertionResult wait_handled(const std::string& self = k_self) const;

  testing::AssertionResult send(const std::string& sender, const std::string& body,
                                const std::string& psyche = k_psyche) const;

private:
  int m_runs = 0;
};

} // namespace vell_behaviour
