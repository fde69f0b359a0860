// Unpredictable short tokens for unique temporary names.
#pragma once

#include "os/result.hpp"

#include <string>

namespace vell::os {

// 12 lower-case hex digits from the kernel's random source (getrandom(2)),
// falling back to time and pid mixing if that fails.
std::string random_token();

// 32 lowercase hex digits from the kernel's random source (128 bits): a name
// that no other message anywhere will ever carry. Error when the kernel
// gives no random bytes.
Result<std::string> random_id128();

} // namespace vell::os
