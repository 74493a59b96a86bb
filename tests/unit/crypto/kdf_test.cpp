#include <argon2.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/base/error.h"
#include "core/crypto/kdf.h"

namespace corvane {
namespace {

std::string hex(const Secret& s) {
  std::string out;
  for (unsigned char c : s.bytes()) out += fmt::format("{:02x}", c);
  return out;
}

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// RFC 9106, section 5.3: confirms the library behind derive_key computes Argon2id
// version 0x13 (this vector also uses the secret and associated-data inputs).
TEST(Argon2, Rfc9106Vector) {
  std::vector<unsigned char> pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Secret out(32);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Values from Debian's argon2 tool:
//   echo -n password | argon2 somesalt -id -t T -k M -p P -l 32 -r
TEST(DeriveKey, MatchesReferenceTool) {
  EXPECT_EQ(hex(derive_key("password", "c29tZXNhbHQ", 65536, 3, 4)),
            "661fefbd6f29bcbc8f4646abc32a9d7a4645bb5c059537f8a5587f31adbecccd");
  EXPECT_EQ(hex(derive_key("password", "c29tZXNhbHQ", 16384, 1, 1)),
            "64e0f8406e12a0a9b3808a63830a8c219c1ded7f5069ed9e5558e1398ab47578");
}

TEST(DeriveKey, EmptyPasswordIsValid) {
  EXPECT_EQ(derive_key("", "c29tZXNhbHQ", 16384, 1, 1).size(), 32u);
}

TEST(CheckKdfParams, Bounds) {
  struct Case {
    std::uint32_t m, t, p;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {16384, 1, 1, nullptr},
      {262144, 10, 16, nullptr},
      {16383, 3, 4, "kdf_mem_kib 16383 outside allowed range [16384, 262144]"},
      {262145, 3, 4, "kdf_mem_kib 262145 outside allowed range [16384, 262144]"},
      {65536, 0, 4, "kdf_iters 0 outside allowed range [1, 10]"},
      {65536, 11, 4, "kdf_iters 11 outside allowed range [1, 10]"},
      {65536, 3, 0, "kdf_parallelism 0 outside allowed range [1, 16]"},
      {65536, 3, 17, "kdf_parallelism 17 outside allowed range [1, 16]"},
      // Several out of range: memory is reported first, then iterations.
      {1, 0, 0, "kdf_mem_kib 1 outside allowed range [16384, 262144]"},
      {65536, 0, 0, "kdf_iters 0 outside allowed range [1, 10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}/{}", c.m, c.t, c.p));
    if (c.error) {
      EXPECT_EQ(error_of([&] { check_kdf_params(c.m, c.t, c.p); }), c.error);
      // derive_checked_key rejects before deriving (a huge memory value would otherwise be tried).
      EXPECT_EQ(error_of([&] { derive_checked_key("pw", "c29tZXNhbHQ", c.m, c.t, c.p); }), c.error);
    } else {
      EXPECT_NO_THROW(check_kdf_params(c.m, c.t, c.p));
    }
  }
}

TEST(DeriveKey, SaltAndParameterErrors) {
  const std::string long_salt(65, 'A');
  struct Case {
    const char* salt;
    std::uint32_t m, t, p;
    const char* prefix;
  } cases[] = {
      {"abc", 16384, 1, 1, "invalid salt: "},
      {long_salt.c_str(), 16384, 1, 1, "invalid salt: "},
      {"c29t*ZXNh", 16384, 1, 1, "invalid salt: "},
      {"c29tZXNhbHQ=", 16384, 1, 1, "invalid salt: "},
      // Valid PHC characters that are not Base64, and a salt of 3 decoded bytes.
      {"c29t.ZXNhbHQ", 16384, 1, 1, "argon2 hashing failed: "},
      {"c29tZXNhbHR", 16384, 1, 1, "argon2 hashing failed: "},  // non-canonical trailing bits
      {"AAAA", 16384, 1, 1, "argon2 hashing failed: "},
      {"c29tZXNhbHQ", 16384, 0, 1, "building argon2 params: "},
      {"c29tZXNhbHQ", 16384, 1, 0, "building argon2 params: "},
      {"c29tZXNhbHQ", 4, 1, 1, "building argon2 params: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    EXPECT_TRUE(error_of([&] { derive_key("pw", c.salt, c.m, c.t, c.p); }).starts_with(c.prefix))
        << error_of([&] { derive_key("pw", c.salt, c.m, c.t, c.p); });
  }
}

TEST(NewSaltString, FreshAndUsable) {
  auto a = new_salt_string(), b = new_salt_string();
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(derive_key("pw", a, 16384, 1, 1).size(), 32u);
}

}  // namespace
}  // namespace corvane
