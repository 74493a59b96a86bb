#pragma once
// Password-based key derivation: Argon2id, version 0x13, 32-byte output.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/secret.h"

namespace corvane {

inline constexpr std::size_t kKeySize = 32;

struct KdfBounds {
  std::uint32_t min, max;
};
inline constexpr KdfBounds kMemKibBounds{16384, 262144};
inline constexpr KdfBounds kItersBounds{1, 10};
inline constexpr KdfBounds kParallelismBounds{1, 16};

inline constexpr std::uint32_t kDefaultMemKib = 65536;
inline constexpr std::uint32_t kDefaultIters = 3;
inline constexpr std::uint32_t kDefaultParallelism = 4;

struct KdfCost {
  std::uint32_t mem_kib = kDefaultMemKib;
  std::uint32_t iters = kDefaultIters;
  std::uint32_t parallelism = kDefaultParallelism;
};

// Rejects parameters outside the program's bounds (memory first, then iterations,
// then parallelism), so a crafted file cannot make a derivation arbitrarily costly.
void check_kdf_params(std::uint32_t mem_kib, std::uint32_t iters, std::uint32_t parallelism);

// The salt string is the unpadded Base64 salt of the PHC format; Argon2 receives the
// decoded bytes. The password is used as its bytes, unchanged. Lanes run in parallel.
Secret derive_key(std::string_view password, std::string_view salt, std::uint32_t mem_kib,
                  std::uint32_t iters, std::uint32_t parallelism);
// check_kdf_params, then derive_key.
Secret derive_checked_key(std::string_view password, std::string_view salt, std::uint32_t mem_kib,
                          std::uint32_t iters, std::uint32_t parallelism);

// A salt string made from 16 fresh random bytes (22 characters).
std::string new_salt_string();

}  // namespace corvane
