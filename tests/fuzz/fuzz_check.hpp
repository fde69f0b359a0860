// How a fuzz target reports a property that does not hold: one line on
// standard error, then abort(). libFuzzer takes the abort for a crash and keeps
// the input as a reproducer; the replay build fails its test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vell_fuzz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) {
    fail(what);
  }
}

} // namespace vell_fuzz
