// One invocation of the Psyche's agent, as the wrapper's contract has it:
// `/bin/sh -c COMMAND` in a process group of its own, the input on standard
// input, the state root as working directory, the response on standard
// output, standard error passed to the log. Exit 0 means the input was
// handled; anything else, a signal or the time limit means it was not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::os {
class Wakeup;
}

namespace vell::psyche {

struct AgentSetup {
  std::string command;          // run by /bin/sh -c
  std::vector<std::string> env; // the whole environment of the agent
  std::string cwd;              // the state root
  int timeout_s = 600;          // the time limit of one invocation
};

// How one invocation may be ended early.
struct AgentLimits {
  std::int64_t deadline_ms = -1; // monotonic; -1: the setup's time limit from now
  int stops_before = 0;          // stop signals received before it began, which do not count
  int stop_grace_ms = 5000;      // what it gets after a stop signal (a second one ends it at once)
};

struct AgentOutcome {
  bool handled = false;    // exit 0 within the limit
  bool stopped = false;    // ended by a stop signal: the input stays for the next run
  bool cannot_run = false; // the agent could not be run at all (not started, or the shell's 126 or 127)
  std::string response;    // its standard output
  std::string failure;     // why it was not handled
  double seconds = 0;
};

// The agent's whole environment: this process's, without any PSYCHE_*
// variable or QRD_HOME of its own, and the contract's variables: QRD_HOME
// (`root`), PSYCHE_PROMPT_FILE, PSYCHE_SESSION_FILE, PSYCHE_SELF_ID and
// PSYCHE_ID. PSYCHE_RESUME is added per invocation.
std::vector<std::string> agent_environment(const std::string& root, const std::string& prompt,
                                           const std::string& session, const std::string& self,
                                           const std::string& psyche);

// Runs the agent once on `input`. `on_start` gets the agent's process group
// (its pid) and start time as soon as it runs, `on_error_line` each line of
// its standard error. Never throws for the agent's own failures.
AgentOutcome invoke_agent(const AgentSetup& setup, std::string_view input, os::Wakeup& wakeup,
                          const AgentLimits& limits,
                          const std::function<void(std::uint64_t pgid, std::uint64_t start)>& on_start,
                          const std::function<void(std::string_view)>& on_error_line);

// Why the agent command cannot be run, found before any input is spent on
// it: empty, or its program (the first word, after any NAME=VALUE) is not
// found on PATH, is no shell builtin, or is not an executable file. nullopt
// when it can be run, or when the command is too much of a shell script to
// tell (then a failure shows when it runs).
std::optional<std::string> agent_problem(const AgentSetup& setup);

} // namespace vell::psyche
