// `corvane add`: stores one secret (typed at a hidden prompt or generated) or every
// entry of a dotenv file, and records each in the audit log.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/secret.h"
#include "core/config/utf8.h"
#include "core/platform/fs.h"
#include "core/platform/hardening.h"
#include "core/vault/store.h"

namespace corvane::cli {
namespace {

// 70 characters: 26 upper-case, 26 lower-case, 10 digits and 8 symbols.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
constexpr std::size_t kGeneratedLength = 40;
constexpr std::string_view kSpace = " \t\r\n\v\f";

// Strips any of chars from both ends; text made only of those characters becomes empty. For
// example "  a b \n" gives "a b".
std::string_view trim(std::string_view text, std::string_view chars = kSpace) {
  auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Each of the 40 characters is picked by indexing kAlphabet with random_below of its size, then
// appended to the Secret.
Secret generate_value() {
  Secret value;
  value.reserve(kGeneratedLength);
  for (std::size_t i = 0; i < kGeneratedLength; ++i)
    value.push_back(kAlphabet[random_below(static_cast<std::uint32_t>(kAlphabet.size()))]);
  return value;
}

// (name, value) pairs in file order, duplicates and empty names included.
std::vector<std::pair<std::string, Secret>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, Secret>> entries;
  while (!text.empty()) {
    // A last line with no newline is taken whole and empties the remaining text, which ends the
    // loop.
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    line = trim(line);
    // Blank lines, lines starting with '#' and lines with no '=' are all skipped.
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Whitespace first, then any double quotes, then any single quotes come off both ends,
    // unmatched ones included: ` "abc" ` gives abc, and "abc gives abc. The value is everything
    // after the first '=', so KEY=a=b stores a=b.
    std::string_view value = trim(trim(trim(line.substr(eq + 1)), "\""), "'");
    entries.emplace_back(std::string(trim(line.substr(0, eq))), Secret(value));
  }
  return entries;
}

// A SecretAdded event carrying only the secret and vault names.
AuditEvent added_event(const std::string& name, const std::string& vault) {
  AuditEvent event;
  event.event_type = AuditEventType::SecretAdded;
  event.secret_name = name;
  event.vault_name = vault;
  return event;
}

asio::awaitable<void> add_from_env(const std::filesystem::path& file, const std::string& vault,
                                   const Secret& password, AuditLog& audit) {
  const std::string shown = file.string();
  Secret text = with_context(fmt::format("reading {}", shown), [&] {
    Secret bytes = platform::read_secret_file(file);
    if (!config_detail::is_valid_utf8(bytes.view())) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  auto entries = parse_dotenv(text.view());
  // With no entries nothing is written to the vault or the audit log.
  if (entries.empty()) {
    fmt::print("No key=value entries found in {}.\n", shown);
    co_return;
  }

  SecretMap secrets;
  // insert_or_assign lets a later duplicate win: A=1 followed by A=2 stores 2. The audit loop and
  // the printed count below still go over every entry, duplicates included.
  for (const auto& [name, value] : entries) secrets.insert_or_assign(name, value);
  // Runs on the blocking pool; capturing by reference is sound because the coroutine awaits it.
  co_await run_blocking([&] {
    with_context("importing secrets into vault", [&] { set_secrets(vaults_dir(), vault, password.view(), secrets); });
  });

  for (const auto& entry : entries) co_await audit.insert(added_event(entry.first, vault));
  fmt::print("Imported {} secret(s) from {} into vault '{}'.\n", entries.size(), shown, vault);
}

// stdout is flushed before the prompt goes to stderr so that earlier output appears first; an end
// of input without a stream error yields an empty name, which run_add rejects.
std::string read_secret_name() {
  std::fflush(stdout);
  std::fputs("Secret name: ", stderr);
  std::fflush(stderr);
  std::string line;
  if (!std::getline(std::cin, line) && std::cin.bad()) throw Error("reading secret name from standard input");
  return std::string(trim(line));
}

}  // namespace

// The password is asked for and the audit log opened before anything is written, so an audit-open
// failure leaves the vault unchanged.
asio::awaitable<void> run_add(Add args) {
  ProjectConfig config = load_project_config(current_project_dir());
  const std::string vault = config.project.vault_name;
  platform::harden_process();
  Secret password = prompt_vault_password();
  AuditLog audit = co_await AuditLog::open(audit_db_path(), runtime().blocking_pool().get_executor());

  if (args.from_env) {
    co_await add_from_env(*args.from_env, vault, password, audit);
    co_return;
  }

  std::string name = args.name ? *args.name : read_secret_name();
  if (name.empty()) throw Error("Secret name cannot be empty");

  Secret value;
  if (args.generate) {
    value = generate_value();
    // The notice goes to stderr and never includes the value.
    std::fputs(fmt::format("Generated secret for '{}' (value not shown)\n", name).c_str(), stderr);
  } else {
    value = with_context("reading secret value", [&] { return prompt_hidden(fmt::format("Value for '{}': ", name)); });
  }

  co_await run_blocking([&] {
    with_context(fmt::format("storing '{}'", name),
                 [&] { set_secret(vaults_dir(), vault, password.view(), name, value.view()); });
  });
  // Recorded only after the store succeeded; a failing set_secret throws before this point.
  co_await audit.insert(added_event(name, vault));
  fmt::print("Secret '{}' added to vault '{}'.\n", name, vault);
}

}  // namespace corvane::cli
