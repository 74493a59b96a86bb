#pragma once
// The optional machine-wide policy file policy.toml. It can override two security
// switches of every project and add names to the deny list. A missing, unreadable or
// invalid file never fails a command: it yields the default policy, which changes
// nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/project_config.h"

namespace corvane {

struct SystemPolicy {
  std::optional<bool> require_identity_check;
  std::optional<bool> require_signature_check;
  std::vector<std::string> extra_deny_list;

  // Reads platform::system_policy_path(). A missing file gives the default silently;
  // an unreadable or invalid one gives the default and one warning.
  static SystemPolicy load();
  static SystemPolicy load_from(const std::filesystem::path& path);
  // Throws the reader's message on invalid TOML or wrong types.
  static SystemPolicy parse(std::string_view toml_text);

  // Overrides the switches that are set and appends extra_deny_list to always_deny.
  void apply(ProjectConfig& config) const;

  bool operator==(const SystemPolicy&) const = default;
};

}  // namespace corvane
