#pragma once
// The system's secure random generator. A failure of the generator ends the program
// with a message: corvane never falls back to weaker randomness.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvane {

void random_bytes(std::span<unsigned char> out);
// A uniformly distributed value in [0, bound); bound > 0.
std::uint32_t random_below(std::uint32_t bound);
// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

}  // namespace corvane
