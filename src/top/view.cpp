/*
 * Turns model data into fixed-width text lines and measures text in terminal columns. A small
 * UTF-8 decoder (next_char) and a width table of fixed code point ranges (width_of) drive
 * columns_of, fit and ascii_only. The helpers left and right pad a column by those widths. The
 * header, attention, perch, psyche and flow builders pass store text through terminal_safe before
 * laying it out.
 */
#include "top/view.hpp"

#include "core/display.hpp"
#include "core/utf8.hpp"
#include "os/clock.hpp"

#include <algorithm>

namespace vell::top {

namespace {

// The next character of UTF-8 text at `at`: its code point and length.
// A byte that starts no well-formed character counts as one of its own.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: below 0x80 one byte, 0xC0 and up two, 0xE0 and up three, 0xF0
  // and up four. A stray continuation byte (0x80–0xBF) counts as one byte and becomes U+FFFD
  // below.
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text yields U+FFFD for one byte, so scanning resumes at
  // the next byte.
  if (at + length > text.size()) {
    return {0xFFFD, 1};
  }
  if (length == 1) {
    return {byte < 0x80 ? byte : 0xFFFD, 1};
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t point = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto more = static_cast<unsigned char>(text[at + i]);
    if ((more & 0xC0) != 0x80) {
      return {0xFFFD, 1};
    }
    point = (point << 6) | (more & 0x3F);
  }
  return {point, length};
}

std::size_t width_of(char32_t c) {
  // Zero width covers combining diacritics, zero-width spaces, joiners and marks, variation
  // selectors, and combining marks for symbols.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0x20D0 && c <= 0x20FF)) {
    return 0;
  }
  // Double width covers Hangul Jamo and syllables, the CJK ranges, fullwidth forms, two emoji
  // ranges, and planes 2 and 3. Everything else counts as one column.
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

std::string right(const std::string& text, std::size_t width) {
  std::size_t shown = columns_of(text);
  // Pads on the left; text already as wide or wider is returned whole, uncut.
  return shown >= width ? text : std::string(width - shown, ' ') + text;
}

// A column of `width`; a longer text is kept whole, one space after it.
std::string left(std::string text, std::size_t width) {
  std::size_t shown = columns_of(text);
  if (shown != width) {
    // Example: "PERCH" in 12 columns gets 7 spaces. Text of exactly the width is unchanged, and
    // longer text gets one space so it never touches the next column.
    text.append(shown < width ? width - shown : 1, ' ');
  }
  return text;
}

std::string ago(const std::optional<std::string>& t, std::int64_t now) {
  if (!t) {
    return "-";
  }
  std::string age = age_of(*t, now);
  // "-" stands for no time at all, and "?" for a time that age_of could not turn into an age.
  return age.empty() ? "?" : age;
}

} // namespace

std::size_t columns_of(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = next_char(text, at);
    columns += width_of(c);
    at += length;
  }
  return columns;
}

std::string fit(std::string_view text, std::size_t width) {
  std::size_t columns = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto [c, length] = next_char(text, at);
    std::size_t w = width_of(c);
    // The first character that would pass the width ends the cut, so "ab" followed by a wide
    // character fits 3 columns as "ab". Zero-width characters right after a full line are still
    // kept.
    if (columns + w > width) {
      break;
    }
    columns += w;
    at += length;
  }
  return std::string(text.substr(0, at));
}

std::string ascii_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = next_char(text, at);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == U'→') {
      out += "->";
    } else if (c == U'·') {
      out += '-';
    } else {
      out += '?';
    }
    at += length;
  }
  return out;
}

std::vector<std::string> header_lines(const Snapshot& s) {
  std::vector<std::string> lines;
  std::string first = "vell top · node ";
  first.append(terminal_safe(s.node))
      .append(" · ")
      .append(terminal_safe(s.root))
      .append(" · ")
      .append(os::local_time(s.taken_s).substr(11));
  lines.push_back(std::move(first));
  if (!s.root_exists) {
    lines.push_back("no state root at " + terminal_safe(s.root) + " yet: nothing has been set up");
  } else {
    std::string counts = "perches: ";
    counts.append(std::to_string(s.active))
        .append(" active, ")
        .append(std::to_string(s.offline))
        .append(" offline, ")
        .append(std::to_string(s.broken))
        .append(" broken")
        .append(s.unknown > 0 ? ", " + std::to_string(s.unknown) + " could not be told" : "")
        .append(" · pending: ")
        .append(std::to_string(s.pending))
        .append(" · filed: ")
        .append(std::to_string(s.filed_minute))
        .append(" in 1 min, ")
        .append(std::to_string(s.filed_hour))
        .append(s.hour_complete ? "" : "+")
        .append(" in 1 h");
    lines.push_back(std::move(counts));
  }
  for (const auto& error : s.errors) {
    lines.push_back("error: " + terminal_safe(error));
  }
  if (s.journal_skipped > 0) {
    lines.push_back("journal: " + std::to_string(s.journal_skipped) + " line(s) could not be read and were skipped");
  }
  return lines;
}

std::string attention_line(const Attention& item) {
  std::string line = right(item.age_s ? age_text(*item.age_s) : "-", 8);
  line.append("  ").append(terminal_safe(item.text));
  return line;
}

std::string perch_head(std::size_t id_width) {
  std::string line = left("PERCH", id_width);
  line.append(" ")
      .append(left("STATE", 8))
      .append(left("LISTEN", 8))
      .append(right("PEND", 5))
      .append(right("OLDEST", 8))
      .append(right("HANDED", 8))
      .append("  ")
      .append(left("SESSION", 12))
      .append("PROJECT");
  return line;
}

std::string perch_line(const PerchRow& row, std::int64_t now, std::size_t id_width) {
  // Indentation is two spaces per depth. An id longer than id_width pushes the rest of the row to
  // the right instead of being cut.
  std::string id(row.depth * 2, ' ');
  id.append(terminal_safe(row.id));
  std::string line = left(id, id_width);
  line.append(" ")
      .append(left(row.state, 8))
      .append(left(row.listening.empty() ? "-" : row.listening, 8))
      .append(right(row.pending ? std::to_string(*row.pending) : "?", 5))
      .append(right(row.oldest_s ? age_text(*row.oldest_s) : "-", 8))
      .append(right(ago(row.handed_out, now), 8))
      .append("  ")
      .append(left(row.session.empty() ? "-" : terminal_safe(row.session), 12))
      .append(row.project.empty() ? "-" : terminal_safe(row.project));
  if (!row.problem.empty()) {
    line.append("  (").append(terminal_safe(row.problem)).append(")");
  }
  // Any trailing spaces are removed, so a row never ends in padding.
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

std::string psyche_line(const PsycheFacts& facts, std::int64_t now, std::size_t indent) {
  std::string line(indent, ' ');
  line.append("psyche: ").append(facts.running ? "running" : "not running");
  if (facts.unwell) {
    line.append(", unwell");
  }
  line.append(" · last input ");
  if (facts.last_input) {
    line.append(ago(facts.last_input, now)).append(" ago");
  } else {
    line.append("-");
  }
  line.append(" · ")
      .append(facts.waiting ? std::to_string(*facts.waiting) : "?")
      .append(" waiting · ")
      .append(facts.pulses ? std::to_string(*facts.pulses) : "?")
      .append(facts.pulses == std::optional<std::size_t>(1) ? " pulse · " : " pulses · ")
      .append(std::to_string(facts.dead_letters))
      .append(facts.dead_letters == 1 ? " dead letter" : " dead letters");
  return line;
}

std::size_t id_width_for(const std::vector<const PerchRow*>& rows, std::size_t least, std::size_t most) {
  std::size_t width = least;
  for (const auto* row : rows) {
    // The width counts the indentation and the id as terminal_safe renders it, since that is what
    // perch_line prints. Ids wider than most overflow through left.
    width = std::max(width, row->depth * 2 + columns_of(terminal_safe(row->id)));
  }
  return std::min(width, most);
}

std::string flow_line(const JournalEvent& event, Clock clock) {
  std::string line = event_line(event);
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  // "YYYY-MM-DD HH:MM:SS  ...": the day is left out where room is short.
  if (clock == Clock::time && line.size() > 11 && line[4] == '-' && line[10] == ' ') {
    line.erase(0, 11);
  }
  return line;
}

} // namespace vell::top
