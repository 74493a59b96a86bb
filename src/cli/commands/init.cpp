/*
 * Sets up a project under the chosen root. It refuses when corvane.toml already exists there, then
 * takes the vault name from the flag or from the root's last path component. Unless a vault of
 * that name already exists, it creates one with a master password typed twice. It then writes
 * corvane.toml naming that vault. An existing vault is reused without asking for its password.
 */
#include <sys/stat.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "core/base/error.h"
#include "core/config/project_config.h"
#include "core/crypto/aead.h"
#include "core/vault/store.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

// Counted in bytes, as Secret::size() returns, so a password of multibyte characters passes with
// fewer than 12 characters.
constexpr std::size_t kMinPasswordBytes = 12;

bool is_valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT advances i past one code point and sets c negative for an ill-formed or truncated
    // sequence.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// The last component of the path as written, ignoring trailing separators and "."
// components; none for a root, "." or "..".
std::optional<std::string> last_component(const fs::path& root) {
  std::optional<std::string> last;
  // relative_path drops the root, so "/" yields no parts. A trailing separator yields an empty
  // part that is skipped: "/srv/app/" gives "srv", "app", "", and "app" is kept.
  for (const fs::path& part : root.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // A folder name that is not valid UTF-8 also falls back, so run_init then uses "MyVault".
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
  return last;
}

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Asks twice until the two entries match and are long enough.
Secret ask_new_password() {
  for (;;) {
    Secret password = with_context("reading password", [] { return prompt_hidden("Password: "); });
    if (password.size() < kMinPasswordBytes) {
      err("Password must be at least 12 characters. Try again.\n");
      continue;
    }
    Secret confirmation = with_context("reading confirmation", [] { return prompt_hidden("Confirm:  "); });
    // Compared in constant time over the raw bytes; a mismatch restarts from the first prompt
    // rather than only the confirmation.
    if (!constant_time_equal(password.bytes(), confirmation.bytes())) {
      err("Passwords do not match. Try again.\n");
      continue;
    }
    return password;
  }
}

}  // namespace

void run_init(Init args) {
  // The --vault-dir value replaces the project directory as the root for both the existence check
  // and where corvane.toml is saved.
  const fs::path root = args.vault_dir ? *args.vault_dir : current_project_dir();
  const fs::path project_file = root / "corvane.toml";
  struct stat st {};
  if (::stat(project_file.c_str(), &st) == 0) {
    throw error("corvane.toml already exists in {}. Run `corvane add` to add secrets.", root.string());
  }

  // An explicit name wins; otherwise "/srv/app" gives "app", and "/" or ".." gives "MyVault".
  const std::string name = args.name ? *args.name : last_component(root).value_or("MyVault");
  out(fmt::format("Initializing Corvane for project: {}\n", name));
  out(fmt::format("Project root: {}\n", root.string()));

  const fs::path dir = vaults_dir();
  if (vault_exists(dir, name)) {
    out(fmt::format("Vault '{}' already exists — reusing it.\n", name));
  } else {
    out(fmt::format("\nSet master password for vault '{}':\n", name));
    Secret password = ask_new_password();
    out(fmt::format("Creating vault '{}'... ", name));
    with_context("creating vault", [&] { create_vault(dir, name, password.view()); });
    out("done\n");
  }

  // Written only after the vault step succeeds, so a failed vault creation leaves no corvane.toml
  // behind.
  with_context("writing corvane.toml", [&] { ProjectConfig::new_project(name, name).save(root); });

  out(fmt::format("\nSetup complete!\n"
                  "  Vault:   {}\n"
                  "  Config:  {}\n"
                  "\nNext steps:\n"
                  "  corvane add DATABASE_URL    # add your first secret\n"
                  "  corvane unlock              # start a session\n"
                  "  corvane run <your-server>   # run with secrets available via named pipe\n",
                  name, project_file.string()));
}

}  // namespace corvane::cli
