#include "psyche/input.hpp"

#include "core/event.hpp"

#include <algorithm>
#include <cctype>

namespace vell::psyche {
namespace {

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The type of a typed event, when `body` is one.
std::optional<std::string_view> event_type(std::string_view body) {
  auto event = split_event(body);
  if (!event) {
    return std::nullopt;
  }
  return event_attribute(event->attributes, "type");
}

bool is_event_of(std::string_view body, std::string_view type) {
  auto found = event_type(body);
  return found && equals_ignoring_case(*found, type);
}

} // namespace

std::string_view kind_name(InputKind kind) {
  switch (kind) {
  case InputKind::commune: return "commune";
  case InputKind::echo_commune: return "echo commune";
  case InputKind::pulse_trigger: return "pulse trigger";
  case InputKind::schedule_pulse: return "schedule request";
  case InputKind::signoff: return "signoff";
  case InputKind::user_directive: return "user directive";
  case InputKind::git_warning: return "git warning";
  case InputKind::summary_request: return "summary request";
  case InputKind::message: return "message";
  }
  return "message";
}

InputKind classify(const Parties& parties, std::string_view sender, std::string_view body) {
  bool from_self = sender == parties.self;
  bool from_psyche = sender == parties.psyche;
  if ((from_self || from_psyche) && trimmed(body) == "INIT_SIGNOFF") {
    return InputKind::signoff;
  }
  if (is_event_of(body, "commune") || starts_with(trimmed(body), "COMMUNE (")) {
    return InputKind::commune;
  }
  if (is_event_of(body, "echo_commune")) {
    return InputKind::echo_commune;
  }
  if (from_psyche && parse_summary_request(body)) {
    return InputKind::summary_request;
  }
  if (from_psyche && starts_with(trimmed(body), "PULSE_TRIGGER (")) {
    return InputKind::pulse_trigger;
  }
  if (from_self && body.find("SCHEDULE_PULSE (") != std::string_view::npos) {
    return InputKind::schedule_pulse;
  }
  if (starts_with(body, "[USER-DIRECTIVE]")) {
    return InputKind::user_directive;
  }
  if (from_psyche && body.find("WARNING: git is not installed") != std::string_view::npos) {
    return InputKind::git_warning;
  }
  return InputKind::message;
}

std::string agent_view(std::string_view body) {
  auto event = split_event(body);
  if (!event) {
    return std::string(body);
  }
  auto type = event_attribute(event->attributes, "type");
  if (!type || !(equals_ignoring_case(*type, "commune") || equals_ignoring_case(*type, "echo_commune"))) {
    return std::string(body);
  }
  return "<EVENT " + std::string(event->attributes) + ">" + decode_event_body(event->body) + "</EVENT>";
}

std::string compose_input(std::string_view sender, std::string_view body, const std::vector<std::string>& passive) {
  std::string input;
  for (const auto& block : passive) {
    input += block;
  }
  input += "[MESSAGE from=\"" + std::string(sender) + "\"]\n";
  std::string message = agent_view(body);
  input += message;
  if (message.empty() || message.back() != '\n') {
    input += '\n';
  }
  input += "[/MESSAGE]\n";
  return input;
}

std::string passive_block(std::string_view kind, const std::vector<std::string>& lines) {
  std::string block = "[PASSIVE_CONTEXT kind=\"" + std::string(kind) + "\"]\n";
  for (const auto& line : lines) {
    block += line + "\n";
  }
  block += "[/PASSIVE_CONTEXT]\n";
  return block;
}

} // namespace vell::psyche
