// `corvane import`: stores the secrets of a dotenv, .env.cnenc or .cnx file in the
// project's vault with one locked write, reads every one back to prove it, and
// records each in the audit log.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/exchange/exchange.h"
#include "core/vault/store.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool needs_file_password(const fs::path& file) {
  std::string text = file.string();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.ends_with(".env.cnenc") || text.ends_with(".cnx");
}

}  // namespace

asio::awaitable<void> run_import(Import args) {
  struct stat st {};
  if (::stat(args.file.c_str(), &st) != 0) throw error("File not found: {}", args.file.string());

  const fs::path project_dir = current_project_dir();
  const ProjectConfig config = load_project_config(project_dir);
  const std::string vault = args.vault.value_or(config.project.vault_name);

  std::optional<Secret> file_password;
  if (needs_file_password(args.file))
    file_password = with_context("reading file password", [] { return prompt_hidden("File decryption password: "); });

  SecretEntries entries = co_await run_blocking([&] {
    return with_context("reading import file", [&] {
      return read_import_file(args.file, file_password ? std::optional<std::string_view>(file_password->view())
                                                       : std::nullopt);
    });
  });
  file_password.reset();
  if (entries.empty()) {
    out(fmt::format("No secrets found in {}.\n", args.file.string()));
    co_return;
  }

  out(fmt::format("Found {} secret(s) in {}. Importing into vault '{}'…\n", entries.size(), args.file.string(),
                  vault));
  out("Enter vault password to store secrets:\n");
  Secret password = prompt_vault_password();

  AuditLog audit;
  asio::any_io_executor blocking = runtime().blocking_pool().get_executor();
  try {
    fs::path db = audit_db_path();
    audit = co_await AuditLog::open(db, blocking);
  } catch (Error& e) {
    e.add_context("opening audit log");
    throw;
  }

  const fs::path dir = vaults_dir();
  SecretMap secrets;
  for (const auto& e : entries) secrets.insert_or_assign(e.name, e.value);
  co_await run_blocking([&] {
    with_context("importing secrets into vault", [&] { set_secrets(dir, vault, password.view(), secrets); });
  });
  secrets.clear();

  for (const auto& e : entries) {
    Secret stored = co_await run_blocking([&] {
      return with_context(fmt::format("verification read-back failed for '{}' — vault may be corrupted", e.name),
                          [&] { return get_secret(dir, vault, password.view(), e.name); });
    });
    if (!(stored == e.value))
      throw error("Import verification failed — vault may be corrupted (mismatch on '{}')", e.name);
  }

  for (const auto& e : entries) {
    AuditEvent event{.event_type = AuditEventType::SecretAdded, .secret_name = e.name, .vault_name = vault};
    co_await audit.insert(std::move(event));
  }
  out(fmt::format("Imported and verified {} secret(s) into vault '{}'.\n", entries.size(), vault));
}

}  // namespace corvane::cli
