// The Psyche's system prompt: plugin/qrd/psyche.md, embedded byte for byte
// when vell is built, filled in for one Self when a Psyche starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vell::psyche {

// psyche.md as it stood in the source tree at build time.
std::string_view embedded_prompt();

// `text` with {{self_id}}, {{psyche_id}} and {{period}} filled in; nothing
// else is touched.
std::string fill_prompt(std::string_view text, std::string_view self, std::string_view psyche, std::int64_t period_s);

} // namespace vell::psyche
