#pragma once
// The vault store: the only code that reads and writes vault files. Every change is
// a read-modify-write of the whole file under an exclusive lock on the vault's lock
// file, finished by an atomic replace, so concurrent writers never lose each other's
// changes and readers (who never lock) always see a whole file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"
#include "core/vault/secrets.h"

namespace corvane {

namespace fs = std::filesystem;

// "vaults" in the per-user data folder; when that is unknown, ".corvane/vaults"
// relative to the current directory.
fs::path vaults_dir();
// The name with every character that is neither alphanumeric (any script) nor "-"
// replaced by "_".
std::string vault_file_stem(std::string_view name);
// <dir>/<stem>.cnvault; throws "vault name cannot be empty".
fs::path vault_path(const fs::path& dir, std::string_view name);
bool vault_exists(const fs::path& dir, std::string_view name);

// Creates an empty version-2 vault, or accepts an existing one of that name when the
// password opens it.
void create_vault(const fs::path& dir, std::string_view name, std::string_view password);
// "v2", or "v1 (legacy — will migrate on next unlock)"; needs no password.
std::string vault_format_label(const fs::path& dir, std::string_view name);

// Proof that a password was right: the vault's location, id, name and its
// data-encryption key (wiped on destruction). It holds no secrets: every operation
// re-reads the file, so changes by other processes are seen. Operations are safe to
// call from several threads at once.
class UnlockedVault {
 public:
  UnlockedVault(fs::path dir, std::string vault_id, std::string name, Secret dek);
  UnlockedVault(UnlockedVault&&) noexcept = default;
  UnlockedVault& operator=(UnlockedVault&&) noexcept = default;

  const fs::path& dir() const { return dir_; }
  const std::string& vault_id() const { return vault_id_; }
  const std::string& name() const { return name_; }
  fs::path path() const;

  Secret get(std::string_view secret_name) const;
  std::vector<std::string> names() const;
  SecretList entries() const;
  // Add or replace, under the vault's lock. Nothing is ever removed.
  void set(std::string_view secret_name, std::string_view value) const;
  void set_many(const SecretMap& secrets) const;

 private:
  fs::path dir_;
  std::string vault_id_;
  std::string name_;
  Secret dek_;
};

// Opens the vault with its password; a version-1 vault is migrated to version 2.
UnlockedVault unlock_vault(const fs::path& dir, std::string_view name, std::string_view password);

// Conveniences: unlock, one operation, release. Each costs one key derivation. The
// optional password is checked first: "vault password is required".
Secret get_secret(const fs::path& dir, std::string_view name, std::optional<std::string_view> password,
                  std::string_view secret_name);
void set_secret(const fs::path& dir, std::string_view name, std::optional<std::string_view> password,
                std::string_view secret_name, std::string_view value);
SecretList read_all_secrets(const fs::path& dir, std::string_view name,
                            std::optional<std::string_view> password);
void set_secrets(const fs::path& dir, std::string_view name, std::string_view password,
                 const SecretMap& secrets);

// Writes `bytes` to a fresh temporary file beside `target`, flushes it and renames
// it over `target`. Callers hold the vault's lock.
void atomic_write(const fs::path& target, std::string_view bytes);

}  // namespace corvane
