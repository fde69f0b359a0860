/*
 * Returns the prompt text linked in as vell_psyche_md, and fills its three placeholders in one
 * left-to-right pass.
 */
#include "psyche/prompt.hpp"

#include <array>
#include <utility>

// Generated from plugin/qrd/psyche.md at build time.
extern const std::string_view vell_psyche_md;

namespace vell::psyche {

std::string_view embedded_prompt() {
  return vell_psyche_md;
}

std::string fill_prompt(std::string_view text, std::string_view self, std::string_view psyche, std::int64_t period_s) {
  const std::string period = std::to_string(period_s);
  const std::array<std::pair<std::string_view, std::string_view>, 3> fills = {{
      {"{{self_id}}", self},
      {"{{psyche_id}}", psyche},
      {"{{period}}", period},
  }};
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Substituted values are appended and never scanned again, so a self id that contains {{period}}
  // stays as written. A '{' that starts no placeholder is copied unchanged.
  while (pos < text.size()) {
    bool filled = false;
    if (text[pos] == '{') {
      for (const auto& [name, value] : fills) {
        if (text.substr(pos, name.size()) == name) {
          out += value;
          pos += name.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) {
      out += text[pos++];
    }
  }
  return out;
}

} // namespace vell::psyche
