// `corvane export`: writes every secret of the project's vault to one file sealed
// with a separate export password, and keeps that file out of version control.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "core/base/error.h"
#include "core/exchange/exchange.h"
#include "core/platform/fs.h"
#include "core/vault/store.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinExportPasswordBytes = 8;

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Secret prompt_export_password() {
  Secret password = with_context("reading export password",
                                 [] { return prompt_hidden("Encryption password (for export): "); });
  if (password.size() < kMinExportPasswordBytes)
    throw Error("Encryption password must be at least 8 characters");
  Secret confirmation =
      with_context("reading export password confirmation", [] { return prompt_hidden("Confirm password: "); });
  if (!(password == confirmation)) throw Error("Passwords do not match");
  return password;
}

// Names the secrets an encrypted env file would change and points to the bundle
// format, which keeps every value exactly.
void warn_about_env_format(const SecretEntries& entries) {
  auto altered = entries_altered_by_env_format(entries);
  if (altered.empty()) return;
  for (const auto& name : altered)
    err(fmt::format("Warning: '{}' will not come back unchanged from a .env.cnenc file (line break, "
                    "or leading or trailing quote or white space).\n",
                    name));
  err("Use --format cnx to keep every value exactly.\n");
}

// Adds the export's file name to the project's .gitignore when the project is a git
// work tree and the name looks like an env file.
void protect_from_git(const fs::path& project_dir, const fs::path& output) {
  std::error_code ec;
  if (!fs::exists(project_dir / ".git", ec)) return;
  const std::string name = output.filename().string();
  if (!name.ends_with(".env") && !name.ends_with(".env.cnenc")) return;

  const fs::path gitignore = project_dir / ".gitignore";
  std::string text;
  try {
    text = platform::read_file(gitignore);
  } catch (const Error&) {
  }
  if (text.find(name) != std::string::npos) return;
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += name + "\n";
  // A plain rewrite: .gitignore is a shared project file and keeps its permissions.
  // A failure leaves it as it was and is not reported.
  std::ofstream file(gitignore, std::ios::binary | std::ios::trunc);
  file << text;
  err(fmt::format("Added '{}' to .gitignore.\n", name));
}

}  // namespace

asio::awaitable<void> run_export(Export args) {
  const fs::path project_dir = current_project_dir();
  const ProjectConfig config = load_project_config(project_dir);
  const std::string vault = args.vault.value_or(config.project.vault_name);
  const bool bundle = args.format == "cnx";
  const fs::path output = args.output.value_or(fs::path(vault + (bundle ? ".cnx" : ".env.cnenc")));

  out(fmt::format("Unlocking vault '{}' to read secrets…\n", vault));
  Secret password = prompt_vault_password();
  const fs::path dir = vaults_dir();
  SecretList listed = co_await run_blocking(
      [&] { return with_context("listing secrets", [&] { return read_all_secrets(dir, vault, password.view()); }); });
  if (listed.empty()) {
    out(fmt::format("Vault '{}' has no secrets — nothing to export.\n", vault));
    co_return;
  }

  SecretEntries entries;
  for (const auto& [name, value] : listed) {
    Secret current = co_await run_blocking([&] {
      return with_context(fmt::format("reading '{}'", name),
                          [&] { return get_secret(dir, vault, password.view(), name); });
    });
    entries.push_back({name, std::move(current)});
  }
  listed.clear();

  if (!bundle) warn_about_env_format(entries);
  Secret export_password = prompt_export_password();
  co_await run_blocking([&] {
    if (bundle)
      with_context("exporting cnx bundle", [&] { write_bundle(entries, output, vault, export_password.view()); });
    else
      with_context("exporting encrypted env",
                   [&] { write_encrypted_env(entries, output, vault, export_password.view()); });
  });
  out(fmt::format("Exported {} secret(s) to {}.\n", entries.size(), output.string()));
  protect_from_git(project_dir, output);
}

}  // namespace corvane::cli
