/*
 * Runs the Psyche's agent command through /bin/sh -c with os::run_child and turns how the child
 * ended into an AgentOutcome. It also checks, before any input is spent, whether the command's
 * program can be found. agent_environment rebuilds the environment from this process's variables
 * and replaces any PSYCHE_* or QRD_HOME with the given values. invoke_agent picks the child's
 * deadline and hands over the Wakeup so that stop signals reach the child. agent_problem takes the
 * program word from program_of and either inspects a path directly or asks the shell with command
 * -v.
 */
#include "psyche/agent.hpp"

#include "os/child.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/wake.hpp"

#include <algorithm>
#include <cctype>

namespace vell::psyche {
namespace {

// What /bin/sh says when it cannot run a command: found but not
// executable, and not found.
constexpr int k_shell_cannot_execute = 126;
constexpr int k_shell_not_found = 127;

// A NAME=VALUE word: the name must be non-empty, must not start with a digit, and may hold only
// letters, digits and underscores. FOO_1=x passes; 1A=x, =x and A-B=x do not.
bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return false;
  }
  auto name = word.substr(0, eq);
  return !std::isdigit(static_cast<unsigned char>(name.front())) && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// The program a command starts with, when it is plain enough to tell: the
// first word after any assignments and an `exec`; nullopt when quoting,
// expansions or other shell syntax stand in the way.
std::optional<std::string> program_of(std::string_view command) {
  // Any of these characters in the program word gives nullopt.
  constexpr std::string_view k_syntax = "'\"`$\\(){}[]*?~;&|<>#!";
  std::size_t pos = 0;
  for (;;) {
    pos = command.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) {
      // Only blanks left: an empty string, not nullopt, which agent_problem reports as an empty
      // command.
      return std::string();
    }
    auto end = command.find_first_of(" \t\n", pos);
    std::string_view word = command.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end;
    // "FOO=1 exec ./run --x" skips FOO=1 and exec and yields "./run". A command such as "A=1" that
    // ends on a skipped word yields an empty string.
    if (word == "exec" || is_assignment(word)) {
      if (end == std::string_view::npos) {
        return std::string();
      }
      continue;
    }
    // Only the program word is checked: "ls $HOME" still yields "ls", while "$EDITOR x" yields
    // nullopt.
    if (word.find_first_of(k_syntax) != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(word);
  }
}

} // namespace

std::vector<std::string> agent_environment(const std::string& root, const std::string& prompt,
                                           const std::string& session, const std::string& self,
                                           const std::string& psyche) {
  std::vector<std::string> env;
  for (auto& entry : os::environment()) {
    auto name = entry.substr(0, entry.find('='));
    // rfind with position 0 is a prefix test. Dropping these names leaves the values pushed below
    // as the only ones. An entry without '=' is judged by its whole text.
    if (name.rfind("PSYCHE_", 0) != 0 && name != "QRD_HOME") {
      env.push_back(std::move(entry));
    }
  }
  env.push_back("QRD_HOME=" + root);
  env.push_back("PSYCHE_PROMPT_FILE=" + prompt);
  env.push_back("PSYCHE_SESSION_FILE=" + session);
  env.push_back("PSYCHE_SELF_ID=" + self);
  env.push_back("PSYCHE_ID=" + psyche);
  return env;
}

AgentOutcome invoke_agent(const AgentSetup& setup, std::string_view input, os::Wakeup& wakeup,
                          const AgentLimits& limits,
                          const std::function<void(std::uint64_t pgid, std::uint64_t start)>& on_start,
                          const std::function<void(std::string_view)>& on_error_line) {
  AgentOutcome outcome;
  const auto started = os::monotonic_ms();
  os::ChildCommand command;
  command.argv = {"/bin/sh", "-c", setup.command};
  command.env = setup.env;
  command.cwd = setup.cwd;
  os::ChildLimits child_limits;
  // An explicit deadline wins. Otherwise the deadline is the start plus timeout_s seconds,
  // computed in 64 bits: the default 600 gives started + 600000 ms.
  child_limits.deadline_ms =
      limits.deadline_ms >= 0 ? limits.deadline_ms : started + static_cast<std::int64_t>(setup.timeout_s) * 1000;
  child_limits.stop = &wakeup;
  // Stop signals counted before the start are passed on, so that the child is not stopped for
  // them.
  child_limits.stops_before = limits.stops_before;
  child_limits.stop_grace_ms = limits.stop_grace_ms;
  auto result = os::run_child(command, input, child_limits, on_start, on_error_line);
  // Measured for every outcome, including a child that could not be run.
  outcome.seconds = static_cast<double>(os::monotonic_ms() - started) / 1000.0;
  if (!result) {
    outcome.cannot_run = true;
    outcome.failure = "cannot run the agent: " + result.error().message();
    return outcome;
  }
  // The response is kept even when the invocation failed.
  outcome.response = std::move(result->out);
  switch (result->end) {
  case os::ChildEnd::exited:
    outcome.handled = result->code == 0;
    if (!outcome.handled) {
      outcome.failure = "the agent exited with " + std::to_string(result->code);
      // The shell's own codes for "not found" and "not executable" mean the command itself is
      // unusable, not that the input failed.
      if (result->code == k_shell_not_found || result->code == k_shell_cannot_execute) {
        outcome.cannot_run = true;
        outcome.failure += result->code == k_shell_not_found ? " (the shell found no such command)"
                                                             : " (the shell could not execute it)";
      }
    }
    break;
  case os::ChildEnd::signalled:
    outcome.failure = "the agent was killed by signal " + std::to_string(result->signal);
    break;
  case os::ChildEnd::timed_out:
    // The message depends on whether the deadline was given by the caller or came from the setup's
    // limit.
    outcome.failure = limits.deadline_ms >= 0 ? "the agent ran past the time it had; its group was killed"
                                              : "the agent ran past its limit of " + std::to_string(setup.timeout_s) +
                                                    " s; its group was killed";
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

std::optional<std::string> agent_problem(const AgentSetup& setup) {
  auto program = program_of(setup.command);
  if (!program) {
    return std::nullopt;
  }
  if (program->empty()) {
    return "the agent command is empty";
  }
  if (program->find('/') != std::string::npos) {
    // A relative path is resolved against cwd, where the agent will run.
    std::string path = program->front() == '/' ? *program : setup.cwd + "/" + *program;
    auto resolved = os::real_path(path);
    if (!resolved) {
      return "'" + *program + "': " + resolved.error().message();
    }
    auto info = os::file_info(*resolved);
    if (!info) {
      return "'" + *program + "': " + info.error().message();
    }
    // Requires a regular file with an execute bit for user, group or other; which user will run it
    // is not checked.
    if (info->kind != os::FileKind::regular || (info->mode & 0111) == 0) {
      return "'" + *program + "' is not an executable file";
    }
    return std::nullopt;
  }
  // A name: as the shell that runs it will look it up (builtins, PATH).
  os::ChildCommand probe;
  // The program is passed as $1, so its text is never parsed as shell code, and "sh" fills $0.
  // command -v finds builtins as well as PATH entries.
  probe.argv = {"/bin/sh", "-c", "command -v -- \"$1\" >/dev/null 2>&1", "sh", *program};
  probe.env = setup.env;
  probe.cwd = setup.cwd;
  os::ChildLimits limits;
  // The probe gets ten seconds.
  limits.deadline_ms = os::monotonic_ms() + 10'000;
  auto result = os::run_child(probe, {}, limits, nullptr, nullptr);
  if (!result) {
    return "cannot run /bin/sh to look for '" + *program + "': " + result.error().message();
  }
  // Anything but a clean exit 0, a kill or a timeout included, is reported as not found.
  if (result->end != os::ChildEnd::exited || result->code != 0) {
    return "'" + *program + "' is not found on the agent's PATH";
  }
  return std::nullopt;
}

} // namespace vell::psyche
