#pragma once
// A password-sealed byte string: the AES-256-GCM key is derived from the password
// and a fresh salt with Argon2id. Used by version-1 vaults and the encrypted exports.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/secret.h"
#include "core/crypto/aead.h"
#include "core/crypto/kdf.h"

namespace corvane {

struct EncryptedBlob {
  std::string salt;        // unpadded Base64 salt string
  std::string nonce;       // Base64 of the 12-byte nonce
  std::string ciphertext;  // Base64 of ciphertext and tag
  std::uint32_t kdf_mem_kib = kDefaultMemKib;
  std::uint32_t kdf_iters = kDefaultIters;
  std::uint32_t kdf_parallelism = kDefaultParallelism;
  // 0: sealed with empty associated data; otherwise with the caller's.
  std::uint8_t aad_version = 0;

  // Seals with a fresh salt, the default parameters and aad_version 1.
  static EncryptedBlob encrypt(Bytes plaintext, std::string_view password, std::string_view aad);
  // Checks the parameters before deriving; a wrong password, wrong associated data
  // and a damaged blob all give the same message.
  Secret decrypt(std::string_view password, std::string_view aad) const;
};

}  // namespace corvane
