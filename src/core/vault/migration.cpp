/*
 * Converts a version-1 vault to version 2 under the vault's file lock. The v1 file is parsed,
 * checked and decrypted with the password. Its secrets are resealed into a new v2 vault with a
 * fresh vault id and the old creation time, and the original bytes are backed up. The v2 bytes go
 * to a temp file that is re-read and fully decrypted before being renamed over the vault file; on
 * any failure there, the temp file is removed.
 */
#include "core/vault/migration.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/crypto/aad.h"
#include "core/crypto/aead.h"
#include "core/platform/fs.h"
#include "core/vault/format.h"
#include "core/vault/internal.h"

namespace corvane {

namespace vi = vault_internal;
namespace fs = std::filesystem;

namespace {

// Not atomic: backups are written in place, created 0600 or truncated.
void write_synced(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::os(fmt::format("opening {} for write+sync", path.string()), errno);
  auto fail = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    return Error::os(fmt::format("{} {}", what, path.string()), err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a zero-byte write is reported as EIO, since errno would not
    // be set.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      throw fail("writing");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throw fail("flushing");
  ::close(fd);
}

fs::path with_extension(const fs::path& vault_file, std::string_view extension) {
  fs::path p = vault_file;
  p.replace_extension(std::string(extension));
  return p;
}

void back_up(const fs::path& vault_file) {
  std::string bytes = with_context("reading v1 vault file for backup", [&] { return platform::read_file(vault_file); });
  const fs::path mandatory = with_extension(vault_file, "v1.bak");
  std::error_code ec;
  // For a vault file named work.json, the first backup is work.v1.bak. If that file already holds
  // identical bytes nothing is written; otherwise a copy with a UUID suffix is added, so no
  // earlier backup is overwritten.
  if (!fs::exists(mandatory, ec)) {
    with_context("creating mandatory v1 migration backup", [&] { write_synced(mandatory, bytes); });
    return;
  }
  std::string existing =
      with_context("reading existing .v1.bak for comparison", [&] { return platform::read_file(mandatory); });
  if (existing == bytes) return;
  const fs::path unique = with_extension(vault_file, "v1.bak." + new_uuid_v4());
  with_context("creating unique v1 migration backup", [&] { write_synced(unique, bytes); });
}

// Proves that the written file opens with the password and yields a secrets map.
void verify_written(const fs::path& temp, std::string_view name, std::string_view password) {
  std::string text = with_context("re-reading v2 temp file for verification", [&] { return platform::read_file(temp); });
  VaultFileV2 file = with_context("v2 temp file is not valid JSON",
                                  [&] { return read_vault_v2(parse_json_document(text)); });
  // The header is checked on the re-read copy rather than the in-memory struct, so a bad write is
  // caught before promotion.
  if (file.format != kVaultFormat || file.version != "2" || file.name != name) {
    throw Error("v2 temp file has unexpected header fields");
  }
  const KeyProtection& kp = file.key_protection;
  check_kdf_params(kp.mem_kib, kp.iters, kp.para);
  Secret kek = with_context("re-deriving KEK for migration verification",
                            [&] { return derive_key(password, kp.salt, kp.mem_kib, kp.iters, kp.para); });
  Secret dek = with_context("DEK unwrap failed during migration verification", [&] {
    return unwrap_dek(kp.nonce, kp.wrapped_dek, kek, kek_aad(file.vault_id, name));
  });
  kek.clear();
  Secret plaintext = with_context("payload decryption failed during migration verification", [&] {
    return decrypt_payload(file.payload_nonce, file.payload, dek, payload_aad(file.vault_id, name));
  });
  // Parsing proves the payload is a valid secrets map; the result itself is discarded.
  vi::parse_plaintext(std::move(plaintext), "secrets map is corrupt in migrated v2 file");
}

}  // namespace

UnlockedVault migrate_v1(const fs::path& dir, std::string_view name, std::string_view password,
                         const fs::path& vault_file, std::string_view v1_text) {
  VaultFile v1 = with_context("parsing v1 vault file", [&] { return read_vault_v1(parse_json_document(v1_text)); });
  check_vault_format(v1.format);
  if (v1.name != name) throw error("vault name mismatch: file has '{}', expected '{}'", v1.name, name);
  Secret plaintext = with_context("wrong password or corrupt v1 vault", [&] { return v1.blob.decrypt(password, name); });
  SecretMap secrets = vi::parse_plaintext(std::move(plaintext), "v1 vault contents corrupt");

  // The migrated vault gets a fresh vault id but keeps the v1 creation time, and build_vault_v2
  // runs with its default KDF cost.
  NewVault fresh = build_vault_v2(name, password, secrets, new_uuid_v4(), v1.created_at);
  // The backup is written before the vault file is replaced, so the v1 bytes remain on disk even
  // if a later step fails.
  back_up(vault_file);
  std::string bytes = with_context("serialising v2 vault file", [&] { return write_vault_v2(fresh.file); });

  const fs::path temp = vi::temp_path_for(vault_file);
  vi::write_temp_file(temp, bytes);
  try {
    verify_written(temp, name, password);
    vi::promote(temp, vault_file);
  } catch (...) {
    platform::remove_quietly(temp);
    throw;
  }
  // The DEK generated during the build is handed to the unlocked vault, so no second key
  // derivation is needed.
  return UnlockedVault(dir, fresh.file.vault_id, std::string(name), std::move(fresh.dek));
}

UnlockedVault unlock_and_migrate_v1(const fs::path& dir, std::string_view name, std::string_view password) {
  const fs::path path = vault_path(dir, name);
  // The lock is held from the read until migrate_v1 returns, so no other lock holder can change
  // the file between reading and replacing it.
  auto lock = vi::lock_vault(dir, name);
  std::string text = platform::read_file(path);
  return migrate_v1(dir, name, password, path, text);
}

}  // namespace corvane
