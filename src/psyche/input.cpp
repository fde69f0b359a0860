#include "psyche/input.hpp"

#include "core/event.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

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

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The names quoted after "[" and "<" (each also after a "/"), and those
// quoted where they stand.
constexpr std::array<std::string_view, 6> k_bracket_names = {"MESSAGE", "PASSIVE_CONTEXT", "REPLY",
                                                             "NOTIFY",  "COMMUNE",         "USER-DIRECTIVE"};
constexpr std::array<std::string_view, 1> k_angle_names = {"EVENT"};
constexpr std::array<std::string_view, 2> k_bare_names = {"CURRENT_LIVE_CONTEXT", "CURRENT_PROJECT_CONTEXT"};

template <std::size_t N> bool names_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return starts_with_ignoring_case(text, name); });
}

// A token's place: where its backslashes go (`at`), how many are there
// already, and how far the token's name reaches (for the caller to skip).
struct TokenAt {
  std::size_t at = 0;
  std::size_t backslashes = 0;
  bool user_directive = false;
};

// The token whose backslash place is `pos`, if one is. `pos` follows a "[" or
// a "<" (`bracket`), or stands anywhere for a bare name (`bracket` 0).
std::optional<TokenAt> token_at(std::string_view text, std::size_t pos, char bracket) {
  std::size_t run = 0;
  while (pos + run < text.size() && text[pos + run] == '\\') {
    ++run;
  }
  std::string_view rest = text.substr(pos + run);
  if (bracket == '[' || bracket == '<') {
    std::string_view name = !rest.empty() && rest.front() == '/' ? rest.substr(1) : rest;
    bool named = bracket == '[' ? names_one_of(name, k_bracket_names) : names_one_of(name, k_angle_names);
    if (named) {
      return TokenAt{pos, run,
                     bracket == '[' && rest.front() != '/' && starts_with_ignoring_case(name, "USER-DIRECTIVE")};
    }
    return std::nullopt;
  }
  if (names_one_of(rest, k_bare_names)) {
    return TokenAt{pos, run, false};
  }
  return std::nullopt;
}

// Walks `text` and calls `token` at every token place, `plain` with the text
// between them. A run of backslashes belongs to the token it leads to.
template <typename Token, typename Plain> void walk_tokens(std::string_view text, Token token, Plain plain) {
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    std::optional<TokenAt> found;
    if (c == '[' || c == '<') {
      found = token_at(text, pos + 1, c);
      if (!found) {
        // A bracket before a bare name: the name's place is after the bracket.
        ++pos;
        continue;
      }
    } else if ((c == '\\' || c == 'C' || c == 'c') && (pos == 0 || text[pos - 1] != '\\')) {
      found = token_at(text, pos, 0);
    }
    if (!found) {
      ++pos;
      continue;
    }
    plain(text.substr(copied, found->at - copied));
    token(*found);
    copied = found->at + found->backslashes;
    pos = copied + 1; // the name's first character can start nothing of its own
  }
  plain(text.substr(copied));
}

// The type of a typed event, when `body` is one whose `from` names `sender`.
struct OwnEvent {
  EventParts parts;
  std::string_view type;
};

std::optional<OwnEvent> own_event(std::string_view sender, std::string_view body) {
  auto event = split_event(body);
  if (!event) {
    return std::nullopt;
  }
  auto type = event_attribute(event->attributes, "type");
  auto from = event_attribute(event->attributes, "from");
  if (!type || !from || *from != sender) {
    return std::nullopt;
  }
  return OwnEvent{*event, *type};
}

bool is_event_of(std::string_view sender, std::string_view body, std::string_view type) {
  auto event = own_event(sender, body);
  return event && equals_ignoring_case(event->type, type);
}

// A typed commune or echo commune from its own sender: its attributes and
// its body decoded.
std::optional<std::pair<std::string_view, std::string>> decoded_event(std::string_view sender, std::string_view body) {
  auto event = own_event(sender, body);
  if (!event || !(equals_ignoring_case(event->type, "commune") || equals_ignoring_case(event->type, "echo_commune"))) {
    return std::nullopt;
  }
  return std::make_pair(event->parts.attributes, decode_event_body(event->parts.body));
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
  if (is_event_of(sender, body, "commune") || (from_self && starts_with(trimmed(body), "COMMUNE ("))) {
    return InputKind::commune;
  }
  if (is_event_of(sender, body, "echo_commune")) {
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

std::string quote_text(std::string_view raw, QuoteAt at) {
  const std::string text = replace_invalid_utf8(raw);
  std::string out;
  out.reserve(text.size() + 16);
  walk_tokens(
      text,
      [&](const TokenAt& token) {
        // The directive that opens a message is the one place it means something.
        bool opening = at == QuoteAt::message_start && token.at == 1 && token.backslashes == 0 && token.user_directive;
        out.append(token.backslashes + (opening ? 0 : 1), '\\');
      },
      [&](std::string_view plain) { out += plain; });
  return out;
}

std::string unquote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk_tokens(
      text, [&](const TokenAt& token) { out.append(token.backslashes > 0 ? token.backslashes - 1 : 0, '\\'); },
      [&](std::string_view plain) { out += plain; });
  return out;
}

AgentInput& AgentInput::operator+=(const AgentInput& more) {
  text += more.text;
  quoted.insert(quoted.end(), more.quoted.begin(), more.quoted.end());
  return *this;
}

std::string agent_view(std::string_view sender, std::string_view body) {
  if (auto event = decoded_event(sender, body)) {
    return "<EVENT " + std::string(event->first) + ">" + event->second + "</EVENT>";
  }
  return std::string(body);
}

AgentInput compose_input(std::string_view sender, std::string_view body, const std::vector<AgentInput>& passive) {
  AgentInput input;
  for (const auto& block : passive) {
    input += block;
  }
  std::string message;
  if (auto event = decoded_event(sender, body)) {
    // The event's own tags are structure the wrapper vouches for: its sender
    // is the message's.
    message = "<EVENT " + quote_text(event->first) + ">" + quote_text(event->second) + "</EVENT>";
  } else {
    message = quote_text(body, QuoteAt::message_start);
  }
  input.quoted.push_back(agent_view(sender, body));
  input.text += "[MESSAGE from=\"" + std::string(sender) + "\"]\n";
  input.text += message;
  if (message.empty() || message.back() != '\n') {
    input.text += '\n';
  }
  input.text += "[/MESSAGE]\n";
  return input;
}

AgentInput passive_block(std::string_view kind, const std::vector<std::string>& lines) {
  AgentInput block;
  block.text = "[PASSIVE_CONTEXT kind=\"" + std::string(kind) + "\"]\n";
  for (const auto& line : lines) {
    block.text += quote_text(line) + "\n";
    block.quoted.push_back(line);
  }
  block.text += "[/PASSIVE_CONTEXT]\n";
  return block;
}

} // namespace vell::psyche
