// Every id that becomes a path passes id_problem. It is checked here against
// a second, plainly written statement of the rule; printable must make any
// bytes safe to show, and require_valid_id must throw exactly when
// id_problem finds something.
#include "core/error.hpp"
#include "core/exit_codes.hpp"
#include "core/ids.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vell_fuzz::check;

namespace {

bool printable_ascii(char c) {
  return c >= 0x20 && c < 0x7f;
}

// 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-', not starting with
// '.' or '-'.
bool acceptable(std::string_view id) {
  constexpr std::string_view k_allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  if (id.empty() || id.size() > 64 || id.front() == '.' || id.front() == '-') {
    return false;
  }
  for (char c : id) {
    if (k_allowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);

  const auto problem = vell::id_problem(id);
  check(problem.has_value() != acceptable(id),
        problem ? "id_problem refuses a valid id" : "id_problem accepts an invalid id");
  check(!problem || !problem->empty(), "id_problem refuses an id without a reason");

  // Printable bytes are kept, each other byte becomes "\xNN".
  const std::string shown = vell::printable(id);
  std::size_t others = 0;
  for (char c : id) {
    others += printable_ascii(c) ? 0 : 1;
  }
  check(shown.size() == id.size() + 3 * others, "printable does not keep each printable byte and escape each other");
  for (char c : shown) {
    check(printable_ascii(c), "printable yields a byte that is not printable ASCII");
  }

  bool threw = false;
  try {
    vell::require_valid_id("perch id", id);
  } catch (const vell::Error& e) {
    threw = true;
    check(e.exit_code() == vell::k_exit_usage, "an invalid id is not a usage error");
    for (char c : std::string_view(e.what())) {
      check(printable_ascii(c), "the error about an invalid id is not printable ASCII");
    }
  }
  check(threw == problem.has_value(), "require_valid_id and id_problem disagree");
  return 0;
}
