/*
 * Checks the version-2 vault store from the outside: permissions, the exact JSON layout,
 * name-to-filename mapping, argument checks, messages for damaged files, reading and writing
 * secrets, the data-folder fallback and atomic file replacement. mode_of, b64 and raw_open use
 * only POSIX stat, OpenSSL and libargon2. With them the first test rebuilds the key chain without
 * the project's crypto code: password to key-encryption key, that key to the data key, the data
 * key to the payload. Most tests build a vault with make_cheap_vault, then edit its JSON text to
 * reach one failure at a time.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <regex>

#include "core/crypto/aad.h"
#include "core/vault/store.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::make_cheap_vault;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Only the permission bits are kept, so a regular file and a folder can both be compared against
  // 0600 or 0700.
  return st.st_mode & 0777;
}

std::vector<unsigned char> b64(const std::string& s) {
  // Decoded output is never longer than its base64 input, so the input length is enough room.
  std::vector<unsigned char> out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock needs input padded to a multiple of four and counts padding as zero bytes, so
  // the '=' count is taken off its result: a 22-character salt plus '==' decodes to 18 bytes,
  // trimmed to 16.
  out.resize(n - std::count(s.begin(), s.end(), '='));
  return out;
}

// AES-256-GCM open written directly against OpenSSL, independent of the crypto module.
std::string raw_open(const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
                     const std::vector<unsigned char>& ct, const std::string& aad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The last 16 bytes of the ciphertext are the GCM tag, so the plaintext is 16 bytes shorter.
  std::string out(ct.size() - 16, '\0');
  // ok collects the result of every step, so a failure anywhere, tag check included, throws once
  // at the end after the context is freed.
  int len = 0, ok = 1;
  ok &= EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  // A null output buffer makes this update feed additional authenticated data only.
  ok &= EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
  ok &= EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, ct.data(), ct.size() - 16);
  // The tag must be set before the final call, which is where a mismatch is reported.
  ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(ct.data() + ct.size() - 16));
  ok &= EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("raw decryption failed");
  return out;
}

// A vault created by the store, opened with nothing but libargon2 and OpenSSL.
TEST(CreateVault, FileLayoutAndIndependentDecryption) {
  TempDir tmp;
  // Two missing folder levels check that create_vault creates parents and gives each new one mode
  // 0700.
  const fs::path dir = tmp / "a" / "vaults";
  create_vault(dir, "my app", "correct horse battery");
  const fs::path file = dir / "my_app.cnvault";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "my_app.lock"), 0600u);

  const std::string text = read_text(file);
  // The pattern pins field order and two-space indentation as well as values. Base64 here has no
  // padding, so 22 characters hold a 16-byte salt, 16 hold a 12-byte nonce, and 64 hold a 32-byte
  // data key plus its 16-byte tag.
  const std::regex layout(
      "\\{\n"
      "  \"format\": \"corvane-vault\",\n"
      "  \"version\": \"2\",\n"
      "  \"vault_id\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n"
      "  \"name\": \"my app\",\n"
      "  \"created_at\": \"[0-9-]{10}T[0-9:]{8}(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00\",\n"
      "  \"updated_at\": \"[^\"]+\",\n"
      "  \"key_protection\": \\{\n"
      "    \"mem_kib\": 65536,\n"
      "    \"iters\": 3,\n"
      "    \"para\": 4,\n"
      "    \"salt\": \"[A-Za-z0-9+/]{22}\",\n"
      "    \"nonce\": \"[A-Za-z0-9+/]{16}\",\n"
      "    \"wrapped_dek\": \"[A-Za-z0-9+/]{64}\"\n"
      "  \\},\n"
      "  \"payload_nonce\": \"[A-Za-z0-9+/]{16}\",\n"
      "  \"payload\": \"[A-Za-z0-9+/]{24}\"\n"  // "{}" and the tag: 18 bytes
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  auto j = nlohmann::json::parse(text);
  const std::string id = j["vault_id"], salt = j["key_protection"]["salt"];
  std::vector<unsigned char> kek(32);
  auto salt_bytes = b64(salt + "==");
  const std::string password = "correct horse battery";
  // argon2id_hash_raw takes passes, memory in KiB and lanes in that order, matching iters 3,
  // mem_kib 65536 and para 4 from the file.
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 4, password.data(), password.size(), salt_bytes.data(), salt_bytes.size(),
                              kek.data(), 32),
            ARGON2_OK);
  // Each AAD is a label, the vault id and the name joined by NUL bytes; the explicit length 12
  // keeps the label's trailing NUL, which a plain literal would cut off.
  std::string dek = raw_open(kek, b64(j["key_protection"]["nonce"]), b64(j["key_protection"]["wrapped_dek"]),
                             std::string("corvane-kek\0", 12) + id + '\0' + "my app");
  ASSERT_EQ(dek.size(), 32u);
  // The unwrapped data key opens the payload, and a new vault holds the empty object.
  EXPECT_EQ(raw_open({dek.begin(), dek.end()}, b64(j["payload_nonce"]), b64(j["payload"]),
                     std::string("corvane-payload\0", 16) + id + '\0' + "my app"),
            "{}");

  // Same name and password again: accepted, file untouched. A name with the same
  // stem is refused before any key derivation.
  create_vault(dir, "my app", "correct horse battery");
  EXPECT_EQ(read_text(file), text);
  // Both names map to the stem my_app, and the message names the vault that already holds it.
  for (const char* other : {"my_app", "my.app"}) {
    EXPECT_EQ(error_of([&] { create_vault(dir, other, "x"); }),
              fmt::format("vault name '{}' conflicts with existing vault 'my app' (both map to the same "
                          "filename 'my_app'); choose a different name",
                          other));
  }
  // A wrong password for an existing vault gets the unlock message, and the file stays
  // byte-identical.
  EXPECT_EQ(error_of([&] { create_vault(dir, "my app", "wrong password!"); }),
            "wrong password or corrupt vault: key unwrap failed — wrong password or corrupt vault");
  EXPECT_EQ(read_text(file), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // vault + lock
}

TEST(VaultFileStem, UnicodeAlphanumericsAndHyphenStay) {
  // Letters, digits and combining marks of any script stay, as does the hyphen; every other code
  // point becomes one underscore, so the four-byte emoji gives a single '_', and so does the
  // invalid byte 0xff.
  const std::pair<const char*, const char*> cases[] = {
      {"my app", "my_app"},  {"my.app", "my_app"}, {"my_app", "my_app"}, {"My-App2", "My-App2"},
      {"café", "café"},      {"٣x", "٣x"},         {"x²", "x²"},         {"a/b\\c", "a_b_c"},
      {"..", "__"},          {"日本", "日本"},     {"a😀b", "a_b"},      {"हिंदी", "हिंदी"},
      {"a\xff" "b", "a_b"},
  };
  // "a\xff" "b" is written as two literals because \xffb would otherwise be read as one hex
  // escape.
  for (auto [name, stem] : cases) EXPECT_EQ(vault_file_stem(name), stem) << name;
}

TEST(VaultStore, EmptyNameAndMissingPassword) {
  TempDir tmp;
  for (auto f : std::initializer_list<std::function<void()>>{
           [&] { vault_path(tmp.path(), ""); }, [&] { vault_exists(tmp.path(), ""); },
           [&] { create_vault(tmp.path(), "", "pw"); }, [&] { unlock_vault(tmp.path(), "", "pw"); },
           [&] { vault_format_label(tmp.path(), ""); }}) {
    // Each of the five calls refuses an empty name with the same message.
    EXPECT_EQ(error_of(f), "vault name cannot be empty");
  }
  // Vault 'v' does not exist, so getting this message shows the missing password is checked before
  // the vault is looked up.
  EXPECT_EQ(error_of([&] { get_secret(tmp.path(), "v", std::nullopt, "s"); }), "vault password is required");
  EXPECT_EQ(error_of([&] { set_secret(tmp.path(), "v", std::nullopt, "s", "x"); }), "vault password is required");
  EXPECT_EQ(error_of([&] { read_all_secrets(tmp.path(), "v", std::nullopt); }), "vault password is required");
  // None of the refused calls creates anything, not even a lock file.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(UnlockVault, OpenErrors) {
  TempDir tmp;
  const std::string good = make_cheap_vault(tmp.path(), "v", "pw");
  const fs::path file = vault_path(tmp.path(), "v");
  // Only the first occurrence is replaced, so each case changes one field of the good text.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string wrong = "wrong password or corrupt vault: key unwrap failed — wrong password or corrupt vault";
  auto j = nlohmann::json::parse(good);
  const std::string id = j["vault_id"];
  // Expected messages are matched as prefixes, since corrupt JSON and version-1 parse errors add
  // parser detail. mem_kib is edited from the cheap 16384 to 300000 so the range check fires, and
  // version '22' shows the version is compared whole.
  struct Case {
    std::string file_text, password, expected;
  } cases[] = {
      {good, "not pw", wrong},
      // A changed id or name gives the same message as a wrong password.
      {edited(id, new_uuid_v4()), "pw", wrong},
      {edited("\"format\": \"corvane-vault\"", "\"format\": \"other\""), "pw", "vault file has unexpected format 'other'"},
      {edited("\"name\": \"v\"", "\"name\": \"w\""), "pw", "vault name mismatch: file has 'w', requested 'v'"},
      {edited("\"mem_kib\": 16384", "\"mem_kib\": 300000"), "pw",
       "kdf_mem_kib 300000 outside allowed range [16384, 262144]"},
      {edited("\"version\": \"2\"", "\"version\": \"3\""), "pw", "unsupported vault version '3' in 'v'"},
      {edited("\"version\": \"2\"", "\"version\": \"22\""), "pw", "unsupported vault version '22' in 'v'"},
      {edited("\"vault_id\"", "\"vault_idx\""), "pw", "parsing v2 vault file: missing field `vault_id`"},
      {"{not json", "pw", "vault file is corrupt: "},
      // A number is not a version string: the file counts as version 1 and fails to parse as one.
      {edited("\"version\": \"2\"", "\"version\": 2"), "pw", "parsing v1 vault file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    write_text(file, c.file_text);
    std::string got = error_of([&] { unlock_vault(tmp.path(), "v", c.password); });
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  EXPECT_EQ(error_of([&] { unlock_vault(tmp.path(), "none", "pw"); }),
            "vault 'none' not found — run `corvane init` first");
}

TEST(UnlockedVault, ReadsAndWritesSecrets) {
  TempDir tmp;
  make_cheap_vault(tmp.path(), "v", "pw", testing::secrets_of({{"b", "2"}, {"A", "1"}}));
  UnlockedVault v = unlock_vault(tmp.path(), "v", "pw");
  EXPECT_EQ(v.get("A").view(), "1");
  // Lookup is case-sensitive: 'a' does not find 'A'.
  EXPECT_EQ(error_of([&] { v.get("a"); }), "secret 'a' not found in vault 'v'");

  const std::string before = read_text(v.path());
  v.set("b", "two");
  const std::string after = read_text(v.path());
  auto jb = nlohmann::json::parse(before), ja = nlohmann::json::parse(after);
  // A set re-seals the payload under a fresh nonce and updates updated_at, while the salt, wrapped
  // key and vault id stay as they were.
  for (const char* changed : {"payload_nonce", "payload", "updated_at"}) {
    EXPECT_NE(jb[changed], ja[changed]) << changed;
    jb.erase(changed), ja.erase(changed);
  }
  EXPECT_EQ(jb, ja);  // everything else, key protection included, unchanged

  v.set_many(testing::secrets_of({{"ab", "3"}, {"A", "one"}}));
  set_secret(tmp.path(), "v", "pw", "c", "4");
  // names shows set_secret's separate write as well as the handle's own, in byte order, so
  // upper-case 'A' comes first.
  EXPECT_EQ(v.names(), (std::vector<std::string>{"A", "ab", "b", "c"}));
  SecretList all = read_all_secrets(tmp.path(), "v", "pw");
  ASSERT_EQ(all.size(), 4u);
  // read_all_secrets follows the same order, so index 0 is 'A', overwritten with 'one' by
  // set_many.
  EXPECT_EQ(all[0].second.view(), "one");
  EXPECT_EQ(get_secret(tmp.path(), "v", "pw", "b").view(), "two");

  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(UnlockedVault, FailuresAfterUnlock) {
  TempDir tmp;
  const std::string good = make_cheap_vault(tmp.path(), "v", "pw", testing::secrets_of({{"k", "1"}}));
  UnlockedVault v = unlock_vault(tmp.path(), "v", "pw");

  // A damaged payload passes the unlock and shows at the first read.
  auto j = nlohmann::ordered_json::parse(good);
  std::string payload = j["payload"];
  // Switching the first base64 character between A and B alters the ciphertext whatever that
  // character was.
  payload[0] = payload[0] == 'A' ? 'B' : 'A';
  j["payload"] = payload;
  write_text(v.path(), j.dump(2));
  // The fresh unlock succeeds, so the damaged payload is only found when a secret is read.
  UnlockedVault again = unlock_vault(tmp.path(), "v", "pw");
  EXPECT_TRUE(error_of([&] { again.get("k"); }).starts_with("payload decryption failed: ")) << error_of([&] { again.get("k"); });

  // Another vault of the same name replaces the file: the header passes, the payload does not open.
  make_cheap_vault(tmp.path(), "v", "pw", testing::secrets_of({{"k", "1"}}));
  // The new file has another vault id and data key, so the old handle's key no longer opens its
  // payload.
  EXPECT_TRUE(error_of([&] { v.get("k"); }).starts_with("payload decryption failed: "));

  j = nlohmann::ordered_json::parse(good);
  j["version"] = "1";
  write_text(v.path(), j.dump(2));
  EXPECT_EQ(error_of([&] { v.get("k"); }), "UnlockedVault got a non-v2 file (version '1')");
  j["version"] = "2";
  j["name"] = "w";
  write_text(v.path(), j.dump(2));
  EXPECT_EQ(error_of([&] { v.names(); }), "vault name mismatch: file has 'w', expected 'v'");
  write_text(v.path(), "{}");
  EXPECT_TRUE(error_of([&] { v.names(); }).starts_with("vault file is corrupt or in an incompatible format: "));

  // A payload that decrypts but is not an object of strings.
  NewVault bad = build_vault_v2("v", "pw", {}, new_uuid_v4(), now_rfc3339(), testing::kCheap);
  // The payload is sealed with the right key and AAD, so only the content check can fail, on a
  // number where a string is required.
  Sealed s = encrypt_payload(as_bytes("{\"k\":1}"), bad.dek, payload_aad(bad.file.vault_id, "v"));
  bad.file.payload_nonce = s.nonce;
  bad.file.payload = s.ciphertext;
  write_text(v.path(), write_vault_v2(bad.file));
  EXPECT_TRUE(error_of([&] { unlock_vault(tmp.path(), "v", "pw").get("k"); }).starts_with("vault contents are corrupt: "));

  fs::remove(v.path());
  // With the file removed, set fails while reading and does not write a new file.
  EXPECT_TRUE(error_of([&] { v.set("k", "2"); }).starts_with("reading vault 'v': ")) << error_of([&] { v.set("k", "2"); });
  EXPECT_FALSE(fs::exists(v.path()));
}

TEST(VaultStore, FolderFallbackAndFormatLabel) {
  TempDir tmp;
  {
    testing::ScopedEnv appdata("APPDATA", tmp.path().string());
    // With APPDATA set, vaults live in <APPDATA>/Corvane/vaults.
    EXPECT_EQ(vaults_dir(), tmp.path() / "Corvane" / "vaults");
  }
  testing::ScopedEnv a("APPDATA", std::nullopt), x("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  // With APPDATA, XDG_DATA_HOME and HOME all unset, the folder falls back to a relative path.
  EXPECT_EQ(vaults_dir(), fs::path(".corvane/vaults"));

  make_cheap_vault(tmp.path(), "v", "pw");
  EXPECT_EQ(vault_format_label(tmp.path(), "v"), "v2");
  EXPECT_EQ(error_of([&] { vault_format_label(tmp.path(), "w"); }), "vault 'w' not found — run `corvane init` first");
  write_text(vault_path(tmp.path(), "v"), R"({"version":"7"})");
  // The label call names the file path for an unknown version, where unlock names the vault.
  EXPECT_EQ(error_of([&] { vault_format_label(tmp.path(), "v"); }),
            fmt::format("unsupported vault version '7' in file {}", vault_path(tmp.path(), "v").string()));
}

TEST(AtomicWrite, ReplacesWholeFileAndReportsContexts) {
  TempDir tmp;
  const fs::path target = tmp / "t.cnvault";
  write_text(target, "old");
  atomic_write(target, "new");
  EXPECT_EQ(read_text(target), "new");
  // The replaced file has mode 0600 after the write, whatever write_text gave it.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(error_of([&] { atomic_write(tmp / "missing" / "t.cnvault", "x"); })
                  .starts_with(fmt::format("creating temp file {}/missing/.t.cnvault.{}.", tmp.path().string(), getpid())));
  // A trailing slash leaves no filename to build the temporary name from.
  EXPECT_EQ(error_of([&] { atomic_write(tmp / "dir/", "x"); }), "path has no filename component");
  // Renaming over a folder fails; the temporary file is removed.
  fs::create_directory(tmp / "d");
  fs::create_directory(tmp / "d" / "sub");
  write_text(tmp / "d" / "sub" / "f", "");
  EXPECT_TRUE(error_of([&] { atomic_write(tmp / "d" / "sub", "x"); }).starts_with("promoting "));
  // Renaming onto a non-empty folder fails, and afterwards only 'sub' is left in d, so the
  // temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "d"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvane
