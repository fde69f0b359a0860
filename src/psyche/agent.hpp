// One invocation of the Psyche's agent, as the wrapper's contract has it:
// `/bin/sh -c COMMAND` in a process group of its own, the input on standard
// input, the state root as working directory, the response on standard
// output, standard error passed to the log. Exit 0 means the input was
// handled; anything else, a signal or the time limit means it was not.
#pragma once

#include <cstdint>
#include <functional>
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
  int stop_grace_ms = 5000;     // what an invocation gets after a stop signal
};

struct AgentOutcome {
  bool handled = false; // exit 0 within the limit
  bool stopped = false; // ended by a stop signal: the input stays for the next run
  std::string response; // its standard output
  std::string failure;  // why it was not handled
  double seconds = 0;
};

// Runs the agent once on `input`. `on_start` gets the agent's process group
// (its pid) and start time as soon as it runs, `on_error_line` each line of
// its standard error. Never throws for the agent's own failures.
AgentOutcome invoke_agent(const AgentSetup& setup, std::string_view input, os::Wakeup& wakeup,
                          const std::function<void(std::uint64_t pgid, std::uint64_t start)>& on_start,
                          const std::function<void(std::string_view)>& on_error_line);

} // namespace vell::psyche
