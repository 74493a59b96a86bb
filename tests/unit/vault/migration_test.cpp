/*
 * Exercises the move from version-1 to version-2 vault files through the store's public calls.
 * v1_text seals a legacy file by hand, so each test chooses its name, password and plaintext,
 * including plaintext that decrypts but does not parse. files_in then shows which lock, backup and
 * vault files each call left behind. A failed unlock must change nothing, and a good unlock
 * rewrites the file as version 2 after saving the old text as a backup. A version-2 file that
 * reaches the version-1 migrator is refused.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/crypto/base64.h"
#include "core/vault/migration.h"
#include "core/vault/store.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A version-1 vault file as earlier releases wrote it, sealed with cheap parameters.
std::string v1_text(const std::string& name, const std::string& password, const std::string& plaintext,
                    bool with_updated_at = true) {
  // Cost values are kept small and stored in the blob next to the salt; the conversion test later
  // checks that the rewritten file no longer carries them.
  EncryptedBlob b;
  b.salt = new_salt_string();
  b.kdf_mem_kib = 32768;
  b.kdf_iters = 2;
  b.kdf_parallelism = 1;
  b.aad_version = 1;
  Secret key = derive_key(password, b.salt, b.kdf_mem_kib, b.kdf_iters, b.kdf_parallelism);
  std::array<unsigned char, 12> nonce;
  random_bytes(nonce);
  b.nonce = base64_encode(nonce);
  // The vault name is passed as additional authenticated data, so the ciphertext only opens
  // together with that name.
  b.ciphertext = base64_encode(aes_gcm_seal(key, nonce, as_bytes(plaintext), as_bytes(name)));
  nlohmann::ordered_json j;
  j["format"] = "corvane-vault";
  j["version"] = "1";
  j["name"] = name;
  j["created_at"] = "2023-05-06T07:08:09.5+00:00";
  // Leaving updated_at out lets a test check that migration copes with a file that lacks it.
  if (with_updated_at) j["updated_at"] = "2023-05-06T07:08:09.5+00:00";
  nlohmann::ordered_json blob;
  write_blob(blob, b);
  j["blob"] = blob;
  return j.dump(2);
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before tests compare them
  // with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Migration, WrongPasswordOrCorruptContentsLeaveEverythingUntouched) {
  TempDir tmp;
  const fs::path file = vault_path(tmp.path(), "old");
  const std::string text = v1_text("old", "pw", R"({"K":"v"})");
  write_text(file, text);
  // The three failures cover a wrong key, a plaintext that is JSON but not an object, and a name
  // field that disagrees with the requested vault.
  EXPECT_TRUE(error_of([&] { unlock_vault(tmp.path(), "old", "wrong"); })
                  .starts_with("wrong password or corrupt v1 vault: decryption failed"));
  write_text(file, v1_text("old", "pw", R"(["K"])"));
  EXPECT_TRUE(error_of([&] { unlock_vault(tmp.path(), "old", "pw"); }).starts_with("v1 vault contents corrupt: "));
  write_text(file, v1_text("other", "pw", "{}"));
  EXPECT_EQ(error_of([&] { unlock_vault(tmp.path(), "old", "pw"); }),
            "vault name mismatch: file has 'other', expected 'old'");
  // After all three failures only the untouched vault and the lock file exist, with no backup and
  // no partly migrated file.
  EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"old.cnvault", "old.lock"}));

  // create_vault with the right password accepts a version-1 vault and leaves it as is.
  write_text(file, text);
  // create_vault on an existing legacy file checks the password but does not convert the file.
  create_vault(tmp.path(), "old", "pw");
  EXPECT_EQ(read_text(file), text);
  EXPECT_EQ(vault_format_label(tmp.path(), "old"), "v1 (legacy — will migrate on next unlock)");
  EXPECT_TRUE(error_of([&] { create_vault(tmp.path(), "old", "wrong"); })
                  .starts_with("vault already exists but the password is incorrect: decryption failed"));
}

TEST(Migration, ConvertsWithBackupsAndKeepsSecrets) {
  TempDir tmp;
  const fs::path file = vault_path(tmp.path(), "old");
  const std::string first = v1_text("old", "pw", R"({"K":"v","é":"\u00e9"})", /*with_updated_at=*/false);
  write_text(file, first);

  UnlockedVault v = unlock_vault(tmp.path(), "old", "pw");
  EXPECT_EQ(v.get("K").view(), "v");
  EXPECT_EQ(v.get("é").view(), "é");
  EXPECT_EQ(read_text(tmp / "old.v1.bak"), first);
  EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"old.cnvault", "old.lock", "old.v1.bak"}));
  VaultFileV2 migrated = read_vault_v2(parse_json_document(read_text(file)));
  EXPECT_EQ(migrated.name, "old");
  EXPECT_EQ(migrated.created_at, "2023-05-06T07:08:09.5+00:00");
  EXPECT_EQ(migrated.vault_id, v.vault_id());
  EXPECT_NE(migrated.updated_at, "");
  // The rewritten key protection uses 65536 KiB, 3 passes and 4 lanes, not the 32768/2/1 stored in
  // the legacy blob.
  EXPECT_EQ(std::tie(migrated.key_protection.mem_kib, migrated.key_protection.iters, migrated.key_protection.para),
            std::make_tuple(65536u, 3u, 4u));
  // The migrated vault opens like any other.
  EXPECT_EQ(unlock_vault(tmp.path(), "old", "pw").vault_id(), v.vault_id());

  // The same version-1 file again: the identical backup is reused.
  write_text(file, first);
  unlock_vault(tmp.path(), "old", "pw");
  // Still three entries: no second backup is written for identical content.
  EXPECT_EQ(files_in(tmp.path()).size(), 3u);

  // A different version-1 file of the same name: the first backup stays, a unique one is added.
  const std::string second = v1_text("old", "pw", R"({"K":"w"})");
  write_text(file, second);
  EXPECT_EQ(unlock_vault(tmp.path(), "old", "pw").get("K").view(), "w");
  auto names = files_in(tmp.path());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(read_text(tmp / "old.v1.bak"), first);
  // Sorting puts the plain backup name before its longer suffixed form, so the new backup is last.
  ASSERT_TRUE(names[3].starts_with("old.v1.bak.")) << names[3];
  // The suffix after 'old.v1.bak.' is pinned to 36 characters.
  EXPECT_EQ(names[3].size(), std::string("old.v1.bak.").size() + 36);
  EXPECT_EQ(read_text(tmp / names[3]), second);
}

TEST(Migration, SecondMigratorSeesVersion2UnderTheLock) {
  // Two processes that both saw version 1 before locking: the one that locks second
  // reads the migrated file and fails to parse it as version 1.
  TempDir tmp;
  const fs::path file = vault_path(tmp.path(), "old");
  testing::make_cheap_vault(tmp.path(), "old", "pw");
  EXPECT_TRUE(error_of([&] { unlock_and_migrate_v1(tmp.path(), "old", "pw"); }).starts_with("parsing v1 vault file: "));
}

}  // namespace
}  // namespace corvane
