/*
 * Parses SCHEDULE_PULSE requests and keeps scheduled pulses in a JSON file through PulseBook. load
 * replaces the in-memory list with the file's contents, and add appends a pulse and saves at once.
 * take_due removes due pulses from memory only, so the file still holds them until the next save.
 * Every save rewrites the whole file from m_pulses. peek reads a file without touching any book.
 */
#include "psyche/pulses.hpp"

#include "core/error.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace vell::psyche {
namespace {

using Json = nlohmann::json;

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The pulses of a pulses file's text; nullopt when it is not one.
std::optional<std::vector<ScheduledPulse>> parse_book(const std::string& text) {
  // The third argument, false, turns off exceptions: malformed JSON yields a discarded value
  // instead of throwing.
  auto json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("pulses") || !json["pulses"].is_array()) {
    return std::nullopt;
  }
  std::vector<ScheduledPulse> pulses;
  for (const auto& entry : json["pulses"]) {
    // One malformed entry rejects the whole file, so load moves the file aside rather than keeping
    // part of it. The fields requested and source are optional and stay empty when absent.
    if (!entry.is_object() || !entry.contains("epoch") || !entry["epoch"].is_number_integer() ||
        !entry.contains("message") || !entry["message"].is_string()) {
      return std::nullopt;
    }
    ScheduledPulse pulse;
    pulse.epoch = entry["epoch"].get<std::int64_t>();
    pulse.message = entry["message"].get<std::string>();
    if (entry.contains("requested") && entry["requested"].is_string()) {
      pulse.requested = entry["requested"].get<std::string>();
    }
    if (entry.contains("source") && entry["source"].is_string()) {
      pulse.source = entry["source"].get<std::string>();
    }
    pulses.push_back(std::move(pulse));
  }
  return pulses;
}

} // namespace

std::variant<PulseRequest, std::string> parse_pulse_request(std::string_view body) {
  constexpr std::string_view k_head = "SCHEDULE_PULSE (";
  // Only the first occurrence counts, and any text before it is ignored. For example,
  // "SCHEDULE_PULSE (9am): 1767225600 -- stand up" gives timestamp "9am", epoch 1767225600 and
  // message "stand up".
  auto at = body.find(k_head);
  if (at == std::string_view::npos) {
    return std::string("no SCHEDULE_PULSE in it");
  }
  std::string_view rest = body.substr(at + k_head.size());
  auto close = rest.find("):");
  if (close == std::string_view::npos) {
    return std::string("no '):' after the timestamp");
  }
  PulseRequest request;
  request.timestamp = std::string(rest.substr(0, close));
  rest = rest.substr(close + 2);
  // find_first_not_of returns npos when the rest is all blanks; min clamps that to the size, which
  // leaves rest empty.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  auto dashes = rest.find(" -- ");
  if (dashes == std::string_view::npos) {
    return std::string("no ' -- ' between the epoch and the message");
  }
  std::string_view epoch = rest.substr(0, dashes);
  // The whole epoch text must parse. "1767225600  -- x" (two spaces) yields an epoch of
  // "1767225600 " and fails, and a negative value parses but is rejected.
  auto [p, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), request.epoch);
  if (ec != std::errc{} || p != epoch.data() + epoch.size() || request.epoch < 0) {
    return "'" + std::string(epoch) + "' is not a Unix time in seconds";
  }
  // The message is trimmed of space, tab, CR and LF, and a blank message is rejected.
  request.message = std::string(trimmed(rest.substr(dashes + 4)));
  if (request.message.empty()) {
    return std::string("the message is empty");
  }
  return request;
}

std::optional<std::string> PulseBook::load() {
  // The list is cleared first, so a missing or moved-aside file leaves the book empty instead of
  // keeping earlier pulses.
  m_pulses.clear();
  auto text = os::read_file(m_path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    throw_system("read the scheduled pulses in", m_path, text.error());
  }
  if (auto pulses = parse_book(*text)) {
    m_pulses = std::move(*pulses);
    return std::nullopt;
  }
  // Kept for a person to read, never overwritten by a fresh book.
  std::string aside = m_path + ".unreadable-" + std::to_string(os::unix_now());
  if (auto ec = os::rename_path(m_path, aside)) {
    throw_system("move the unreadable pulses file aside from", m_path, ec);
  }
  return aside;
}

std::optional<std::vector<ScheduledPulse>> PulseBook::peek(const std::string& path) {
  auto text = os::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::vector<ScheduledPulse>{};
    }
    throw_system("read the scheduled pulses in", path, text.error());
  }
  auto pulses = parse_book(*text);
  // Only peek sorts; the book's own list keeps file order. stable_sort keeps pulses with equal
  // epochs in their file order.
  if (pulses) {
    std::stable_sort(pulses->begin(), pulses->end(),
                     [](const ScheduledPulse& a, const ScheduledPulse& b) { return a.epoch < b.epoch; });
  }
  return pulses;
}

bool PulseBook::add(ScheduledPulse pulse) {
  // An empty source is never treated as a duplicate, so pulses without a source are added every
  // time.
  if (!pulse.source.empty() && std::any_of(m_pulses.begin(), m_pulses.end(),
                                           [&](const ScheduledPulse& kept) { return kept.source == pulse.source; })) {
    return false;
  }
  m_pulses.push_back(std::move(pulse));
  // The pulse is saved at once, so the file holds it before add returns true.
  save();
  return true;
}

std::vector<ScheduledPulse> PulseBook::take_due(std::int64_t now) {
  std::vector<ScheduledPulse> due;
  // Pulses with an epoch after now stay; those at or before now are due. For example, epochs 30,
  // 10 and 20 at now 20 keep 30 and return 10, 20.
  auto split = std::stable_partition(m_pulses.begin(), m_pulses.end(),
                                     [now](const ScheduledPulse& pulse) { return pulse.epoch > now; });
  due.assign(std::make_move_iterator(split), std::make_move_iterator(m_pulses.end()));
  m_pulses.erase(split, m_pulses.end());
  std::stable_sort(due.begin(), due.end(),
                   [](const ScheduledPulse& a, const ScheduledPulse& b) { return a.epoch < b.epoch; });
  return due;
}

void PulseBook::save() const {
  Json list = Json::array();
  for (const auto& pulse : m_pulses) {
    list.push_back(
        {{"epoch", pulse.epoch}, {"message", pulse.message}, {"requested", pulse.requested}, {"source", pulse.source}});
  }
  Json file = {{"pulses", list}};
  // error_handler_t::replace writes invalid UTF-8 in a string as U+FFFD instead of making dump
  // throw.
  std::string text = file.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (auto ec = os::write_file_atomic(m_path, text, m_durable)) {
    throw_system("write the scheduled pulses to", m_path, ec);
  }
}

// A linear scan, because m_pulses stays in insertion order and is never sorted.
std::optional<std::int64_t> PulseBook::next_epoch() const {
  std::optional<std::int64_t> next;
  for (const auto& pulse : m_pulses) {
    if (!next || pulse.epoch < *next) {
      next = pulse.epoch;
    }
  }
  return next;
}

std::vector<std::string> PulseBook::outstanding_lines() const {
  std::vector<std::string> lines;
  lines.push_back("file: " + m_path);
  for (const auto& pulse : m_pulses) {
    lines.push_back("epoch " + std::to_string(pulse.epoch) + ": " +
                    Json(pulse.message).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return lines;
}

} // namespace vell::psyche
