#pragma once
// Checks of a loaded project configuration that loading alone does not make, and the
// conversion of older allow-list rules into process rules.

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/project_config.h"

namespace corvane {

// The problems found, in a fixed order: process rules first, then allow-list rules.
// Executables are looked up with "${PROJECT_ROOT}" taken as `project_dir`, relative
// paths against `project_dir`; patterns and unexpanded variables are not looked up.
std::vector<std::string> validate_config(const ProjectConfig& config,
                                         const std::filesystem::path& project_dir);

bool has_wildcard(const std::vector<std::string>& secrets);

// The process rule that replaces `rule`; its parent_not list has no counterpart.
ProcessRule convert_allow_rule(const AllowRule& rule, bool allow_all_secrets);

}  // namespace corvane
