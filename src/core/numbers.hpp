// Numbers read from files vell writes itself (counters, numbered names).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

enum class TrailingSpace { refused, allowed };

// `text` as an unsigned decimal number; nullopt for anything else: empty, a
// sign, other characters, or too large for 64 bits. With
// TrailingSpace::allowed, white space at its end is taken off first (a
// counter file edited by hand ends in a newline).
inline std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                                  TrailingSpace trailing = TrailingSpace::refused) {
  if (trailing == TrailingSpace::allowed) {
    auto end = text.find_last_not_of(" \t\r\n");
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  }
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace vell
