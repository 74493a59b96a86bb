/*
 * Tests EncryptedBlob, which keeps a salt, the key-derivation cost settings, a nonce, base64
 * ciphertext and an AAD version, and decrypts by deriving the key from the password and those
 * settings. Defaults and fresh randomness are checked through encrypt, while decryption and its
 * errors use cheap_blob with the lowest cost settings so each derivation stays quick.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/crypto/base64.h"
#include "core/crypto/blob.h"

namespace corvane {
namespace {

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// A blob sealed by hand with the cheapest allowed parameters, so that decryption
// tests stay fast and the blob layout is checked independently of `encrypt`.
EncryptedBlob cheap_blob(std::string_view plaintext, std::string_view password, std::string_view aad,
                         std::uint8_t aad_version) {
  EncryptedBlob b;
  b.salt = new_salt_string();
  b.kdf_mem_kib = 16384;
  b.kdf_iters = 1;
  b.kdf_parallelism = 1;
  b.aad_version = aad_version;
  Secret key = derive_key(password, b.salt, 16384, 1, 1);
  std::array<unsigned char, 12> nonce;
  random_bytes(nonce);
  b.nonce = base64_encode(nonce);
  b.ciphertext = base64_encode(aes_gcm_seal(key, nonce, as_bytes(plaintext), as_bytes(aad)));
  return b;
}

TEST(EncryptedBlob, EncryptUsesDefaultsAndFreshRandomness) {
  auto a = EncryptedBlob::encrypt(as_bytes("same"), "pw", "aad");
  auto b = EncryptedBlob::encrypt(as_bytes("same"), "pw", "aad");
  // 22 characters is the unpadded base64 length of 16 bytes.
  EXPECT_EQ(a.salt.size(), 22u);
  EXPECT_EQ(std::tie(a.kdf_mem_kib, a.kdf_iters, a.kdf_parallelism, a.aad_version),
            std::make_tuple(65536u, 3u, 4u, std::uint8_t{1}));
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.decrypt("pw", "aad").view(), "same");
  // A wrong AAD gives the same message as a wrong password.
  EXPECT_EQ(error_of([&] { a.decrypt("pw", "other"); }), "decryption failed — wrong password or corrupt vault");
}

// A version 0 blob opens with whatever AAD the caller passes, since it was sealed with none;
// version 1 requires the exact AAD.
TEST(EncryptedBlob, AadVersionDecidesAssociatedData) {
  auto v0 = cheap_blob("x", "pw", "", 0);
  EXPECT_EQ(v0.decrypt("pw", "ignored").view(), "x");
  auto v1 = cheap_blob("x", "pw", "vault", 1);
  EXPECT_EQ(v1.decrypt("pw", "vault").view(), "x");
  EXPECT_THROW(v1.decrypt("pw", ""), Error);
  auto empty = cheap_blob("", "", "", 0);
  EXPECT_EQ(base64_decode(empty.ciphertext).size(), 16u);
  EXPECT_TRUE(empty.decrypt("", "").empty());
}

TEST(EncryptedBlob, DecryptErrors) {
  const auto good = cheap_blob("secret", "pw", "aad", 1);
  std::array<unsigned char, 16> sixteen{};
  // Removing one character from the nonce leaves 15, which cannot decode: 12 bytes encode to 16
  // characters with no '=' to drop.
  struct Case {
    const char* what;
    void (*change)(EncryptedBlob&, const std::string&);
    std::string arg;
    std::string expected;
  } cases[] = {
      {"wrong password", nullptr, "", "decryption failed — wrong password or corrupt vault"},
      {"memory out of range", [](EncryptedBlob& b, const std::string&) { b.kdf_mem_kib = 16383; }, "",
       "kdf_mem_kib 16383 outside allowed range [16384, 262144]"},
      {"16-byte nonce", [](EncryptedBlob& b, const std::string& a) { b.nonce = a; }, base64_encode(sixteen),
       "invalid nonce length: expected 12 bytes, got 16"},
      {"nonce without padding", [](EncryptedBlob& b, const std::string&) { b.nonce.pop_back(); }, "",
       "decoding nonce: "},
      {"broken ciphertext", [](EncryptedBlob& b, const std::string&) { b.ciphertext.insert(0, "*"); }, "",
       "decoding ciphertext: "},
      {"3-character salt", [](EncryptedBlob& b, const std::string&) { b.salt = "abc"; }, "", "invalid salt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncryptedBlob b = good;
    // The nullptr case keeps the blob intact and uses the wrong password; every other case uses
    // the right one so that only its change can fail.
    std::string password = c.change ? "pw" : "wrong";
    if (c.change) c.change(b, c.arg);
    std::string got = error_of([&] { b.decrypt(password, "aad"); });
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

}  // namespace
}  // namespace corvane
