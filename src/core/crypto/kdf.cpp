/*
 * Derives 32-byte keys from passwords with libargon2's Argon2id and makes the salt strings they
 * use. Parameters are checked at two levels: the program's bounds in check_kdf_params, which
 * derive_checked_key or the caller runs, and libargon2's own rules plus the salt's form inside
 * derive_key. The salt text is decoded from unpadded Base64, and Argon2 receives the raw bytes.
 */
#include "core/crypto/kdf.h"

#include <argon2.h>

#include <array>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/crypto/base64.h"

namespace corvane {

namespace {

void check_range(std::string_view field, std::uint32_t value, KdfBounds b) {
  // Both bounds are inclusive, so 16384 and 262144 are both accepted for memory.
  if (value < b.min || value > b.max) {
    throw error("{} {} outside allowed range [{}, {}]", field, value, b.min, b.max);
  }
}

// The parameter rules of the Argon2 implementation itself; within the program's own
// bounds they always hold.
void check_argon2_params(std::uint32_t mem_kib, std::uint32_t iters, std::uint32_t lanes) {
  auto fail = [](std::string_view why) { return error("building argon2 params: {}", why); };
  if (lanes == 0) throw fail("not enough lanes");
  if (lanes > ARGON2_MAX_LANES) throw fail("too many lanes");
  if (iters < ARGON2_MIN_TIME) throw fail("time cost is too small");
  // Argon2 needs at least 8 KiB per lane; 8ull keeps the product in 64 bits so a large lane count
  // cannot wrap.
  if (mem_kib < ARGON2_MIN_MEMORY || mem_kib < 8ull * lanes) throw fail("memory cost is too small");
}

// Accepts the PHC salt character set; '.' and '-' pass here but are not in the Base64 alphabet, so
// decoding then rejects them.
bool is_salt_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '.' || c == '-';
}

void check_salt_string(std::string_view salt) {
  auto fail = [](std::string_view why) { return error("invalid salt: {}", why); };
  // 4 to 64 characters; the 16-byte salts made below encode to 22.
  if (salt.size() < 4) throw fail("value too short");
  if (salt.size() > 64) throw fail("value too long");
  for (char c : salt) {
    if (!is_salt_char(c)) throw fail("invalid character");
  }
}

}  // namespace

void check_kdf_params(std::uint32_t mem_kib, std::uint32_t iters, std::uint32_t parallelism) {
  check_range("kdf_mem_kib", mem_kib, kMemKibBounds);
  check_range("kdf_iters", iters, kItersBounds);
  check_range("kdf_parallelism", parallelism, kParallelismBounds);
}

Secret derive_key(std::string_view password, std::string_view salt, std::uint32_t mem_kib,
                  std::uint32_t iters, std::uint32_t parallelism) {
  check_argon2_params(mem_kib, iters, parallelism);
  check_salt_string(salt);
  std::vector<unsigned char> salt_bytes;
  try {
    // A decode failure is rethrown under the same "argon2 hashing failed" context as a hashing
    // error.
    salt_bytes = base64_decode_unpadded(salt);
  } catch (Error& e) {
    throw e.add_context("argon2 hashing failed");
  }

  argon2_context ctx{};
  // The key is derived straight into a Secret of kKeySize bytes, so the output never passes
  // through an ordinary buffer.
  Secret key(kKeySize);
  // libargon2 only reads the password; the cast is for its non-const field.
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt_bytes.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_bytes.size());
  ctx.t_cost = iters;
  ctx.m_cost = mem_kib;
  ctx.lanes = parallelism;
  // Threads equal lanes, so every lane can be computed in parallel.
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK) throw error("argon2 hashing failed: {}", argon2_error_message(rc));
  return key;
}

Secret derive_checked_key(std::string_view password, std::string_view salt, std::uint32_t mem_kib,
                          std::uint32_t iters, std::uint32_t parallelism) {
  check_kdf_params(mem_kib, iters, parallelism);
  return derive_key(password, salt, mem_kib, iters, parallelism);
}

// 16 random bytes give 22 unpadded Base64 characters, since the padded form has 24 with two '='.
std::string new_salt_string() {
  std::array<unsigned char, 16> bytes;
  random_bytes(bytes);
  return base64_encode_unpadded(bytes);
}

}  // namespace corvane
