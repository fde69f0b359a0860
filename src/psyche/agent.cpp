#include "psyche/agent.hpp"

#include "os/child.hpp"
#include "os/clock.hpp"
#include "os/wake.hpp"

namespace vell::psyche {

AgentOutcome invoke_agent(const AgentSetup& setup, std::string_view input, os::Wakeup& wakeup,
                          const std::function<void(std::uint64_t pgid, std::uint64_t start)>& on_start,
                          const std::function<void(std::string_view)>& on_error_line) {
  AgentOutcome outcome;
  const auto started = os::monotonic_ms();
  os::ChildCommand command;
  command.argv = {"/bin/sh", "-c", setup.command};
  command.env = setup.env;
  command.cwd = setup.cwd;
  os::ChildLimits limits;
  limits.deadline_ms = started + static_cast<std::int64_t>(setup.timeout_s) * 1000;
  limits.stop = &wakeup;
  limits.stop_grace_ms = setup.stop_grace_ms;
  auto result = os::run_child(command, input, limits, on_start, on_error_line);
  outcome.seconds = static_cast<double>(os::monotonic_ms() - started) / 1000.0;
  if (!result) {
    outcome.failure = "cannot run the agent: " + result.error().message();
    return outcome;
  }
  outcome.response = std::move(result->out);
  switch (result->end) {
  case os::ChildEnd::exited:
    outcome.handled = result->code == 0;
    if (!outcome.handled) {
      outcome.failure = "the agent exited with " + std::to_string(result->code);
    }
    break;
  case os::ChildEnd::signalled:
    outcome.failure = "the agent was killed by signal " + std::to_string(result->signal);
    break;
  case os::ChildEnd::timed_out:
    outcome.failure = "the agent ran past its limit of " + std::to_string(setup.timeout_s) + " s; its group was killed";
    break;
  case os::ChildEnd::stopped:
    outcome.stopped = true;
    outcome.failure = "stopped: the agent was killed after the stop signal";
    break;
  case os::ChildEnd::output_too_large:
    outcome.failure = "the agent's response grew past the limit; its group was killed";
    break;
  }
  // Finished in time after a stop signal, the input was handled all the same.
  return outcome;
}

} // namespace vell::psyche
