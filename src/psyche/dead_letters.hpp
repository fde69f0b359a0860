// The dead letters of a Psyche: the inputs its agent could not handle, each
// kept whole in ROOT/agents/SELF/dead-letter/ under the name it had in the
// inbox (a second letter of the same name gets "~2", "~3", ...). Nothing
// here deletes a letter but drop.
#pragma once

#include "core/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell::psyche {

struct DeadLetter {
  std::string name; // in the dead-letter directory
  std::string sender;
  std::uint64_t bytes = 0;
  std::int64_t filed_s = 0; // when the message was written (Unix seconds)
  std::string preview;      // its first line, shortened, safe to print
};

// The name a letter had in the inbox: `name` without a "~N" suffix; nullopt
// when that is not a message's name (then it is no letter of ours).
std::optional<std::string> inbox_name_of(const std::string& name);

// The letters in `dir`, in the order they arrived; none when `dir` is
// missing. Error(system) when it cannot be listed or a letter read.
std::vector<DeadLetter> list_dead_letters(const std::string& dir);

// Hands letter `name` back to the Psyche's inbox under its first name, so
// that it comes in its original order, then removes it from `dir`. Error:
// no such letter (exit 1), its name is taken in the inbox (exit 1), or a
// system error (exit 3, the letter kept).
void retry_dead_letter(const std::string& dir, const std::string& name, const Perch& psyche);

// Deletes letter `name`. Error: no such letter (exit 1) or a system error (exit 3).
void drop_dead_letter(const std::string& dir, const std::string& name);

} // namespace vell::psyche
