/*
 * Maps vault names to files under a directory and implements creating, labelling and unlocking
 * vaults, plus reading and changing secrets through UnlockedVault. Unlocking derives a
 * key-encryption key from the password and unwraps the stored data key, which UnlockedVault keeps.
 * Each UnlockedVault operation re-reads and decrypts the file. Changes run lock, re-read, decrypt,
 * merge, re-encrypt and atomic_write in that order. Version-1 files are handed to the migration
 * code on unlock.
 */
#include "core/vault/store.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/crypto/aad.h"
#include "core/crypto/aead.h"
#include "core/platform/paths.h"
#include "core/vault/internal.h"
#include "core/vault/migration.h"

namespace corvane {

namespace vi = vault_internal;

namespace {

// Any stat success counts as existing; a missing file and one whose metadata cannot be read both
// give false.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Letters (the Alphabetic property) and numbers of any script, as a character
// classification in the Unicode sense.
bool is_unicode_alphanumeric(UChar32 c) {
  // A character counts if ICU gives it the Alphabetic property or any Number general category.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

void require_name(std::string_view name) {
  if (name.empty()) throw Error("vault name cannot be empty");
}

std::optional<std::string_view> require_password(std::optional<std::string_view> password) {
  if (!password) throw Error("vault password is required");
  return password;
}

Error not_found(std::string_view name) {
  return error("vault '{}' not found — run `corvane init` first", name);
}

JsonDocument read_generic(const fs::path& path, std::string& text) {
  text = platform::read_file(path);
  return parse_json_document(text);
}

}  // namespace

namespace vault_internal {

platform::FileLock lock_vault(const fs::path& dir, std::string_view name) {
  // The directory is created first because the lock file lives in it.
  with_context("creating vault directory", [&] { platform::create_private_dirs(dir); });
  // The lock file is named from the stem, so two names that map to the same stem share one lock as
  // well as one vault file.
  fs::path lock_path = dir / (vault_file_stem(name) + ".lock");
  auto lock = with_context(fmt::format("opening lock file for vault '{}'", name),
                           [&] { return platform::FileLock::open(lock_path); });
  with_context(fmt::format("acquiring lock for vault '{}'", name), [&] { lock.lock(); });
  return lock;
}

fs::path temp_path_for(const fs::path& target) {
  if (!target.has_filename()) throw Error("path has no filename component");
  // The temp file sits in the target's own directory so the rename stays on one filesystem, and
  // the process id and a fresh UUID keep concurrent writers apart, as in
  // ".work.cnvault.4242.<uuid>.tmp".
  return target.parent_path() /
         fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), new_uuid_v4());
}

void write_temp_file(const fs::path& temp, std::string_view bytes) {
  auto file = with_context(fmt::format("creating temp file {}", temp.string()),
                           [&] { return platform::File::create_new(temp); });
  try {
    with_context(fmt::format("writing vault data to {}", temp.string()), [&] { file.write_all(bytes); });
    with_context(fmt::format("flushing vault data to {}", temp.string()), [&] {
      // Syncing before close puts the bytes on disk before the rename makes them visible under the
      // vault's name.
      file.sync();
      file.close();
    });
  } catch (...) {
    // On any failure the partial temp file is deleted and the original exception rethrown, leaving
    // the target untouched.
    platform::remove_quietly(temp);
    throw;
  }
}

void promote(const fs::path& temp, const fs::path& target) {
  with_context(fmt::format("promoting {} to {}", temp.string(), target.string()),
               [&] { platform::rename_replace(temp, target); });
  // Syncing the directory after the rename makes the rename itself durable.
  platform::sync_dir_quietly(target.parent_path());
}

UnlockedVault open_v2(const fs::path& dir, std::string_view name, std::string_view password,
                      const VaultFileV2& file) {
  // The format, the name and the KDF parameters are checked before any key derivation, so a bad
  // header fails without one.
  check_vault_format(file.format);
  if (file.name != name) throw error("vault name mismatch: file has '{}', requested '{}'", file.name, name);
  const KeyProtection& kp = file.key_protection;
  check_kdf_params(kp.mem_kib, kp.iters, kp.para);
  Secret kek = with_context("deriving key-encryption key",
                            [&] { return derive_key(password, kp.salt, kp.mem_kib, kp.iters, kp.para); });
  // A wrong password gives a different key-encryption key and the unwrap fails. The unwrap also
  // fails when the file's vault id or the name differs from the ones bound in as additional data.
  Secret dek = with_context("wrong password or corrupt vault", [&] {
    return unwrap_dek(kp.nonce, kp.wrapped_dek, kek, kek_aad(file.vault_id, name));
  });
  return UnlockedVault(dir, file.vault_id, std::string(name), std::move(dek));
}

// Takes the plaintext by value, so it is owned here and released when parsing ends.
SecretMap parse_plaintext(Secret plaintext, std::string_view context) {
  return with_context(context, [&] { return parse_secrets(plaintext.view()); });
}

}  // namespace vault_internal

fs::path vaults_dir() {
  // Without a known data folder the path is relative and depends on the working directory.
  if (auto data = platform::data_dir_if_known()) return *data / "vaults";
  return fs::path(".corvane") / "vaults";
}

std::string vault_file_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT decodes one code point and advances i; an ill-formed sequence yields a negative c
    // and becomes a single '_'.
    U8_NEXT(s, i, length, c);
    if (c == '-' || (c >= 0 && is_unicode_alphanumeric(c))) {
      // Accepted characters are copied as their original bytes, so "my vault.prod" becomes
      // "my_vault_prod" while "café" stays unchanged.
      stem.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      stem.push_back('_');
    }
  }
  return stem;
}

fs::path vault_path(const fs::path& dir, std::string_view name) {
  require_name(name);
  return dir / (vault_file_stem(name) + ".cnvault");
}

bool vault_exists(const fs::path& dir, std::string_view name) {
  return metadata_readable(vault_path(dir, name));
}

void atomic_write(const fs::path& target, std::string_view bytes) {
  fs::path temp = vi::temp_path_for(target);
  vi::write_temp_file(temp, bytes);
  try {
    // If the rename fails, the temp file is removed here; a failed write_temp_file has already
    // removed its own.
    vi::promote(temp, target);
  } catch (...) {
    platform::remove_quietly(temp);
    throw;
  }
}

void create_vault(const fs::path& dir, std::string_view name, std::string_view password) {
  require_name(name);
  const std::string stem = vault_file_stem(name);
  // The lock is taken before checking for the file, so two concurrent creates cannot both find it
  // absent and both write.
  auto lock = vi::lock_vault(dir, name);
  const fs::path path = vault_path(dir, name);
  if (metadata_readable(path)) {
    std::string text;
    JsonDocument doc = read_generic(path, text);
    // Names such as "a b" and "a_b" share the stem "a_b", so an existing file whose stored name
    // differs is refused rather than treated as the same vault.
    if (doc.value.is_object()) {
      auto it = doc.value.find("name");
      if (it != doc.value.end() && it->is_string() && !it->get<std::string>().empty() &&
          it->get<std::string>() != name) {
        throw error(
            "vault name '{}' conflicts with existing vault '{}' (both map to the same filename '{}'); "
            "choose a different name",
            name, it->get<std::string>(), stem);
      }
    }
    // An existing vault is left unchanged; the call only proves the password opens it and throws
    // otherwise.
    if (vault_version(doc.value) == "2") {
      vi::open_v2(dir, name, password, read_vault_v2(doc));
      return;
    }
    // A version-1 vault is checked the same way but is not migrated here; migration happens on
    // unlock.
    VaultFile v1 = read_vault_v1(doc);
    with_context("vault already exists but the password is incorrect",
                 [&] { v1.blob.decrypt(password, name); });
    return;
  }
  with_context("creating vault directory", [&] { platform::create_private_dirs(dir); });
  // A new vault starts with no secrets, a fresh UUID as its id and the current time.
  NewVault fresh = build_vault_v2(name, password, SecretMap{}, new_uuid_v4(), now_rfc3339());
  std::string bytes = with_context("serialising vault file", [&] { return write_vault_v2(fresh.file); });
  atomic_write(path, bytes);
}

std::string vault_format_label(const fs::path& dir, std::string_view name) {
  const fs::path path = vault_path(dir, name);
  if (!metadata_readable(path)) throw not_found(name);
  std::string text = with_context(fmt::format("reading vault file for '{}'", name),
                                  [&] { return platform::read_file(path); });
  JsonDocument doc = with_context("vault file is not valid JSON — file may be corrupt",
                                  [&] { return parse_json_document(text); });
  // No password is needed: the file is fully parsed as its version's structure, so a corrupt file
  // is reported instead of labelled.
  const std::string version = vault_version(doc.value);
  if (version == "1") {
    with_context("vault v1 file is corrupt or in an incompatible format", [&] { read_vault_v1(doc); });
    return "v1 (legacy — will migrate on next unlock)";
  }
  if (version == "2") {
    with_context("vault v2 file is corrupt or in an incompatible format", [&] { read_vault_v2(doc); });
    return "v" + version;
  }
  throw error("unsupported vault version '{}' in file {}", version, path.string());
}

UnlockedVault unlock_vault(const fs::path& dir, std::string_view name, std::string_view password) {
  const fs::path path = vault_path(dir, name);
  // No lock is taken here; writers replace the file by rename, so this read sees either the old
  // file or the new one, never a mix.
  if (!metadata_readable(path)) throw not_found(name);
  std::string text = with_context(fmt::format("reading vault '{}'", name), [&] { return platform::read_file(path); });
  JsonDocument doc = with_context("vault file is corrupt", [&] { return parse_json_document(text); });
  const std::string version = vault_version(doc.value);
  // For version 1 the text read here is discarded; unlock_and_migrate_v1 reads the file again
  // under the lock.
  if (version == "1") return unlock_and_migrate_v1(dir, name, password);
  if (version != "2") throw error("unsupported vault version '{}' in '{}'", version, name);
  VaultFileV2 file = with_context("parsing v2 vault file", [&] { return read_vault_v2(doc); });
  return vi::open_v2(dir, name, password, file);
}

// UnlockedVault

namespace {

// The vault file as re-read by an unlocked vault, after its header checks.
VaultFileV2 read_checked(const UnlockedVault& v, const fs::path& path) {
  std::string text = with_context(fmt::format("reading vault '{}'", v.name()),
                                  [&] { return platform::read_file(path); });
  VaultFileV2 file = with_context("vault file is corrupt or in an incompatible format",
                                  [&] { return read_vault_v2(parse_json_document(text)); });
  // The file may have been replaced by another process since unlock, so the version and the name
  // are checked again on every re-read.
  check_vault_format(file.format);
  if (file.version != "2") throw error("UnlockedVault got a non-v2 file (version '{}')", file.version);
  if (file.name != v.name()) throw error("vault name mismatch: file has '{}', expected '{}'", file.name, v.name());
  return file;
}

Secret decrypt(const VaultFileV2& file, const UnlockedVault& v, const Secret& dek) {
  return with_context("payload decryption failed", [&] {
    // The additional data binds the vault id and name, so decryption fails if either differs from
    // those the payload was sealed with.
    return decrypt_payload(file.payload_nonce, file.payload, dek, payload_aad(v.vault_id(), v.name()));
  });
}

}  // namespace

UnlockedVault::UnlockedVault(fs::path dir, std::string vault_id, std::string name, Secret dek)
    : dir_(std::move(dir)), vault_id_(std::move(vault_id)), name_(std::move(name)), dek_(std::move(dek)) {}

fs::path UnlockedVault::path() const { return vault_path(dir_, name_); }

Secret UnlockedVault::get(std::string_view secret_name) const {
  VaultFileV2 file = read_checked(*this, path());
  Secret plaintext = decrypt(file, *this, dek_);
  auto value = with_context("vault contents are corrupt", [&] { return find_secret(plaintext.view(), secret_name); });
  if (!value) throw error("secret '{}' not found in vault '{}'", secret_name, name_);
  return std::move(*value);
}

SecretList UnlockedVault::entries() const {
  VaultFileV2 file = read_checked(*this, path());
  SecretMap map = vi::parse_plaintext(decrypt(file, *this, dek_), "vault contents are corrupt");
  SecretList list;
  list.reserve(map.size());
  for (auto& [name, value] : map) list.emplace_back(name, std::move(value));
  return list;  // std::map iterates in ascending byte order of the names
}

std::vector<std::string> UnlockedVault::names() const {
  std::vector<std::string> out;
  for (auto& entry : entries()) out.push_back(std::move(entry.first));
  return out;
}

void UnlockedVault::set(std::string_view secret_name, std::string_view value) const {
  SecretMap one;
  one.emplace(std::string(secret_name), Secret(value));
  set_many(one);
}

void UnlockedVault::set_many(const SecretMap& secrets) const {
  require_name(name_);
  // The lock is taken before the read, so no other writer can replace the file between this read
  // and the write below and lose its changes.
  auto lock = vi::lock_vault(dir_, name_);
  const fs::path target = path();
  VaultFileV2 file = read_checked(*this, target);
  SecretMap map = vi::parse_plaintext(decrypt(file, *this, dek_), "vault contents are corrupt");
  // Secrets not named in `secrets` are kept and named ones are overwritten: {a:1,b:2} merged with
  // {b:3,c:4} gives {a:1,b:3,c:4}.
  for (const auto& [name, value] : secrets) map.insert_or_assign(name, value);
  with_context("payload encryption failed", [&] { seal_payload(file, map, dek_); });
  file.updated_at = now_rfc3339();
  std::string bytes = with_context("serialising vault file", [&] { return write_vault_v2(file); });
  atomic_write(target, bytes);
}

// Conveniences

Secret get_secret(const fs::path& dir, std::string_view name, std::optional<std::string_view> password,
                  std::string_view secret_name) {
  return unlock_vault(dir, name, *require_password(password)).get(secret_name);
}

void set_secret(const fs::path& dir, std::string_view name, std::optional<std::string_view> password,
                std::string_view secret_name, std::string_view value) {
  unlock_vault(dir, name, *require_password(password)).set(secret_name, value);
}

SecretList read_all_secrets(const fs::path& dir, std::string_view name,
                            std::optional<std::string_view> password) {
  return unlock_vault(dir, name, *require_password(password)).entries();
}

void set_secrets(const fs::path& dir, std::string_view name, std::string_view password,
                 const SecretMap& secrets) {
  unlock_vault(dir, name, password).set_many(secrets);
}

}  // namespace corvane
