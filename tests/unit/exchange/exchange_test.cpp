/*
 * Tests the import and export formats: a line-based dotenv parser, a check naming entries dotenv
 * text would alter, an import reader that picks its format from the file name, a
 * password-encrypted env file and a JSON bundle that keeps values exact. Both encrypted writers
 * produce two-space-indented JSON in a fixed member order with owner-only permissions, and the
 * sealed text is opened with EncryptedBlob directly as well as through the matching reader.
 */
#include "core/exchange/exchange.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/crypto/aad.h"
#include "core/crypto/blob.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

using Pair = std::pair<std::string, std::string>;

// Flattens entries to name and value strings so gtest can compare and print them.
std::vector<Pair> pairs(const SecretEntries& entries) {
  std::vector<Pair> out;
  for (const auto& e : entries) out.emplace_back(e.name, std::string(e.value.view()));
  return out;
}

SecretEntries entries(const std::vector<Pair>& list) {
  SecretEntries out;
  for (const auto& [n, v] : list) out.push_back({n, Secret(v)});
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

TEST(Dotenv, LineRules) {
  struct Case {
    std::string line;
    std::vector<Pair> expected;
  };
  // Each line is parsed as a whole file: name and value are trimmed, surrounding quotes are
  // stripped, and lines with an empty name, a '#' after any white space, no '=' or only white
  // space give no entry.
  const std::vector<Case> cases = {
      {"A=1", {{"A", "1"}}},
      {"  A  =  spaced value  ", {{"A", "spaced value"}}},
      {"A=\"double\"", {{"A", "double"}}},
      {"A='single'", {{"A", "single"}}},
      {"A='\"inner\"'", {{"A", "\"inner\""}}},     // single quotes go last
      {"A=\"'both'\"", {{"A", "both"}}},
      {"A=\"\"", {{"A", ""}}},
      {"A=", {{"A", ""}}},
      {"A=\"\"\"x\"\"", {{"A", "x"}}},             // every leading and trailing quote
      {"A=a=b#c", {{"A", "a=b#c"}}},               // first "=" splits; "#" is part of the value
      {"A=x # not a comment", {{"A", "x # not a comment"}}},
      {"export A=1", {{"export A", "1"}}},
      {"A=$HOME\\n", {{"A", "$HOME\\n"}}},         // no expansion, no escapes
      {"\u00a0A=\u3000v\u2003", {{"A", "v"}}},     // Unicode white space is trimmed
      {"=value", {}},
      {"   =value", {}},
      {"# A=1", {}},
      {"   # A=1", {}},
      {"no equals sign", {}},
      {"   \t ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs(parse_dotenv(c.line)), c.expected) << c.line;
  }
}

TEST(Dotenv, KeepsFileOrderDuplicatesAndLineEnds) {
  // "\r\n" ends a line like "\n", a lone "\r" stays in the value, the empty line and comment give
  // nothing, the unterminated last line is kept, and B appears twice in file order rather than
  // merged.
  auto parsed = parse_dotenv("# header\r\nB=2\r\n\r\nA=1\nB=3\rx\nC=last");
  EXPECT_THAT(pairs(parsed), ElementsAre(Pair{"B", "2"}, Pair{"A", "1"}, Pair{"B", "3\rx"}, Pair{"C", "last"}));
}

TEST(Dotenv, EntriesTheEnvFormatCannotCarryAreNamed) {
  auto list = entries({{"PLAIN", "abc def"},
                       {"EMPTY", ""},
                       {"INNER_QUOTE", "a\"b'c"},
                       {"MULTILINE", "line1\nline2"},
                       {"LEADING_QUOTE", "\"quoted"},
                       {"TRAILING_SINGLE", "x'"},
                       {"LEADING_SPACE", " x"},
                       {"TRAILING_CR", "x\r"},
                       {"NAME=EQ", "v"},
                       {"#HASH", "v"}});
  // Names come back in input order. Inner spaces, an empty value and inner quotes survive; a
  // newline, leading quote, trailing single quote, leading space or trailing carriage return in
  // the value, or an '=' or leading '#' in the name, do not.
  EXPECT_THAT(entries_altered_by_env_format(list),
              ElementsAre("MULTILINE", "LEADING_QUOTE", "TRAILING_SINGLE", "LEADING_SPACE", "TRAILING_CR", "NAME=EQ",
                          "#HASH"));
}

TEST(ImportFile, FormatIsChosenByNameIgnoringCase) {
  TempDir tmp;
  const std::string dotenv = "A=1\n";
  // None of these names ends in .env.cnenc or .cnx, so each is read as dotenv and the password is
  // ignored.
  for (const char* name : {"notes.env.txt", "noext", ".env", "x.cnx.bak"}) {
    testing::write_text(tmp / name, dotenv);
    EXPECT_THAT(pairs(read_import_file(tmp / name, "ignored")), ElementsAre(Pair{"A", "1"})) << name;
  }
  testing::write_text(tmp / "FILE.ENV.CNENC", "not read");
  testing::write_text(tmp / "Secrets.CNX", "not read");
  // Upper-case endings are still recognised; without a password the reader names the format that
  // needs one, and with one the dotenv text fails as cnx JSON.
  EXPECT_EQ(error_of([&] { read_import_file(tmp / "FILE.ENV.CNENC", std::nullopt); }),
            "password required for .env.cnenc files");
  EXPECT_EQ(error_of([&] { read_import_file(tmp / "Secrets.CNX", std::nullopt); }),
            "password required for .cnx files");
  EXPECT_THAT(error_of([&] { read_import_file(tmp / "Secrets.CNX", "pw"); }), HasSubstr("parsing cnx file"));

  // The latin1.env file fails with a read error that names its path; the missing file carries the
  // system's error text.
  testing::write_text(tmp / "latin1.env", "A=\xe9\n");
  EXPECT_THAT(error_of([&] { read_import_file(tmp / "latin1.env", std::nullopt); }),
              HasSubstr("reading " + (tmp / "latin1.env").string() + ": "));
  EXPECT_THAT(error_of([&] { read_import_file(tmp / "missing.env", std::nullopt); }),
              HasSubstr("No such file or directory"));
}

// Keeps only the permission bits; if stat fails the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> member_names(const nlohmann::ordered_json& j) {
  std::vector<std::string> names;
  for (const auto& [k, v] : j.items()) names.push_back(k);
  return names;
}

TEST(EncryptedEnv, RoundTripsAndHasTheDocumentedLayout) {
  TempDir tmp;
  auto out = tmp / "app.env.cnenc";
  testing::write_text(out, "an older, world-readable export");
  ::chmod(out.c_str(), 0644);
  auto list = entries({{"API_KEY", "k-123"}, {"DB_URL", "postgres://u:p@h/db?x=1"}, {"GRÜSSE", "héllo wörld"}});
  write_encrypted_env(list, out, "app", "export-pw");
  // Overwriting an existing 0644 file still leaves it readable and writable by the owner only.
  EXPECT_EQ(mode_of(out), 0600u);

  const std::string text = testing::read_text(out);
  // No trailing newline, and the text equals dump(2) byte for byte, so indentation and member
  // order are fixed.
  EXPECT_NE(text.back(), '\n');
  auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, json.dump(2));
  EXPECT_EQ(member_names(json), (std::vector<std::string>{"salt", "nonce", "ciphertext", "kdf_mem_kib", "kdf_iters",
                                                          "kdf_parallelism", "aad_version"}));
  EXPECT_EQ(json["aad_version"], 1);

  // The sealed text, opened independently of the reader.
  EncryptedBlob blob{json["salt"].get<std::string>(),         json["nonce"].get<std::string>(),
                     json["ciphertext"].get<std::string>(),   json["kdf_mem_kib"].get<std::uint32_t>(),
                     json["kdf_iters"].get<std::uint32_t>(),  json["kdf_parallelism"].get<std::uint32_t>(),
                     json["aad_version"].get<std::uint8_t>()};
  // With aad_version 1 the associated data is kEnvFileLabel alone, so the vault name "app" is not
  // part of it.
  std::string plain(blob.decrypt("export-pw", kEnvFileLabel).view());
  EXPECT_THAT(plain, ::testing::StartsWith("# Corvane Export — app\n# Exported: "));
  // The plaintext is two comment lines, the second ending in a UTC offset, a blank line, then one
  // NAME=value line per entry, each ending in a newline.
  EXPECT_THAT(plain, ::testing::EndsWith("+00:00\n\nAPI_KEY=k-123\nDB_URL=postgres://u:p@h/db?x=1\nGRÜSSE=héllo wörld\n"));

  EXPECT_EQ(pairs(read_import_file(out, "export-pw")), pairs(list));
  EXPECT_EQ(error_of([&] { read_encrypted_env(out, "wrong-pw"); }),
            "decrypting env file: decryption failed — wrong password or corrupt vault");
}

TEST(Bundle, RoundTripsEveryValueExactly) {
  TempDir tmp;
  auto out = tmp / "app.cnx";
  // Newlines, quotes, edge spaces, backslashes, control characters, an empty value and non-ASCII
  // text must all come back unchanged.
  auto list = entries({{"A", "line1\nline2\r\n"},
                       {"B", "\"quoted\""},
                       {"C", "  padded  "},
                       {"D", "back\\slash \x01 ctl"},
                       {"E", ""},
                       {"F", "ünïcødé ✓"}});
  write_bundle(list, out, "my vault", "export-pw");
  EXPECT_EQ(mode_of(out), 0600u);

  const std::string text = testing::read_text(out);
  auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, json.dump(2));
  EXPECT_EQ(member_names(json),
            (std::vector<std::string>{"format", "version", "vault", "exported_at", "algorithm", "kdf", "kdf_params",
                                      "salt", "nonce", "ciphertext", "kdf_mem_kib", "kdf_iters", "kdf_parallelism",
                                      "aad_version"}));
  EXPECT_EQ(json["format"], "corvane-export");
  EXPECT_EQ(json["version"], "1");
  EXPECT_EQ(json["vault"], "my vault");
  EXPECT_EQ(json["algorithm"], "AES-256-GCM");
  EXPECT_EQ(json["kdf"], "argon2id");
  // kdf_params is written compactly in m, t, p order with the default cost settings.
  EXPECT_EQ(json["kdf_params"].dump(), R"({"m":65536,"t":3,"p":4})");

  auto back = read_bundle(out, "export-pw");
  EXPECT_EQ(back.vault, "my vault");
  EXPECT_EQ(pairs(back.entries), pairs(list));

  // The vault name is bound to the ciphertext; kdf_params must be present though unused.
  auto edited = json;
  edited["vault"] = "other";
  testing::write_text(tmp / "edited.cnx", edited.dump(2));
  EXPECT_EQ(error_of([&] { read_bundle(tmp / "edited.cnx", "export-pw"); }),
            "decrypting cnx: decryption failed — wrong password or corrupt vault");
  auto stripped = json;
  stripped.erase("kdf_params");
  testing::write_text(tmp / "stripped.cnx", stripped.dump(2));
  EXPECT_THAT(error_of([&] { read_bundle(tmp / "stripped.cnx", "export-pw"); }),
              ::testing::StartsWith("parsing cnx file: "));
}

TEST(Bundle, DecryptedListMustHoldNamesAndValues) {
  TempDir tmp;
  // A bundle sealed by hand around a list whose entry lacks `value`.
  auto blob = EncryptedBlob::encrypt(as_bytes(R"([{"name":"A"}])"), "pw", "v");
  // Sealed with AAD "v", matching the vault member; since the error comes from parsing the list,
  // decryption succeeded despite placeholder header fields, kdf_params of 1 and no kdf_mem_kib,
  // kdf_iters or kdf_parallelism members.
  nlohmann::ordered_json json = {{"format", "corvane-export"}, {"version", "1"}, {"vault", "v"},
                                 {"exported_at", "x"}, {"algorithm", "x"}, {"kdf", "x"},
                                 {"kdf_params", {{"m", 1}, {"t", 1}, {"p", 1}}}};
  json["salt"] = blob.salt;
  json["nonce"] = blob.nonce;
  json["ciphertext"] = blob.ciphertext;
  json["aad_version"] = blob.aad_version;
  testing::write_text(tmp / "b.cnx", json.dump(2));
  EXPECT_EQ(error_of([&] { read_bundle(tmp / "b.cnx", "pw"); }), "parsing decrypted secret list: missing field `value`");
}

}  // namespace
}  // namespace corvane
