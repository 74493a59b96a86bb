/*
 * Wraps OpenSSL's RAND_bytes. random_bytes aborts the process on any failure, and random_below and
 * new_uuid_v4 take all their bytes from it.
 */
#include "core/base/random.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane {

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  // RAND_bytes takes an int length, so a larger request is treated as a failure rather than
  // truncated.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("corvane: the system's secure random generator failed\n", stderr);
    std::abort();
  }
}

std::uint32_t random_below(std::uint32_t bound) {
  // Rejection sampling: drop values from the incomplete top range so every
  // residue is equally likely.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::array<unsigned char, 4> b;
    random_bytes(b);
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                      (std::uint32_t{b[2]} << 8) | b[3];
    // With bound 10, limit is 4294967290, a multiple of 10, so values 0 to 4294967289 map evenly
    // onto 0 to 9 and the rest are redrawn.
    if (v < limit) return v % bound;
  }
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b;
  random_bytes(b);
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to binary 10
  // (the variant).
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

}  // namespace corvane
