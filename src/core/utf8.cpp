#include "core/utf8.hpp"

#include <cstdio>

namespace vell {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `pos`, or 0 when the bytes there
// are not one. `maximal` gets the length of the longest prefix that could
// still have begun a well-formed sequence (at least 1): what one U+FFFD
// replaces.
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& maximal) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  maximal = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    high = lead == 0xF4 ? 0x8F : 0xBF; // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) {
      return 0;
    }
    const unsigned char next = byte(pos + i);
    // Only the second byte has the narrower range.
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
      return 0;
    }
    maximal = i + 1;
  }
  return length;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t maximal = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = sequence_at(text, pos, maximal);
    if (n == 0) {
      return false;
    }
    pos += n;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t maximal = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = sequence_at(text, pos, maximal);
    if (n == 0) {
      out += k_replacement;
      pos += maximal;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string terminal_safe(std::string_view raw) {
  const std::string text = replace_invalid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  auto escaped = [&](unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", value);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escaped(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, CSI among them.
      escaped(static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

} // namespace vell
