/*
 * Checks padded and unpadded base64 against the RFC 4648 examples, and that both decoders reject
 * anything but the one canonical encoding.
 */
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/crypto/base64.h"

namespace corvane {
namespace {

std::string text(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    std::string_view p(plain);
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(p.data()), p.size());
    EXPECT_EQ(base64_encode(bytes), encoded);
    EXPECT_EQ(text(base64_decode(encoded)), plain);
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode_unpadded(bytes), unpadded);
    EXPECT_EQ(text(base64_decode_unpadded(unpadded)), plain);
  }
  const unsigned char high[] = {0xfb, 0xff, 0xbf};
  // These bytes map to '+' and '/', which confirms the standard alphabet rather than the URL-safe
  // one.
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, RejectsNonCanonicalInput) {
  // Rejected: missing or partial padding, non-zero leftover bits, padding before more data, excess
  // padding, a newline and a URL-safe character.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v\n", "Zm-v", "Zm9vYg=a"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base64_decode(bad), Error);
  }
  for (const char* bad : {"Zg==", "Zh", "Z", "Zm9", "Zm.v"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base64_decode_unpadded(bad), Error);
  }
}

}  // namespace
}  // namespace corvane
