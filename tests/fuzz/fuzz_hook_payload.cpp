// The host writes a JSON payload to every hook's standard input. Its session
// id becomes a file name, so payload_session may only return an id that passes
// id_problem; anything else it cannot use must be a vell::Error, whose message
// reaches the host's log as printable ASCII. Any other exception escapes and
// is a finding.
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vell_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  try {
    if (auto session = vell::payload_session(payload)) {
      check(!vell::id_problem(*session), "a hook payload gave a session id that is not a valid id");
    }
  } catch (const vell::Error& e) {
    for (char c : std::string_view(e.what())) {
      check(c >= 0x20 && c < 0x7f, "the error about a hook payload is not printable ASCII");
    }
  }
  return 0;
}
