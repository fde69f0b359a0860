// The lines `vell top` shows, the same for the plain snapshot and the full
// screen: the header, the needs-attention list, the perch table and the
// flow. Every text that came from the store or the journal is made safe to
// print here (terminal_safe), so that no id, sender, record field or body
// can move the cursor, change colours or end a line.
#pragma once

#include "top/model.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vell::top {

// The header: node and state root, then perches, pending and filed counts,
// then a line for each error and for skipped journal lines.
std::vector<std::string> header_lines(const Snapshot& snapshot);

// One thing that needs attention: its age, right-aligned, then what it is.
std::string attention_line(const Attention& item);

// The perch table's column heads, and a perch's row (workers indented
// under their parent). `id_width` is the width of the first column.
std::string perch_head(std::size_t id_width);
std::string perch_line(const PerchRow& row, std::int64_t now, std::size_t id_width);

// The line under a Self's row saying how its Psyche is.
std::string psyche_line(const PsycheFacts& facts, std::int64_t now, std::size_t indent);

// The width the first column needs for `rows` (indentation included),
// kept between `least` and `most`.
std::size_t id_width_for(const std::vector<const PerchRow*>& rows, std::size_t least, std::size_t most);

// An event of the flow, as `vell log` prints it (without the newline);
// with Clock::time, only the time of day, not the date.
enum class Clock { date_and_time, time };
std::string flow_line(const JournalEvent& event, Clock clock = Clock::date_and_time);

// How many columns a terminal gives `text` (UTF-8; wide East Asian
// characters take two, combining marks none).
std::size_t columns_of(std::string_view text);

// `text` cut to at most `width` columns, never inside a character.
std::string fit(std::string_view text, std::size_t width);

// `text` with every character outside ASCII replaced ("→" by "->", others by
// '?'): for a terminal whose locale cannot show UTF-8.
std::string ascii_only(std::string_view text);

} // namespace vell::top
