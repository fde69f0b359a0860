// Arrival counters (a perch's .seq) that cannot be read as a number. Filing
// must take the next number from the inbox instead, never reuse one; the unit
// cases of filing and the behaviour cases of `vell deliver` both go through
// this one list, so that neither layer checks fewer of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vell_test {

struct UnreadableCounter {
  const char* name;
  std::optional<std::string> text; // the file's bytes; nullopt: no file at all
};

inline const std::vector<UnreadableCounter>& unreadable_counters() {
  static const std::vector<UnreadableCounter> k_counters = {
      {"missing", std::nullopt},        {"empty", ""},      {"a word", "garbage"},
      {"digits, then a word", "12abc"}, {"negative", "-3"}, {"a leading space", " 5"},
      {"not UTF-8", "\xff\xfe"},
  };
  return k_counters;
}

} // namespace vell_test
