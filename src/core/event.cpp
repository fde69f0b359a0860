/*
 * Builds and reads one-line event texts: a body is escaped so that it holds no raw line breaks,
 * quotes or angle brackets, then wrapped in an <EVENT> tag with from, timestamp and, for echo
 * events, a note. summary_request and parse_summary_request write and read a SUMMARY_REQUEST
 * prefix followed by a JSON object. split_event and event_attribute take an event text apart, and
 * decode_event_body reverses encode_event_body.
 */
#include "core/event.hpp"

#include <nlohmann/json.hpp>

namespace vell {

// Trailing line breaks are dropped first. Each character is escaped once, in one pass, and both
// CRLF and a lone CR become a single <br>: "a<b\r\nc\n" gives "a&lt;b<br>c".
std::string encode_event_body(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
    body.remove_suffix(1);
  }
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\r':
      if (i + 1 < body.size() && body[i + 1] == '\n') {
        ++i;
      }
      out += "<br>";
      break;
    case '\n': out += "<br>"; break;
    default: out += c;
    }
  }
  return out;
}

// self and timestamp are inserted as they are given; only the body is escaped.
std::string commune_event(std::string_view self, std::string_view timestamp, std::string_view body) {
  std::string event = "<EVENT type=\"commune\" from=\"";
  event += self;
  event += "\" timestamp=\"";
  event += timestamp;
  event += "\">";
  event += encode_event_body(body);
  event += "</EVENT>";
  return event;
}

// A value outside the enum gives an empty note.
std::string_view echo_note_text(EchoNote note) {
  switch (note) {
  case EchoNote::clear: return "Echo commune brief \u2014 auto-fired on clear";
  case EchoNote::compact: return "Echo commune brief \u2014 auto-fired on compact";
  case EchoNote::orphan_teardown: return "Echo commune \u2014 orphan teardown";
  }
  return "";
}

std::string echo_commune_event(std::string_view psyche, std::string_view timestamp, EchoNote note,
                               std::string_view body) {
  std::string event = "<EVENT type=\"echo_commune\" from=\"";
  event += psyche;
  event += "\" timestamp=\"";
  event += timestamp;
  event += "\" note=\"";
  event += echo_note_text(note);
  event += "\">";
  event += encode_event_body(body);
  event += "</EVENT>";
  return event;
}

namespace {

constexpr std::string_view k_summary_request = "SUMMARY_REQUEST ";

} // namespace

// Any note other than compact is written as "clear". The JSON is dumped on one line, with invalid
// UTF-8 replaced, so the request stays a single line.
std::string summary_request(const SummaryRequest& request) {
  nlohmann::json line = {{"note", request.note == EchoNote::compact ? "compact" : "clear"},
                         {"requested", request.requested}};
  if (request.transcript_path) {
    line["transcript_path"] = *request.transcript_path;
  }
  return std::string(k_summary_request) + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The prefix must match exactly, and parsing does not throw. note must be "clear" or "compact";
// requested and transcript_path are optional, and a value of the wrong type is ignored.
std::optional<SummaryRequest> parse_summary_request(std::string_view body) {
  if (body.substr(0, k_summary_request.size()) != k_summary_request) {
    return std::nullopt;
  }
  auto line = nlohmann::json::parse(body.substr(k_summary_request.size()), nullptr, false);
  if (line.is_discarded() || !line.is_object()) {
    return std::nullopt;
  }
  SummaryRequest request;
  auto note = line.find("note");
  if (note == line.end() || !note->is_string()) {
    return std::nullopt;
  }
  if (*note == "clear") {
    request.note = EchoNote::clear;
  } else if (*note == "compact") {
    request.note = EchoNote::compact;
  } else {
    return std::nullopt;
  }
  if (auto at = line.find("requested"); at != line.end() && at->is_string()) {
    request.requested = at->get<std::string>();
  }
  if (auto at = line.find("transcript_path"); at != line.end() && at->is_string()) {
    request.transcript_path = at->get<std::string>();
  }
  return request;
}

namespace {

// Each occurrence of `from`, left to right, made `to`; what `to` brings is
// not looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  // The search goes on from just past each replacement, so text brought in by `to` is never
  // matched again.
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

} // namespace

// The order undoes encode_event_body: "&lt;br&gt;" becomes "<br>" only after the <br> pass has
// run, so it stays literal text. &amp; goes last, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_event_body(std::string_view encoded) {
  std::string out = replace_all(encoded, "<br>", "\n");
  out = replace_all(out, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

// The tag ends at the first '>', which an escaped body and attributes cannot contain. For example,
// "<EVENT a=\"1\">hi</EVENT>\n" gives the attributes a="1" and the body hi. A '>' found only
// inside the closing tag is refused.
std::optional<EventParts> split_event(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  constexpr std::string_view k_open = "<EVENT ";
  constexpr std::string_view k_close = "</EVENT>";
  if (text.substr(0, k_open.size()) != k_open || text.size() < k_open.size() + k_close.size() ||
      text.substr(text.size() - k_close.size()) != k_close) {
    return std::nullopt;
  }
  auto end_of_tag = text.find('>');
  if (end_of_tag == std::string_view::npos || end_of_tag + k_close.size() > text.size()) {
    return std::nullopt;
  }
  return EventParts{text.substr(k_open.size(), end_of_tag - k_open.size()),
                    text.substr(end_of_tag + 1, text.size() - k_close.size() - end_of_tag - 1)};
}

// Walks name="value" pairs separated by spaces, with each value ending at the next quote. The
// first exact name match wins, so type="commune" from="x" asked for "from" gives x. A malformed
// rest gives nullopt.
std::optional<std::string_view> event_attribute(std::string_view attributes, std::string_view name) {
  std::size_t pos = 0;
  while (pos < attributes.size()) {
    while (pos < attributes.size() && attributes[pos] == ' ') {
      ++pos;
    }
    auto eq = attributes.find("=\"", pos);
    if (eq == std::string_view::npos) {
      return std::nullopt;
    }
    auto close = attributes.find('"', eq + 2);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    if (attributes.substr(pos, eq - pos) == name) {
      return attributes.substr(eq + 2, close - eq - 2);
    }
    pos = close + 1;
  }
  return std::nullopt;
}

} // namespace vell
