/*
 * Makes short random hex strings for names: random_token always returns 12 digits, falling back to
 * clock and pid when getrandom fails, while random_id128 insists on 16 kernel bytes and reports an
 * error otherwise.
 */
#include "os/random.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vell::os {

std::string random_token() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    bits = static_cast<std::uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(::getpid())
                                                                                << 32;
  }
  static const char k_hex[] = "0123456789abcdef";
  std::string out(12, '0');
  // Digits come from the low nibble up, so only the low 48 bits are used; bits ending in 0xA give
  // 'a' as the first character.
  for (auto& c : out) {
    c = k_hex[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

Result<std::string> random_id128() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked; the loop continues from where the last read
  // stopped.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::error_code(errno, std::generic_category());
    }
    got += static_cast<std::size_t>(n);
  }
  static const char k_hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first, so byte 0x3F becomes "3f".
    out += k_hex[b >> 4];
    out += k_hex[b & 0xF];
  }
  return out;
}

} // namespace vell::os
