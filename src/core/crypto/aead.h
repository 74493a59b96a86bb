#pragma once
// AES-256-GCM through OpenSSL, and the key-wrapping and payload operations built on
// it. Every encryption draws a fresh 12-byte nonce from the system's random source;
// ciphertexts are the encrypted bytes followed by the 16-byte tag. Each operation
// binds its ciphertext to its context through associated data (see aad.h).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace corvane {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Bytes = std::span<const unsigned char>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Raw AES-256-GCM. `seal` throws Error with OpenSSL's reason; `open` throws
// Error("authentication failed") when the tag does not verify.
std::vector<unsigned char> aes_gcm_seal(const Secret& key, Bytes nonce, Bytes plaintext, Bytes aad);
Secret aes_gcm_open(const Secret& key, Bytes nonce, Bytes ciphertext, Bytes aad);

// A nonce and ciphertext, both as Base64 text.
struct Sealed {
  std::string nonce;
  std::string ciphertext;
};

Sealed wrap_dek(const Secret& dek, const Secret& kek, std::string_view aad);
Secret unwrap_dek(std::string_view nonce_b64, std::string_view wrapped_b64, const Secret& kek,
                  std::string_view aad);

Sealed encrypt_payload(Bytes plaintext, const Secret& dek, std::string_view aad);
Secret decrypt_payload(std::string_view nonce_b64, std::string_view ciphertext_b64, const Secret& dek,
                       std::string_view aad);

// Compares in time that depends only on the lengths, never on the contents.
bool constant_time_equal(Bytes a, Bytes b);

}  // namespace corvane
