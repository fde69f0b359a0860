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
//
// Only the wrapper writes structure. Every text it quotes (a message, a
// saved context, a reminder) is made UTF-8 (U+FFFD for bytes that are not)
// and has its tokens quoted (quote_text), so no sender can open or close a
// frame, a block or a marker pair in what the agent reads.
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
// is a message from SELF holding "SCHEDULE_PULSE (". A typed event counts
// only when its `from` names the message's sender.
InputKind classify(const Parties& parties, std::string_view sender, std::string_view body);

// Where a quoted text stands: at the start of a message, a
// "[USER-DIRECTIVE]" that opens it is the one the agent acts on and stays
// as written; anywhere else it is quoted like every other token.
enum class QuoteAt { anywhere, message_start };

// `text` made safe to stand inside the agent's input, reversibly: bytes
// that are not UTF-8 become U+FFFD, and one backslash goes in front of the
// name of every token the frame or the markers use, after its bracket:
//   [MESSAGE  [/MESSAGE  [PASSIVE_CONTEXT  [/PASSIVE_CONTEXT  [REPLY  [/REPLY
//   [NOTIFY  [/NOTIFY  [COMMUNE  [/COMMUNE  [USER-DIRECTIVE  <EVENT  </EVENT
//   CURRENT_LIVE_CONTEXT  CURRENT_PROJECT_CONTEXT
// (names in any case) become "[\/MESSAGE", "<\EVENT", "\CURRENT_LIVE_CONTEXT";
// backslashes already in that place get one more, so "[\NOTIFY" becomes
// "[\\NOTIFY". Reading takes one backslash away (unquote_text).
std::string quote_text(std::string_view text, QuoteAt at = QuoteAt::anywhere);

// The inverse of quote_text for UTF-8 text: one backslash taken from each
// quoted token.
std::string unquote_text(std::string_view text);

// What the agent is given, and the texts quoted in it as they were written
// (before quoting): a marker pair the agent's response only repeats from
// them was never the agent's to send.
struct AgentInput {
  std::string text;
  std::vector<std::string> quoted;

  AgentInput& operator+=(const AgentInput& more);
};

// The message as the agent reads it, unquoted: a typed commune or echo
// commune whose `from` names `sender`, with its body decoded (its attributes
// as they were); anything else as is.
std::string agent_view(std::string_view sender, std::string_view body);

// The frame around one message from `sender`, after `passive`: the whole
// text for the agent's standard input but for the baseline blocks.
AgentInput compose_input(std::string_view sender, std::string_view body, const std::vector<AgentInput>& passive);

// One passive context block of `kind` holding `lines`, each quoted.
AgentInput passive_block(std::string_view kind, const std::vector<std::string>& lines);

} // namespace vell::psyche
