// Wall-clock and monotonic time.
#pragma once

#include "os/result.hpp"

#include <cstdint>
#include <string>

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

// Milliseconds of a monotonic clock, for bounded waits.
std::int64_t monotonic_ms();

void sleep_ms(int ms);

// When this machine booted, in seconds since the epoch (now less the uptime),
// or the error of sysinfo(2).
Result<std::int64_t> boot_time();

} // namespace vell::os
