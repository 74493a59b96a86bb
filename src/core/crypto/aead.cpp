/*
 * Wraps OpenSSL's AES-256-GCM to seal and open byte strings, and builds the key-wrap and payload
 * operations on top of it. Both raw operations first check sizes with check_inputs. They then get
 * a context from start, which has already taken in the associated data, before they process the
 * body. Sealing appends the tag to the ciphertext, and opening splits it off again. The wrap and
 * payload pairs share one path: a fresh random nonce and Base64 text on the way out, and strict
 * Base64 decoding plus a nonce-length check on the way in. OpenSSL failures become Error values
 * that carry the library's reason, except a failed decryption or tag check, which always gives one
 * fixed message.
 */
#include "core/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/crypto/base64.h"
#include "core/crypto/kdf.h"

namespace corvane {

namespace {

// Deleter that frees the context on every exit path, including the throws between creation and
// return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest queued OpenSSL error and clears the rest of the queue so a later call cannot
// report a stale reason; with an empty queue the message is just `what`.
Error openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return error("{}: {}", what, buf);
}

// The INT_MAX limit exists because OpenSSL's update calls take int lengths, so the static_casts in
// start, seal and open rely on it.
void check_inputs(const Secret& key, Bytes nonce, std::size_t data_size, Bytes aad) {
  if (key.size() != kKeySize) throw error("key must be {} bytes, got {}", kKeySize, key.size());
  if (nonce.size() != kNonceSize) throw error("nonce must be {} bytes, got {}", kNonceSize, nonce.size());
  if (data_size > INT_MAX || aad.size() > INT_MAX) throw Error("input too large");
}

// Starts an AES-256-GCM context in the given direction and feeds it the associated data.
Ctx start(const Secret& key, Bytes nonce, Bytes aad, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw openssl_error("allocating cipher context");
  int len = 0;
  // Key and nonce are set in one init call, and GCM's default IV length of 12 bytes matches
  // kNonceSize. An update with a null output buffer treats its input as associated data, and it is
  // skipped when there is none.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)) {
    throw openssl_error("initialising AES-256-GCM");
  }
  return ctx;
}

Sealed seal_with_fresh_nonce(const Secret& key, Bytes plaintext, std::string_view aad) {
  std::array<unsigned char, kNonceSize> nonce;
  random_bytes(nonce);
  auto ciphertext = aes_gcm_seal(key, nonce, plaintext, as_bytes(aad));
  return {base64_encode(nonce), base64_encode(ciphertext)};
}

std::vector<unsigned char> decode(std::string_view text, std::string_view context) {
  return with_context(context, [&] { return base64_decode(text); });
}

}  // namespace

std::vector<unsigned char> aes_gcm_seal(const Secret& key, Bytes nonce, Bytes plaintext, Bytes aad) {
  check_inputs(key, nonce, plaintext.size(), aad);
  Ctx ctx = start(key, nonce, aad, true);
  // A GCM ciphertext is exactly as long as its plaintext, followed by the tag; a 5-byte plaintext
  // gives 5 + 16 = 21 bytes.
  std::vector<unsigned char> out(plaintext.size() + kTagSize);
  int len = 0, tail = 0;
  // Final writes nothing for GCM but must run before the tag can be read; the tag is written at
  // offset plaintext.size(), right after the ciphertext.
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    throw openssl_error("AES-256-GCM encryption");
  }
  return out;
}

Secret aes_gcm_open(const Secret& key, Bytes nonce, Bytes ciphertext, Bytes aad) {
  // Input shorter than a tag cannot authenticate, so it gets the same message as a bad tag.
  if (ciphertext.size() < kTagSize) throw Error("authentication failed");
  // The body is the ciphertext without its trailing tag; 21 bytes in gives a body of 5.
  const std::size_t body = ciphertext.size() - kTagSize;
  check_inputs(key, nonce, body, aad);
  Ctx ctx = start(key, nonce, aad, false);
  Secret out(body);
  int len = 0, tail = 0;
  // The tag is an input here; OpenSSL does not modify it.
  auto* tag = const_cast<unsigned char*>(ciphertext.data() + body);
  // The tag must be set before the final call, because the final call is where GCM verifies it;
  // the plaintext in `out` is returned only if that check passes.
  bool ok = (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                                            static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) {
    // The OpenSSL reason is dropped so that every open failure reads the same.
    ERR_clear_error();
    throw Error("authentication failed");  // `out` is wiped on the way out
  }
  return out;
}

// Seals the data key under the key-encryption key with a fresh nonce; a failure is rethrown with
// "key wrap failed" added as context.
Sealed wrap_dek(const Secret& dek, const Secret& kek, std::string_view aad) {
  try {
    return seal_with_fresh_nonce(kek, dek.bytes(), aad);
  } catch (Error& e) {
    throw e.add_context("key wrap failed");
  }
}

// The checks run in order: nonce decoding and length, ciphertext decoding, authentication, then
// key length. Only the authentication failure is replaced by a generic message; decode errors keep
// their detail.
Secret unwrap_dek(std::string_view nonce_b64, std::string_view wrapped_b64, const Secret& kek,
                  std::string_view aad) {
  auto nonce = decode(nonce_b64, "decoding kek nonce");
  if (nonce.size() != kNonceSize) {
    throw error("invalid kek nonce length: expected {}, got {}", kNonceSize, nonce.size());
  }
  auto wrapped = decode(wrapped_b64, "decoding wrapped dek");
  Secret dek;
  try {
    dek = aes_gcm_open(kek, nonce, wrapped, as_bytes(aad));
  } catch (const Error&) {
    throw Error("key unwrap failed — wrong password or corrupt vault");
  }
  // A value that authenticates but is not kKeySize bytes is still rejected, so a returned key
  // always has the AES-256 size.
  if (dek.size() != kKeySize) {
    throw error("unwrapped DEK has wrong length: expected {}, got {}", kKeySize, dek.size());
  }
  return dek;
}

Sealed encrypt_payload(Bytes plaintext, const Secret& dek, std::string_view aad) {
  try {
    return seal_with_fresh_nonce(dek, plaintext, aad);
  } catch (Error& e) {
    throw e.add_context("payload encrypt failed");
  }
}

// Follows the same steps as unwrap_dek but skips the length check on the result, since a payload
// can have any length.
Secret decrypt_payload(std::string_view nonce_b64, std::string_view ciphertext_b64, const Secret& dek,
                       std::string_view aad) {
  auto nonce = decode(nonce_b64, "decoding payload nonce");
  if (nonce.size() != kNonceSize) {
    throw error("invalid payload nonce length: expected {}, got {}", kNonceSize, nonce.size());
  }
  auto ciphertext = decode(ciphertext_b64, "decoding payload ciphertext");
  try {
    return aes_gcm_open(dek, nonce, ciphertext, as_bytes(aad));
  } catch (const Error&) {
    throw Error("payload decryption failed — vault may be corrupt");
  }
}

// Only the lengths are compared openly; CRYPTO_memcmp reads every byte whatever the contents.
// Empty spans skip the call, since there is nothing to compare.
bool constant_time_equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
