// The typed events vell delivers to a Psyche.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// `body` kept on one line for an event: '&' first, so that entities made here
// are not escaped twice, then '<', '>' and '"' as entities, and every line
// break (LF, CRLF or a lone CR) as "<br>". Line breaks at the very end are
// framing, not content, and are dropped.
std::string encode_event_body(std::string_view body);

// <EVENT type="commune" from="SELF" timestamp="TIMESTAMP">BODY</EVENT>, the
// body encoded; `self` and `timestamp` must already be safe (a perch id, an
// ISO time). No final newline.
std::string commune_event(std::string_view self, std::string_view timestamp, std::string_view body);

// Why an echo commune was fired: the note it carries.
enum class EchoNote { clear, compact, orphan_teardown };

// "Echo commune brief — auto-fired on clear", "... on compact",
// "Echo commune — orphan teardown".
std::string_view echo_note_text(EchoNote note);

// <EVENT type="echo_commune" from="PSYCHE" timestamp="TIMESTAMP"
// note="NOTE">BODY</EVENT>, the body encoded as a commune's. No final newline.
std::string echo_commune_event(std::string_view psyche, std::string_view timestamp, EchoNote note,
                               std::string_view body);

// What the session hooks ask of a running Psyche after a clear or a
// compact: a summary of Self's work, to come back as an echo commune.
// Filed from the Psyche's own perch as one line:
//   SUMMARY_REQUEST {"note":"clear","requested":"TIMESTAMP","transcript_path":"PATH"}
struct SummaryRequest {
  EchoNote note = EchoNote::clear;
  std::string requested; // when the hook asked
  std::optional<std::string> transcript_path;
};

std::string summary_request(const SummaryRequest& request);

// The request in `body`, when it is one (note clear or compact).
std::optional<SummaryRequest> parse_summary_request(std::string_view body);

// The inverse of encode_event_body for the Psyche: "<br>" to a line feed,
// then &lt;, &gt; and &quot;, and &amp; last, so that an encoded "&amp;lt;"
// comes back as "&lt;", never as "<". A "<br>" the writer typed survives:
// its '<' was encoded first.
std::string decode_event_body(std::string_view encoded);

// One typed event, split: `<EVENT ATTRIBUTES>BODY</EVENT>`, line breaks after
// it allowed. The attributes are kept as written.
struct EventParts {
  std::string_view attributes;
  std::string_view body;
};

// The parts of `text` when it is one typed event; nullopt otherwise.
std::optional<EventParts> split_event(std::string_view text);

// The value of attribute `name` (name="value") in an event's attributes.
std::optional<std::string_view> event_attribute(std::string_view attributes, std::string_view name);

} // namespace vell
