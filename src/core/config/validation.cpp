/*
 * Checks rules that loaded without a parse error and collects every problem as a message instead
 * of stopping at the first. Each process rule is checked for its name, executable, secrets and
 * wildcard opt-in. Its executable is also looked up after ${PROJECT_ROOT} expansion. Allow-list
 * rules only get the name and secrets checks.
 */
#include "core/config/validation.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool executable_present(const std::string& expanded, const fs::path& project_dir) {
  if (expanded.empty()) return false;
  fs::path path(expanded);
  if (path.is_relative()) path = project_dir / path;
  std::error_code ec;
  // Filesystem errors count as absent.
  return fs::exists(path, ec);
}

}  // namespace

bool has_wildcard(const std::vector<std::string>& secrets) {
  return std::find(secrets.begin(), secrets.end(), "*") != secrets.end();
}

std::vector<std::string> validate_config(const ProjectConfig& config, const fs::path& project_dir) {
  std::vector<std::string> errors;
  int number = 0;
  for (const ProcessRule& rule : config.process) {
    ++number;
    // number is the rule's 1-based position, so unnamed rules can still be told apart.
    if (rule.name.empty()) errors.push_back(fmt::format("process rule #{}: name is required", number));
    if (rule.executable.empty())
      errors.push_back(fmt::format("process rule '{}': executable is required", rule.name));
    // An empty list gets only the empty message, never the wildcard one as well.
    if (rule.secrets.empty())
      errors.push_back(fmt::format(
          "process rule '{}': secrets list is empty \xE2\x80\x94 process will have no access", rule.name));
    else if (has_wildcard(rule.secrets) && !rule.allow_all_secrets)
      errors.push_back(fmt::format(
          "process rule '{}': secrets = [\"*\"] requires allow_all_secrets = true (explicit opt-in "
          "for wildcard access)",
          rule.name));
    std::string expanded = rule.resolve(project_dir).executable;
    // Globs and variables other than PROJECT_ROOT are left unexpanded by resolve, so they skip the
    // lookup. An empty executable is checked and also reported as not found.
    bool checkable = expanded.find('*') == std::string::npos && expanded.find("${") == std::string::npos;
    if (checkable && !executable_present(expanded, project_dir))
      errors.push_back(fmt::format("process rule '{}': executable not found: {}", rule.name, expanded));
  }
  number = 0;
  for (const AllowRule& rule : config.allow_list.rules) {
    ++number;
    if (rule.name.empty()) errors.push_back(fmt::format("allow-list rule #{}: name is required", number));
    if (rule.secrets.empty())
      errors.push_back(fmt::format("allow-list rule '{}': secrets list is empty", rule.name));
  }
  return errors;
}

ProcessRule convert_allow_rule(const AllowRule& rule, bool allow_all_secrets) {
  ProcessRule out;
  out.name = rule.name;
  out.executable = rule.exe_path;
  out.working_dir = rule.working_dir;
  // command stays empty and parent_not is dropped; launch_only is forced to true.
  out.launch_only = true;
  out.signed_ = rule.signed_;
  out.secrets = rule.secrets;
  out.allow_all_secrets = allow_all_secrets;
  return out;
}

}  // namespace corvane
