// What the Psyche runtime delivers is taken from an agent's response, which
// is any text at all. Every pair it takes must have a body worth sending:
// not empty, trimmed, holding no marker of its own, and standing in the
// response in the order the pairs are given.
#include "fuzz_check.hpp"
#include "psyche/markers.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vell_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  const auto markers = vell::psyche::parse_markers(response);
  std::size_t from = 0;
  for (const auto& pair : markers.pairs) {
    check(!pair.body.empty(), "a pair with an empty body was taken");
    check(std::string_view(" \t\r\n").find(pair.body.front()) == std::string_view::npos &&
              std::string_view(" \t\r\n").find(pair.body.back()) == std::string_view::npos,
          "a pair's body keeps white space around it");
    for (const char* token : {"[REPLY]", "[/REPLY]", "[NOTIFY]", "[/NOTIFY]", "[COMMUNE]", "[/COMMUNE]"}) {
      check(pair.body.find(token) == std::string::npos, "a pair's body holds a marker");
    }
    auto at = response.find(pair.body, from);
    check(at != std::string_view::npos, "a pair's body is not in the response, in order");
    from = at + pair.body.size();
  }
  return 0;
}
