// Texts for people: durations as they are typed (90s, 10m) and ages as
// they are read ("12 min"), sizes, and the one-line forms of a journal
// event and of a pending message that `log`, `inbox` and `top` share.
// Whatever came from outside is made safe to print (terminal_safe).
#pragma once

#include "core/inbox.hpp"
#include "core/journal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Seconds in a duration: a number with s, m, h or d ("90s", "10m");
// nullopt for anything else or more than a hundred years.
std::optional<std::int64_t> duration_seconds(std::string_view text);

// How long `seconds` is, as a person reads it: "42 s" below two minutes,
// then "12 min", "5 h", "3 days". A negative span reads as "0 s".
std::string age_text(std::int64_t seconds);

// The age of a UTC time ("2026-12-13T09:00:00Z", a fraction allowed) at
// `now` (Unix seconds) as age_text says it; empty when `t` is no such time.
std::string age_of(const std::string& t, std::int64_t now);

// A UTC time as the local clock reads it ("YYYY-MM-DD HH:MM:SS"); a text
// that is no time is shown as it is, made safe to print.
std::string local_of(const std::string& t);

// The first 8 digits of a message id.
std::string short_id(const std::string& id);

// A size: "512 B", "12 KiB", "3 MiB".
std::string size_text(std::uint64_t bytes);

// `text` followed by spaces up to `width` characters (a UTF-8 character
// counts once); a longer text is left as it is.
std::string padded(std::string text, std::size_t width);

// One journal event as a line of columns, ending in a newline: local time,
// event, from → to, size, short id, then what else it says, each text made
// safe to print.
std::string event_line(const JournalEvent& e);

// One pending message as `inbox` lists it, ending in a newline: arrival
// number, short id, sender, kind, age at `now`, size.
std::string inbox_line(const Message& message, std::int64_t filed_s, std::uint64_t bytes, std::int64_t now);

} // namespace vell
