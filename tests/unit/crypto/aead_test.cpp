/*
 * Exercises AES-256-GCM seal and open, the layouts of the associated-data strings, wrapping a data
 * key under a key-encryption key, payload encryption and constant-time comparison. Wrapped keys
 * and payloads carry nonce and ciphertext as base64 text, so each error case corrupts either the
 * encoding, the decoded length or the authenticated bytes and checks which message comes back.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/base/error.h"
#include "core/crypto/aad.h"
#include "core/crypto/aead.h"
#include "core/crypto/base64.h"

namespace corvane {
namespace {

// Reads two hex digits per byte; a trailing odd digit is dropped, an empty string gives no bytes,
// and a non-hex pair makes std::stoi throw.
std::vector<unsigned char> unhex(std::string_view h) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
Secret key_of(std::string_view h) {
  auto b = unhex(h);
  return Secret(b.data(), b.size());
}
// Returns the text of a thrown Error, or "<no error>" when f returns normally; exceptions of other
// types still propagate.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// NIST GCM test cases 13, 14 and 16 (AES-256).
TEST(AesGcm, NistVectors) {
  struct Case {
    const char *key, *iv, *pt, *aad, *ct_tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    Secret key = key_of(c.key);
    auto iv = unhex(c.iv), pt = unhex(c.pt), aad = unhex(c.aad), expected = unhex(c.ct_tag);
    // The expected output is the ciphertext followed by the 16-byte tag, so the first case, with
    // empty plaintext, is the tag alone.
    EXPECT_EQ(aes_gcm_seal(key, iv, pt, aad), expected);
    EXPECT_EQ(aes_gcm_open(key, iv, expected, aad).view(),
              std::string_view(reinterpret_cast<const char*>(pt.data()), pt.size()));
    // Any flipped bit, in the ciphertext, tag or associated data, fails authentication.
    auto tampered = expected;
    tampered.back() ^= 1;
    EXPECT_THROW(aes_gcm_open(key, iv, tampered, aad), Error);
    auto other_aad = aad;
    other_aad.push_back(0);
    EXPECT_THROW(aes_gcm_open(key, iv, expected, other_aad), Error);
  }
}

TEST(Aad, Layout) {
  std::string id(36, 'x');
  // The sizes fit label, NUL, id, NUL, name: 11 + 1 + 36 + 1 = 49 for the key label and 15 + 1 +
  // 36 + 1 = 53 for the payload label, plus 3 bytes for "né" in UTF-8.
  EXPECT_EQ(kek_aad(id, "né").size(), 49u + 3);
  EXPECT_EQ(payload_aad(id, "né").size(), 53u + 3);
  // The explicit length keeps the embedded NULs; the 20 bytes are the 15-byte label, NUL, "id",
  // NUL and "n".
  EXPECT_EQ(payload_aad("id", "n"), std::string("corvane-payload\0id\0n", 20));
  EXPECT_EQ(kKekLabel.size(), 11u);
  EXPECT_EQ(kEnvFileLabel.size(), 15u);
  // Both labels are 15 bytes long, so only their contents keep them apart.
  EXPECT_NE(kEnvFileLabel, kPayloadLabel);
}

TEST(WrapDek, RoundTripFreshNonceAndAadBinding) {
  Secret kek(32), dek(32);
  for (std::size_t i = 0; i < 32; ++i) kek.data()[i] = static_cast<unsigned char>(i), dek.data()[i] = 0xA0;
  auto a = wrap_dek(dek, kek, kek_aad("id", "name"));
  auto b = wrap_dek(dek, kek, kek_aad("id", "name"));
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  // The ciphertext is base64 text: 32 key bytes plus the 16-byte tag make 48 bytes, which encode
  // to 64 characters.
  EXPECT_EQ(a.ciphertext.size(), 64u);
  EXPECT_EQ(unwrap_dek(a.nonce, a.ciphertext, kek, kek_aad("id", "name")), dek);

  // A wrong KEK, id or name all yield this one message, so the caller cannot tell which input was
  // wrong.
  const std::string wrong = "key unwrap failed — wrong password or corrupt vault";
  Secret other_kek = kek;
  other_kek.data()[0] ^= 1;
  EXPECT_EQ(error_of([&] { unwrap_dek(a.nonce, a.ciphertext, other_kek, kek_aad("id", "name")); }), wrong);
  EXPECT_EQ(error_of([&] { unwrap_dek(a.nonce, a.ciphertext, kek, kek_aad("id2", "name")); }), wrong);
  EXPECT_EQ(error_of([&] { unwrap_dek(a.nonce, a.ciphertext, kek, kek_aad("id", "name2")); }), wrong);
}

TEST(WrapDek, DecodingAndLengthErrors) {
  Secret kek(32);
  auto ok = wrap_dek(Secret(32), kek, "aad");
  std::array<unsigned char, 16> sixteen{};
  std::array<unsigned char, 12> twelve{};
  Secret long_key(33);
  // Sealed under the same KEK, nonce and AAD that the last case passes back, so it authenticates
  // and only the length check after decryption can reject it.
  auto sealed33 = aes_gcm_seal(kek, twelve, long_key.bytes(), as_bytes("aad"));
  // The 16-character nonce cut to 14 cannot decode; a valid encoding of 16 bytes decodes but fails
  // the 12-byte check; wrapped text missing its first character has 63 characters and cannot
  // decode.
  struct Case {
    std::string nonce, wrapped, expected;
  } cases[] = {
      {ok.nonce.substr(0, 14), ok.ciphertext, "decoding kek nonce: "},
      {base64_encode(sixteen), ok.ciphertext, "invalid kek nonce length: expected 12, got 16"},
      {ok.nonce, ok.ciphertext.substr(1), "decoding wrapped dek: "},
      {base64_encode(twelve), base64_encode(sealed33), "unwrapped DEK has wrong length: expected 32, got 33"},
  };
  for (const auto& c : cases) {
    // Only the prefix is compared because decoding errors append the decoder's own detail; the
    // streamed message shows the full text when the check fails.
    EXPECT_TRUE(error_of([&] { unwrap_dek(c.nonce, c.wrapped, kek, "aad"); }).starts_with(c.expected))
        << error_of([&] { unwrap_dek(c.nonce, c.wrapped, kek, "aad"); });
  }
}

TEST(Payload, RoundTripAndErrors) {
  Secret dek(32);
  dek.data()[5] = 7;
  auto sealed = encrypt_payload(as_bytes("{}"), dek, payload_aad("id", "v"));
  EXPECT_EQ(decrypt_payload(sealed.nonce, sealed.ciphertext, dek, payload_aad("id", "v")).view(), "{}");
  auto empty = encrypt_payload({}, dek, "");
  EXPECT_EQ(base64_decode(empty.ciphertext).size(), 16u);  // tag only
  EXPECT_TRUE(decrypt_payload(empty.nonce, empty.ciphertext, dek, "").empty());

  EXPECT_EQ(error_of([&] { decrypt_payload(sealed.nonce, sealed.ciphertext, dek, payload_aad("id", "w")); }),
            "payload decryption failed — vault may be corrupt");
  std::array<unsigned char, 8> eight{};
  EXPECT_EQ(error_of([&] { decrypt_payload(base64_encode(eight), sealed.ciphertext, dek, ""); }),
            "invalid payload nonce length: expected 12, got 8");
  // "!!!!" holds no base64 characters and the lone "A" cannot form a byte, so both stop at
  // decoding.
  EXPECT_TRUE(error_of([&] { decrypt_payload("!!!!", sealed.ciphertext, dek, ""); })
                  .starts_with("decoding payload nonce: "));
  EXPECT_TRUE(error_of([&] { decrypt_payload(sealed.nonce, "A", dek, ""); })
                  .starts_with("decoding payload ciphertext: "));
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_TRUE(constant_time_equal(as_bytes(""), as_bytes("")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abcd")));
}

}  // namespace
}  // namespace corvane
