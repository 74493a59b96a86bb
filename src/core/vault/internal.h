#pragma once
// Pieces of the vault store shared with the migration of version-1 vaults.

#include <filesystem>
#include <string_view>

#include "core/platform/fs.h"
#include "core/vault/format.h"
#include "core/vault/store.h"

namespace corvane::vault_internal {

namespace fs = std::filesystem;

// Creates the vaults folder and takes the vault's lock, held until the FileLock dies.
platform::FileLock lock_vault(const fs::path& dir, std::string_view name);

// "." + file name + "." + pid + "." + random UUID + ".tmp", beside `target`.
fs::path temp_path_for(const fs::path& target);
// Creates `temp` exclusively, writes `bytes` and flushes them to disk.
void write_temp_file(const fs::path& temp, std::string_view bytes);
// Renames `temp` over `target`, then flushes the folder (best effort).
void promote(const fs::path& temp, const fs::path& target);

// Checks format and name, then derives the KEK and unwraps the DEK.
UnlockedVault open_v2(const fs::path& dir, std::string_view name, std::string_view password,
                      const VaultFileV2& file);

// Parses decrypted plaintext as the secrets map, wiping it afterwards.
SecretMap parse_plaintext(Secret plaintext, std::string_view context);

}  // namespace corvane::vault_internal
