/*
 * Checks replace_invalid_utf8 and is_valid_utf8 against one table of inputs, each row pairing the
 * bytes in with the text expected out.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character that the expected outputs put where
// input bytes were ill-formed.
const std::string k_fffd = "\xEF\xBF\xBD";

TEST(Utf8, EachIllFormedRunBecomesOneReplacementAndTheRestSurvives) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a stray continuation byte", "a\x80z", "a" + k_fffd + "z"},
      {"a lead byte cut short by ASCII", "\xE2\x82z", k_fffd + "z"},
      {"cut short at the end", "ab\xF0\x9F\x98", "ab" + k_fffd},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", k_fffd + k_fffd + k_fffd + k_fffd + k_fffd},
      {"a surrogate", "\xED\xA0\x80", k_fffd + k_fffd + k_fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", k_fffd + k_fffd + k_fffd + k_fffd},
      {"bytes never used", "\xFE\xFF", k_fffd + k_fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out);
    // An input counts as valid exactly when replacement leaves it unchanged, so the table needs no
    // separate column for validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    // Whatever the input, the replaced text must itself pass the validity check.
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.in)));
  }
}

} // namespace
} // namespace vell
