// `corvane list`: prints the secret names, asking a running session first so that no
// password (and no key derivation) is needed while one runs.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "core/base/error.h"
#include "core/ipc/client.h"
#include "core/platform/hardening.h"
#include "core/vault/store.h"

namespace corvane::cli {
namespace {

asio::awaitable<std::optional<std::vector<std::string>>> names_from_session() {
  try {
    co_return co_await ipc::query_names();
  } catch (...) {
    // No session, a locked one, a refusal or a garbled answer: the vault file answers instead.
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> run_list(List args) {
  const std::string vault =
      args.vault ? *args.vault : load_project_config(current_project_dir()).project.vault_name;

  std::optional<std::vector<std::string>> names = co_await names_from_session();
  if (!names) {
    platform::harden_process();
    Secret password = prompt_vault_password();
    SecretList entries = co_await run_blocking([&] {
      return with_context(fmt::format("listing secrets in vault '{}'", vault),
                          [&] { return read_all_secrets(vaults_dir(), vault, password.view()); });
    });
    if (entries.empty()) {
      fmt::print("No secrets in vault '{}'.\nAdd one with: corvane add <NAME>\n", vault);
      co_return;
    }
    names.emplace();
    for (auto& entry : entries) names->push_back(std::move(entry.first));
  }

  std::string text = fmt::format("Vault: {}\nSecrets: {}\n\n", vault, names->size());
  for (const auto& name : *names) text += fmt::format("\xe2\x9c\x93 {}\n", name);
  text += "\nValues are encrypted. Use `corvane verify <NAME>` to validate one.\n";
  fmt::print("{}", text);
}

}  // namespace corvane::cli
