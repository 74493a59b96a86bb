// `corvane verify`: says whether a stored value equals an expected one without
// showing either. Exit status 0 on a match, 1 otherwise, 2 after an error.

#include <openssl/crypto.h>

#include <string>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "core/base/error.h"
#include "core/platform/fs.h"
#include "core/platform/hardening.h"
#include "core/vault/store.h"

namespace corvane::cli {
namespace {

// The file's bytes as they are, less one trailing "\r\n" or "\n".
Secret read_expected_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  Secret bytes = with_context(fmt::format("reading file '{}'", shown), [&] {
    return with_context(fmt::format("reading '{}'", shown), [&] { return platform::read_secret_file(path); });
  });
  std::string_view view = bytes.view();
  if (view.ends_with("\r\n")) bytes.resize(bytes.size() - 2);
  else if (view.ends_with("\n")) bytes.resize(bytes.size() - 1);
  return bytes;
}

// Takes the same time for every pair of values of equal length.
bool same_value(const Secret& a, const Secret& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool matches(const Verify& args) {
  ProjectConfig config = load_project_config(current_project_dir());
  const std::string vault = config.project.vault_name;
  platform::harden_process();
  Secret stored;
  {
    Secret password = prompt_vault_password();
    stored = with_context(fmt::format("retrieving secret '{}' from vault '{}'", args.name, vault),
                          [&] { return get_secret(vaults_dir(), vault, password.view(), args.name); });
  }
  Secret expected = args.from_file ? read_expected_file(*args.from_file)
                                   : with_context("reading expected value", [] { return prompt_hidden("Expected value: "); });
  return same_value(stored, expected);
}

}  // namespace

int run_verify(Verify args) {
  bool match = false;
  try {
    match = matches(args);
  } catch (const Error& e) {
    report_error(e);
    return 2;
  } catch (const std::exception& e) {
    report_error(Error(e.what()));
    return 2;
  }
  if (match) fmt::print("\xe2\x9c\x93 {} matches\n", args.name);
  else fmt::print("\xe2\x9c\x97 {} does not match\n", args.name);
  return match ? 0 : 1;
}

}  // namespace corvane::cli
