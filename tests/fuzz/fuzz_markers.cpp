// What the Psyche runtime delivers is taken from an agent's response, which
// is any text at all. Every pair it takes must have a body worth sending:
// not empty, trimmed, holding no marker of its own, and standing in the
// response in the order the pairs are given. And whatever a sender wrote,
// quoted for the agent it holds no token of the frame or the markers, is
// UTF-8, and reads back as it was written.
#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "psyche/input.hpp"
#include "psyche/markers.hpp"

#include <algorithm>
#include <cctype>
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

  for (auto where : {vell::psyche::QuoteAt::anywhere, vell::psyche::QuoteAt::message_start}) {
    const std::string quoted = vell::psyche::quote_text(response, where);
    check(vell::is_valid_utf8(quoted), "quoted text is not UTF-8");
    check(vell::psyche::unquote_text(quoted) == vell::replace_invalid_utf8(response),
          "quoted text does not read back as it was written");
    check(vell::psyche::parse_markers(quoted).pairs.empty(), "quoted text carries a marker pair");
    std::string upper = quoted;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    for (const char* token : {"[MESSAGE", "[/MESSAGE", "[PASSIVE_CONTEXT", "[/PASSIVE_CONTEXT", "[REPLY", "[/REPLY",
                              "[NOTIFY", "[/NOTIFY", "[COMMUNE", "[/COMMUNE", "<EVENT", "</EVENT"}) {
      check(upper.find(token) == std::string::npos, "quoted text holds a token of the frame or the markers");
    }
    for (std::string_view bare : {"CURRENT_LIVE_CONTEXT", "CURRENT_PROJECT_CONTEXT"}) {
      for (auto at = upper.find(bare); at != std::string::npos; at = upper.find(bare, at + 1)) {
        check(at > 0 && upper[at - 1] == '\\', "quoted text holds a baseline header");
      }
    }
    // Only the directive that opens a message stays one.
    auto directive = upper.find("[USER-DIRECTIVE");
    check(directive == std::string::npos || (where == vell::psyche::QuoteAt::message_start && directive == 0 &&
                                             upper.find("[USER-DIRECTIVE", 1) == std::string::npos),
          "quoted text holds a user directive");
  }
  return 0;
}
