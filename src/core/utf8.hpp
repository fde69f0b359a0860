// UTF-8 as text that others read: an agent's input, a terminal, a JSON
// document. Bytes that are not UTF-8 are replaced, never passed on raw.
#pragma once

#include <string>
#include <string_view>

namespace vell {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subsequence replaced by U+FFFD, the
// way Unicode recommends, so a stray byte costs one replacement character
// and the characters around it survive. Well-formed text is returned as it is.
std::string replace_invalid_utf8(std::string_view text);

// `text` made safe to show on a terminal, on one line: bytes that are not
// UTF-8 become U+FFFD, and every control character (C0, DEL, C1: what could
// move the cursor, change colours or end the line) is written "\xNN".
// Printable characters, whatever the script, stay as they are.
std::string terminal_safe(std::string_view text);

} // namespace vell
