// Wall-clock and monotonic time.
#pragma once

#include "os/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell::os {

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_iso();

// A time given in seconds since the epoch, as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_iso(std::int64_t unix_seconds);

// Seconds since the epoch.
std::int64_t unix_now();

// Milliseconds since the epoch.
std::int64_t unix_now_ms();

// Microseconds since the epoch.
std::int64_t unix_now_us();

// A time in microseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
std::string utc_iso_us(std::int64_t unix_us);

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction and a final "Z", as
// seconds since the epoch (the fraction dropped); nullopt for anything else.
std::optional<std::int64_t> parse_utc_iso(std::string_view text);

// A time as the user's local clock reads it, "YYYY-MM-DD HH:MM:SS".
std::string local_time(std::int64_t unix_seconds);

// Milliseconds of a monotonic clock, for bounded waits.
std::int64_t monotonic_ms();

void sleep_ms(int ms);

// When this machine booted, in seconds since the epoch (now less the uptime),
// or the error of sysinfo(2).
Result<std::int64_t> boot_time();

} // namespace vell::os
