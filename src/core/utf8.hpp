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

} // namespace vell
