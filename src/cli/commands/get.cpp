// `corvane get`: shows one secret value, only behind three gates (the --reveal flag,
// the project's allow_cli_reveal switch, a terminal on standard output) and a
// confirmation. A shown value is recorded in the audit log.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cli/runtime.h"
#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/platform/hardening.h"
#include "core/vault/store.h"

namespace corvane::cli {
namespace {

void to_stderr(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The event is best effort: the value has been shown already.
asio::awaitable<void> record_reveal(const std::string& name, const std::string& vault) {
  auto path = audit_db_path();  // a missing data folder is still reported
  std::optional<AuditLog> audit;
  try {
    audit = co_await AuditLog::open(path, runtime().blocking_pool().get_executor());
  } catch (const std::exception&) {
    co_return;
  }
  AuditEvent event;
  event.event_type = AuditEventType::Allowed;
  event.secret_name = name;
  event.vault_name = vault;
  event.reason = "cli_reveal";
  try {
    co_await audit->insert(std::move(event));
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<void> run_get(Get args) {
  ProjectConfig config = load_project_config(current_project_dir());
  if (!args.reveal) {
    to_stderr(fmt::format("Use `corvane get {} --reveal` to display the value.\n"
                          "Requires [security] allow_cli_reveal = true in corvane.toml.\n",
                          args.name));
    co_return;
  }
  if (!config.security.allow_cli_reveal) {
    to_stderr("Reveal is disabled. Set [security] allow_cli_reveal = true in corvane.toml to enable it.\n");
    throw ExitStatus{1};
  }
  if (!stdout_is_terminal())
    throw Error("stdout is not a terminal \xe2\x80\x94 refusing to reveal secret to a pipe or file");

  const std::string vault = config.project.vault_name;
  platform::harden_process();
  Secret password = prompt_vault_password();
  Secret value = co_await run_blocking([&] {
    return with_context(fmt::format("retrieving secret '{}' from vault '{}'", args.name, vault),
                        [&] { return get_secret(vaults_dir(), vault, password.view(), args.name); });
  });
  password.clear();

  if (!confirm(fmt::format("This will display {} in your terminal.\nContinue? [y/N]: ", args.name))) {
    fmt::print("Aborted.\n");
    co_return;
  }
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputs("\n\n", stdout);
  std::fflush(stdout);
  value.clear();

  co_await record_reveal(args.name, vault);
}

}  // namespace corvane::cli
