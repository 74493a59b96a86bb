/*
 * Reads the optional machine-wide policy and merges it into a project configuration. load_from
 * turns every status, read, encoding or parse failure into the default policy. parse maps three
 * top-level keys, and apply writes only what the policy sets.
 */
#include "core/config/system_policy.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/error.h"
#include "core/config/toml_read.h"
#include "core/config/utf8.h"
#include "core/platform/fs.h"
#include "core/platform/paths.h"

namespace corvane {

SystemPolicy SystemPolicy::parse(std::string_view toml_text) {
  toml::table doc = config_detail::parse_toml(toml_text);
  // root borrows doc, so doc must outlive every read through it; the empty name keeps keys
  // undotted in messages.
  config_detail::TableReader root(doc, "");
  SystemPolicy policy;
  policy.require_identity_check = root.optional_bool("require_identity_check");
  policy.require_signature_check = root.optional_bool("require_signature_check");
  policy.extra_deny_list =
      root.optional_string_list("extra_deny_list").value_or(std::vector<std::string>{});
  return policy;
}

SystemPolicy SystemPolicy::load() { return load_from(platform::system_policy_path()); }

SystemPolicy SystemPolicy::load_from(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // A status error returns the default without a warning.
  if (ec) return {};
  std::string text;
  try {
    text = platform::read_file(path);
    // Invalid UTF-8 is raised as an Error so it gets the same read warning.
    if (!config_detail::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  } catch (const Error& e) {
    spdlog::warn("failed to read system policy {}: {}", path.string(), e.what());
    return {};
  }
  try {
    return parse(text);
  } catch (const Error& e) {
    spdlog::warn("failed to parse system policy {}: {}", path.string(), e.what());
    return {};
  }
}

void SystemPolicy::apply(ProjectConfig& config) const {
  if (require_identity_check) config.security.require_identity_check = *require_identity_check;
  if (require_signature_check) config.security.require_signature_check = *require_signature_check;
  auto& deny = config.deny_list.always_deny;
  // Names are appended without removing duplicates.
  deny.insert(deny.end(), extra_deny_list.begin(), extra_deny_list.end());
}

}  // namespace corvane
