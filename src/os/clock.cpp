/*
 * Reads the realtime and monotonic clocks and converts between seconds since the epoch and text.
 * Each wall-clock reading is derived from unix_now_us, so seconds and milliseconds truncate the
 * same microsecond value. UTC text goes through gmtime_r, strftime, strptime and timegm; local
 * text goes through localtime_r.
 */
#include "os/clock.hpp"

#include <sys/sysinfo.h>
#include <time.h>

#include <cstdio>

namespace vell::os {

std::string utc_now_iso() {
  return utc_iso(unix_now());
}

std::string utc_iso(std::int64_t unix_seconds) {
  time_t now = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// time(2) reads a coarse clock that can lag CLOCK_REALTIME by a tick: every
// reading of the wall clock goes through this one, so that two of them never
// disagree about which second it is.
std::int64_t unix_now() {
  return unix_now_us() / 1'000'000;
}

std::int64_t unix_now_ms() {
  return unix_now_us() / 1000;
}

std::int64_t unix_now_us() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string utc_iso_us(std::int64_t unix_us) {
  std::int64_t seconds = unix_us / 1'000'000;
  std::int64_t micros = unix_us % 1'000'000;
  // C++ division truncates toward zero. For -1 µs, seconds becomes 0 and micros becomes -1, which
  // this turns into -1 and 999999, that is, one microsecond before the epoch.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  std::string text = utc_iso(seconds);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
  // utc_iso always ends in 'Z'. Removing it lets the fraction append ".uuuuuuZ".
  text.pop_back(); // the Z
  return text + fraction;
}

std::optional<std::int64_t> parse_utc_iso(std::string_view text) {
  // Twenty characters is the shortest valid text: nineteen for date and time, plus the 'Z'.
  if (text.size() < 20 || text.back() != 'Z') {
    return std::nullopt;
  }
  std::string head(text.substr(0, 19));
  struct tm tm {};
  const char* end = ::strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  // This is what lies between the seconds and the 'Z'. It must be empty, or a dot followed by one
  // or more digits. The digits are checked but not kept.
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty() && (rest.front() != '.' || rest.size() == 1 ||
                        rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
    return std::nullopt;
  }
  // timegm reads tm as UTC, so the local time zone does not shift the result, as it would with
  // mktime.
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string local_time(std::int64_t unix_seconds) {
  time_t when = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::localtime_r(&when, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::int64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds times 1000, plus the nanoseconds truncated to milliseconds.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void sleep_ms(int ms) {
  struct timespec ts {
    ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L
  };
  // nanosleep writes the time still remaining back into ts, so after an interruption the loop
  // sleeps only for what is left.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

Result<std::int64_t> boot_time() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    return last_error();
  }
  return unix_now() - static_cast<std::int64_t>(info.uptime);
}

} // namespace vell::os
