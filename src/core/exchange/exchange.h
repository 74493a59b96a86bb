#pragma once
// Moving secrets in and out of a vault through files: the encrypted env file
// (".env.cnenc": a password-sealed dotenv text), the encrypted bundle (".cnx": a JSON
// record around a password-sealed list of entries) and plain dotenv files, which are
// only ever read. Nothing here touches a vault.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace corvane {

struct SecretEntry {
  std::string name;
  Secret value;
};
using SecretEntries = std::vector<SecretEntry>;

// The Argon2 parameters a bundle announces; informative only.
struct KdfParams {
  std::uint32_t m = 65536;
  std::uint32_t t = 3;
  std::uint32_t p = 4;
};

// Dotenv text in file order, duplicates included: "NAME=value" lines, with white
// space trimmed around name and value, then every leading and trailing double quote
// and after that every single quote removed from the value. Blank lines, comments
// ("#" first), lines without "=" and lines with an empty name are skipped.
SecretEntries parse_dotenv(std::string_view text);

// The entries whose name or value would not come back unchanged from an encrypted
// env file (a line break, a leading or trailing quote or white space, an "=" in the
// name, ...). The bundle format keeps every entry exactly.
std::vector<std::string> entries_altered_by_env_format(const SecretEntries& entries);

// Writers: the file is created (mode 0600) only once sealing has succeeded.
void write_encrypted_env(const SecretEntries& entries, const std::filesystem::path& output,
                         std::string_view vault_name, std::string_view password);
void write_bundle(const SecretEntries& entries, const std::filesystem::path& output, std::string_view vault_name,
                  std::string_view password);

// Picks the reader by the file name, ignoring case: "*.env.cnenc" and "*.cnx" need
// a password; anything else is read as plain dotenv.
SecretEntries read_import_file(const std::filesystem::path& path, std::optional<std::string_view> password);
SecretEntries read_env_file(const std::filesystem::path& path);
SecretEntries read_encrypted_env(const std::filesystem::path& path, std::string_view password);

struct BundleContents {
  std::string vault;
  SecretEntries entries;
};
BundleContents read_bundle(const std::filesystem::path& path, std::string_view password);

}  // namespace corvane
