#pragma once
// Converting a version-1 vault to version 2 on its first unlock, without any chance
// of losing data: a byte-exact backup of the old file is kept, the new file is
// written under a temporary name, proven to open with the same password, and only
// then renamed over the old one.

#include <filesystem>
#include <string_view>

#include "core/vault/store.h"

namespace corvane {

// Locks the vault, re-reads it and migrates it; called by unlock_vault for a file
// whose version is "1".
UnlockedVault unlock_and_migrate_v1(const std::filesystem::path& dir, std::string_view name,
                                    std::string_view password);

// The migration itself; the caller holds the vault's lock. `v1_text` is the file's text.
UnlockedVault migrate_v1(const std::filesystem::path& dir, std::string_view name, std::string_view password,
                         const std::filesystem::path& vault_file, std::string_view v1_text);

}  // namespace corvane
