// What the Psyche's agent is given: one message at a time, with its sender
// named in a fixed header, typed events decoded, and the passive context
// blocks the wrapper composes set before it.
//
//   [PASSIVE_CONTEXT kind="KIND"]      zero or more blocks
//   ...
//   [/PASSIVE_CONTEXT]
//   [MESSAGE from="SENDER"]
//   the message, decoded when it is a typed commune or echo commune
//   [/MESSAGE]
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vell::psyche {

enum class InputKind {
  commune,
  echo_commune,
  pulse_trigger,
  schedule_pulse,
  signoff,
  user_directive,
  git_warning,
  summary_request,
  message,
};

// "commune", "pulse trigger", ...: for the log and the history.
std::string_view kind_name(InputKind kind);

// Who the Psyche works for and is.
struct Parties {
  std::string self;   // SELF
  std::string psyche; // SELF-psyche
};

// What a message is, roughly as the agent's decision tree sees it; exact
// only where the wrapper acts on it: a signoff is INIT_SIGNOFF alone (white
// space aside) from SELF or from the Psyche itself, and a schedule request
// is a message from SELF holding "SCHEDULE_PULSE (".
InputKind classify(const Parties& parties, std::string_view sender, std::string_view body);

// The message as the agent reads it: a typed commune or echo commune event
// with its body decoded (its attributes as they were); anything else as is.
std::string agent_view(std::string_view body);

// The whole text for the agent's standard input.
std::string compose_input(std::string_view sender, std::string_view body, const std::vector<std::string>& passive);

// One passive context block of `kind` holding `lines`.
std::string passive_block(std::string_view kind, const std::vector<std::string>& lines);

} // namespace vell::psyche
