/*
 * Tests for the vault file's JSON reader and writer, the secret-map encoding and RFC 3339 times.
 * sample() supplies one fully filled version 2 file. write_vault_v2 must turn it into an exact
 * two-space-indented layout with a fixed member order, and reading that text back through
 * parse_json_document and read_vault_v2 must produce the same text again. Helpers drop or repeat a
 * single field in that text, so the reader's error messages can be checked field by field. Secret
 * maps are checked as compact JSON objects of strings, covering escapes, duplicate keys and
 * corrupt input that must be refused.
 */
#include <gtest/gtest.h>

#include "core/base/time.h"
#include "core/vault/format.h"
#include "helpers.h"

namespace corvane {
namespace {

using testing::error_of;

// The name holds a slash and a non-ASCII letter, and the layout test shows both written unescaped.
VaultFileV2 sample() {
  VaultFileV2 f;
  f.vault_id = "0b8f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  f.name = "proj/é";
  f.created_at = "2024-01-02T03:04:05.123+00:00";
  f.updated_at = "2024-01-02T03:04:05+00:00";
  // The values go in the order mem_kib, iters, para, salt, nonce, wrapped_dek, which is also the
  // order the layout test expects them written.
  f.key_protection = {65536, 3, 4, "c29tZXNhbHRzb21lc2FsdA", "AAAAAAAAAAAAAAAA", "w=="};
  f.payload_nonce = "BBBBBBBBBBBBBBBB";
  f.payload = "cA==";
  return f;
}

TEST(VaultFormat, WritesExactLayout) {
  EXPECT_EQ(write_vault_v2(sample()),
            "{\n"
            "  \"format\": \"corvane-vault\",\n"
            "  \"version\": \"2\",\n"
            "  \"vault_id\": \"0b8f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b\",\n"
            "  \"name\": \"proj/é\",\n"
            "  \"created_at\": \"2024-01-02T03:04:05.123+00:00\",\n"
            "  \"updated_at\": \"2024-01-02T03:04:05+00:00\",\n"
            "  \"key_protection\": {\n"
            "    \"mem_kib\": 65536,\n"
            "    \"iters\": 3,\n"
            "    \"para\": 4,\n"
            "    \"salt\": \"c29tZXNhbHRzb21lc2FsdA\",\n"
            "    \"nonce\": \"AAAAAAAAAAAAAAAA\",\n"
            "    \"wrapped_dek\": \"w==\"\n"
            "  },\n"
            "  \"payload_nonce\": \"BBBBBBBBBBBBBBBB\",\n"
            "  \"payload\": \"cA==\"\n"
            "}");
}

// Comparing rewritten text rather than structs covers every field in one assertion.
TEST(VaultFormat, ReadsBackWhatItWrites) {
  VaultFileV2 f = read_vault_v2(parse_json_document(write_vault_v2(sample())));
  EXPECT_EQ(write_vault_v2(f), write_vault_v2(sample()));
}

// `text` without `field` (at the top level or inside key_protection).
std::string drop_field(const std::string& text, const std::string& field) {
  // ordered_json keeps member order, so the dump differs from good only by the dropped field.
  // erase returns how many members it removed, and zero means the field sits inside
  // key_protection.
  auto j = nlohmann::ordered_json::parse(text);
  if (!j.erase(field)) j["key_protection"].erase(field);
  return j.dump(2);
}
// `text` with the first line of `field` repeated (fields followed by a comma only).
std::string double_line(std::string text, const std::string& field) {
  // at points at the quoted name. start lies just past the preceding newline and end just past the
  // following one, so the whole line, indentation and comma included, is inserted before itself.
  auto at = text.find("\"" + field + "\":");
  auto start = text.rfind('\n', at) + 1;
  auto end = text.find('\n', at) + 1;
  return text.insert(start, text.substr(start, end - start));
}

TEST(VaultFormat, MissingAndDuplicateFields) {
  const std::string good = write_vault_v2(sample());
  for (const char* field : {"format", "vault_id", "created_at", "updated_at", "key_protection", "mem_kib",
                            "salt", "nonce", "wrapped_dek", "payload_nonce", "payload"}) {
    SCOPED_TRACE(field);
    // Every required field must be reported by name when it is absent.
    EXPECT_EQ(error_of([&] { read_vault_v2(parse_json_document(drop_field(good, field))); }),
              fmt::format("missing field `{}`", field));
    // key_protection spans several lines, and wrapped_dek and payload are last in their objects
    // with no trailing comma, so double_line cannot repeat them.
    if (std::string_view(field) != "key_protection" && std::string_view(field) != "wrapped_dek" &&
        std::string_view(field) != "payload") {
      EXPECT_EQ(error_of([&] { read_vault_v2(parse_json_document(double_line(good, field))); }),
                fmt::format("duplicate field `{}`", field));
    }
  }
}

TEST(VaultFormat, LenientWhereItShouldBe) {
  // Unknown members (also repeated ones) are ignored; member order is free.
  std::string text = R"({"payload":"cA==","extra":1,"extra":2,"format":"corvane-vault","version":"2",
    "vault_id":"i","name":"n","created_at":"c","updated_at":"u","payload_nonce":"p",
    "key_protection":{"wrapped_dek":"w","nonce":"x","salt":"s","para":1,"iters":1,"mem_kib":16384,"z":{}}})";
  // Unknown members are skipped even when repeated, unlike repeated known fields, which are
  // refused.
  VaultFileV2 f = read_vault_v2(parse_json_document(text));
  EXPECT_EQ(f.name, "n");
  EXPECT_EQ(f.key_protection.mem_kib, 16384u);
}

TEST(VaultFormat, TypeErrors) {
  // Refuses a non-object document and mem_kib values that are not whole numbers within 32 bits
  // unsigned: -1, 4294967296 (2^32) and 1.5.
  for (const char* text : {
           R"([])",
           R"({"format":"corvane-vault","version":2})",
           R"({"format":"corvane-vault","version":"2","vault_id":"i","name":"n","created_at":"c","updated_at":"u","payload_nonce":"p","payload":"q",
               "key_protection":{"mem_kib":-1,"iters":1,"para":1,"salt":"s","nonce":"x","wrapped_dek":"w"}})",
           R"({"format":"corvane-vault","version":"2","vault_id":"i","name":"n","created_at":"c","updated_at":"u","payload_nonce":"p","payload":"q",
               "key_protection":{"mem_kib":4294967296,"iters":1,"para":1,"salt":"s","nonce":"x","wrapped_dek":"w"}})",
           R"({"format":"corvane-vault","version":"2","vault_id":"i","name":"n","created_at":"c","updated_at":"u","payload_nonce":"p","payload":"q",
               "key_protection":{"mem_kib":1.5,"iters":1,"para":1,"salt":"s","nonce":"x","wrapped_dek":"w"}})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_vault_v2(parse_json_document(text)), Error);
  }
  // Truncated JSON already fails in parse_json_document.
  EXPECT_THROW(parse_json_document("{\"a\":"), Error);
}

TEST(VaultFormat, VersionSelection) {
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {R"({"version":"2"})", "2"}, {R"({"version":2})", "1"}, {R"({})", "1"},
      {R"({"version":"22"})", "22"}, {R"([1])", "1"},
  };
  // A string version is returned as is, even "22". A numeric version, a missing version or a
  // non-object document all read as "1".
  for (auto c : cases) EXPECT_EQ(vault_version(parse_json_document(c.text).value), c.version) << c.text;
}

// Version 1 files without updated_at or KDF members get an empty updated_at, mem 65536, 3
// iterations, parallelism 4 and aad_version 0. A repeated member inside blob is still refused.
TEST(VaultFormat, V1DefaultsForOptionalMembers) {
  VaultFile f = read_vault_v1(parse_json_document(
      R"({"format":"corvane-vault","version":"1","name":"n","created_at":"c","blob":{"salt":"s","nonce":"x","ciphertext":"y"}})"));
  EXPECT_EQ(f.updated_at, "");
  EXPECT_EQ(std::tie(f.blob.kdf_mem_kib, f.blob.kdf_iters, f.blob.kdf_parallelism, f.blob.aad_version),
            std::make_tuple(65536u, 3u, 4u, std::uint8_t{0}));
  EXPECT_EQ(error_of([&] {
              read_vault_v1(parse_json_document(
                  R"({"format":"corvane-vault","version":"1","name":"n","created_at":"c","blob":{"salt":"s","salt":"t","nonce":"x","ciphertext":"y"}})"));
            }),
            "duplicate field `salt`");
}

TEST(Secrets, RoundTripAndCompactForm) {
  SecretMap m = testing::secrets_of({{"B", "two"}, {"A", "quote\" back\\ nl\n tab\t ctl\x01 é /"}, {"", ""}});
  Secret text = serialize_secrets(m);
  EXPECT_EQ(text.view(), R"({"":"","A":"quote\" back\\ nl\n tab\t ctl\u0001 é /","B":"two"})");
  SecretMap back = parse_secrets(text.view());
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back.at("A"), m.at("A"));
  EXPECT_EQ(serialize_secrets(SecretMap{}).view(), "{}");
}

TEST(Secrets, ReadsAnyValidObjectOfStrings) {
  SecretMap m = parse_secrets(" {\"k\" : \"\\u00e9\\ud83d\\ude00\\/\", \"k\":\"last\", \"x\":\"1\"} ");
  EXPECT_EQ(m.at("k").view(), "last");
  EXPECT_EQ(parse_secrets(R"({"k":"\u00e9\ud83d\ude00"})").at("k").view(), "é\xF0\x9F\x98\x80");
  EXPECT_EQ(find_secret(R"({"a":"1","b":"2","a":"3"})", "a")->view(), "3");
  EXPECT_FALSE(find_secret(R"({"a":"1"})", "A").has_value());
}

// Each input is refused by the full parser and by the single-key lookup alike, so find_secret
// checks the whole text, including anything after the object, rather than stopping once it finds
// its key.
TEST(Secrets, RejectsCorruptPlaintext) {
  for (const char* bad : {"", "[]", "\"s\"", "{\"a\":1}", "{\"a\":null}", "{\"a\":\"1\",}", "{\"a\":\"1\"} x",
                          "{\"a\":\"1\"", "{\"a\":\"\\ud800\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\x01\"}",
                          "{\"a\":\"\xff\"}", "{\"a\":\"\xc0\xaf\"}", "{a:\"1\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_secrets(bad), Error);
    EXPECT_THROW(find_secret(bad, "a"), Error);
  }
}

TEST(Rfc3339, FormatsWithFewestExactFractionDigits) {
  using namespace std::chrono;
  // base is 23:59:58 on a leap day. Fractions are printed with 3, 6 or 9 digits, the shortest
  // group that holds the value exactly: 120 ms as .120, 1 µs as .000001 and 5 ns as .000000005.
  SystemTime base = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(58);
  EXPECT_EQ(format_rfc3339(base), "2024-02-29T23:59:58+00:00");
  EXPECT_EQ(format_rfc3339(base + milliseconds(120)), "2024-02-29T23:59:58.120+00:00");
  EXPECT_EQ(format_rfc3339(base + microseconds(1)), "2024-02-29T23:59:58.000001+00:00");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(5)), "2024-02-29T23:59:58.000000005+00:00");
  EXPECT_EQ(parse_rfc3339("2024-02-29T23:59:58.000001+00:00"), base + microseconds(1));
  // The +02:00 offset is subtracted: 01:59:58.12 on March 1 at +02:00 is 23:59:58.120 UTC on
  // February 29.
  EXPECT_EQ(parse_rfc3339("2024-03-01T01:59:58.12+02:00"), base + milliseconds(120));
  EXPECT_EQ(parse_rfc3339("2024-02-29T23:59:58Z"), base);
  auto now = parse_rfc3339(now_rfc3339());
  // Only the century is checked, because the current time cannot be fixed in advance.
  EXPECT_EQ(format_rfc3339(now).substr(0, 2), "20");
  // Refused in turn: an impossible date, hour 24, a missing offset, an empty fraction, ten
  // fraction digits, an unpadded month and an offset without its colon.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-02-29T24:00:00Z", "2024-02-29T23:59:58", "2024-02-29T23:59:58.Z",
                          "2024-02-29T23:59:58.1234567890Z", "2024-2-29T23:59:58Z", "2024-02-29T23:59:58+0000"}) {
    EXPECT_THROW(parse_rfc3339(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace corvane
