/*
 * Seals and opens an EncryptedBlob with a password: Argon2id derives the key from the password and
 * the blob's salt, and AES-256-GCM encrypts. encrypt always uses the default cost and a fresh salt
 * and nonce. decrypt re-derives the key with the cost stored in the blob.
 */
#include "core/crypto/blob.h"

#include <array>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/crypto/base64.h"

namespace corvane {

EncryptedBlob EncryptedBlob::encrypt(Bytes plaintext, std::string_view password, std::string_view aad) {
  EncryptedBlob blob;
  blob.salt = new_salt_string();
  Secret key = derive_key(password, blob.salt, kDefaultMemKib, kDefaultIters, kDefaultParallelism);
  std::array<unsigned char, kNonceSize> nonce;
  random_bytes(nonce);
  std::vector<unsigned char> ciphertext;
  try {
    ciphertext = aes_gcm_seal(key, nonce, plaintext, as_bytes(aad));
  } catch (Error& e) {
    throw e.add_context("AES-GCM encrypt failed");
  }
  blob.nonce = base64_encode(nonce);
  blob.ciphertext = base64_encode(ciphertext);
  blob.aad_version = 1;
  return blob;
}

Secret EncryptedBlob::decrypt(std::string_view password, std::string_view aad) const {
  // Checking before derivation keeps a crafted blob from requesting an unbounded Argon2 cost.
  check_kdf_params(kdf_mem_kib, kdf_iters, kdf_parallelism);
  Secret key = derive_key(password, salt, kdf_mem_kib, kdf_iters, kdf_parallelism);
  auto nonce_bytes = with_context("decoding nonce", [&] { return base64_decode(nonce); });
  if (nonce_bytes.size() != kNonceSize) {
    throw error("invalid nonce length: expected {} bytes, got {}", kNonceSize, nonce_bytes.size());
  }
  auto sealed = with_context("decoding ciphertext", [&] { return base64_decode(ciphertext); });
  try {
    // Blobs with aad_version 0 are opened with empty associated data, so the caller's aad is
    // ignored for them.
    return aes_gcm_open(key, nonce_bytes, sealed, as_bytes(aad_version == 0 ? std::string_view() : aad));
  } catch (const Error&) {
    throw Error("decryption failed — wrong password or corrupt vault");
  }
}

}  // namespace corvane
