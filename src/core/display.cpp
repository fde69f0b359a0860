/*
 * Formats durations, ages, times, sizes and fixed-width columns for people, and builds the
 * one-line forms of journal events and pending messages from these pieces. event_line and
 * inbox_line use padded, short_id, size_text and age_text, and text that came from outside passes
 * through terminal_safe before it is padded.
 */
#include "core/display.hpp"

#include "core/numbers.hpp"
#include "core/utf8.hpp"
#include "os/clock.hpp"

#include <algorithm>

namespace vell {

// The last character sets the unit and the rest is parsed as a decimal. The limit divides a
// hundred 365-day years by the unit, so the product never goes above 3153600000: "10m" gives 600,
// and "36501d" is refused.
std::optional<std::int64_t> duration_seconds(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t scale = 1;
  switch (text.back()) {
  case 's': scale = 1; break;
  case 'm': scale = 60; break;
  case 'h': scale = 3600; break;
  case 'd': scale = 86400; break;
  default: return std::nullopt;
  }
  auto value = parse_decimal(text.substr(0, text.size() - 1));
  if (!value || *value > std::uint64_t{100} * 365 * 86400 / static_cast<std::uint64_t>(scale)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*value) * scale;
}

// Each unit truncates: 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min", 7200 gives "2
// h", 172799 gives "47 h" and 172800 gives "2 days".
std::string age_text(std::int64_t seconds) {
  std::int64_t s = std::max<std::int64_t>(0, seconds);
  if (s < 120) {
    return std::to_string(s) + " s";
  }
  if (s < 7200) {
    return std::to_string(s / 60) + " min";
  }
  if (s < 172800) {
    return std::to_string(s / 3600) + " h";
  }
  return std::to_string(s / 86400) + " days";
}

std::string age_of(const std::string& t, std::int64_t now) {
  auto at = os::parse_utc_iso(t);
  if (!at) {
    return "";
  }
  return age_text(now - *at);
}

std::string local_of(const std::string& t) {
  auto at = os::parse_utc_iso(t);
  return at ? os::local_time(*at) : terminal_safe(t);
}

std::string short_id(const std::string& id) {
  return id.size() > 8 ? id.substr(0, 8) : id;
}

// Each unit truncates and takes over at ten of itself: 10239 gives "10239 B", 10240 gives "10
// KiB", and 10 MiB and above are shown in MiB.
std::string size_text(std::uint64_t n) {
  constexpr std::uint64_t k_kib = 1024;
  if (n < 10 * k_kib) {
    return std::to_string(n) + " B";
  }
  if (n < 10 * k_kib * k_kib) {
    return std::to_string(n / k_kib) + " KiB";
  }
  return std::to_string(n / (k_kib * k_kib)) + " MiB";
}

std::string padded(std::string text, std::size_t width) {
  // Columns count characters, not bytes: continuation bytes take no room.
  std::size_t shown = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // "→" is three bytes but counts as one character, so padding it to 3 adds two spaces.
  if (shown < width) {
    text.append(width - shown, ' ');
  }
  return text;
}

// The who column shows "from → to" when either one is set, and otherwise the perch.
std::string event_line(const JournalEvent& e) {
  std::string from = e.text("from");
  std::string to = e.text("to");
  std::string who =
      !from.empty() || !to.empty() ? terminal_safe(from) + " → " + terminal_safe(to) : terminal_safe(e.perch);
  std::string detail;
  // Keys already shown in columns and null values are left out. Strings are shown as they are;
  // other values are dumped as JSON, with invalid UTF-8 replaced.
  for (const auto& [key, value] : e.json.items()) {
    if (key == "t" || key == "event" || key == "perch" || key == "id" || key == "from" || key == "to" ||
        key == "bytes") {
      continue;
    }
    if (value.is_null()) {
      continue;
    }
    std::string shown = value.is_string() ? value.get<std::string>()
                                          : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    detail.append(detail.empty() ? "" : " ").append(terminal_safe(key)).append("=").append(terminal_safe(shown));
  }
  auto bytes = e.json.find("bytes");
  // The size column is filled only for an unsigned number; anything else leaves it blank.
  std::string size = bytes != e.json.end() && bytes->is_number_unsigned() ? size_text(bytes->get<std::uint64_t>()) : "";
  std::string line = local_of(e.t) + "  " + padded(terminal_safe(e.event), 18) + padded(who, 28) + " " +
                     padded(size, 9) + " " + padded(terminal_safe(short_id(e.id)), 9) + detail;
  // Trailing padding is trimmed, so a line without detail does not end in the spaces of its last
  // columns.
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line + "\n";
}

std::string inbox_line(const Message& message, std::int64_t filed_s, std::uint64_t bytes, std::int64_t now) {
  std::string line = std::to_string(message.seq);
  line.append("  ")
      .append(padded(message.id.empty() ? "-" : short_id(message.id), 9))
      .append(padded(terminal_safe(message.sender), 20))
      .append(" ")
      .append(padded(message.deferred == Deferred::yes ? "deferred" : "normal", 9))
      .append(padded(age_text(now - filed_s), 9))
      .append(size_text(bytes))
      .append("\n");
  return line;
}

} // namespace vell
