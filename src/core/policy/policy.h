#pragma once
// Whether a process may read a secret. evaluate_access judges a runtime request by
// the client's process chain; find_launch_secrets picks the [[process]] rule for a
// program that `corvane run` is about to start.
//
// Executable names configured with ".exe" (any ASCII case) also match the same name
// without it, so one project file serves Windows and Linux alike.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/project_config.h"
#include "core/identity/identity.h"

namespace corvane {

// Nothing when access is allowed, else the one-line reason for the refusal:
// "empty process chain", "always_deny: {name}", "signature_invalid: {path}",
// "not_in_allow_list: {name}" or "lock_all: not_in_allow_list: {name}".
// `config` is the project configuration after the system policy was applied.
// Never fails: malformed patterns and unreadable names simply do not match.
std::optional<std::string> evaluate_access(const ProcessChain& chain, std::string_view secret_name,
                                           const ProjectConfig& config,
                                           const std::filesystem::path& project_root);

struct LaunchSecrets {
  ProcessRule rule;                  // expanded with the project root
  std::vector<std::string> secrets;  // may be empty or hold "*"
};

// The first [[process]] rule whose executable is `program` (the text as typed, not
// looked up in PATH) and the secrets a launch under it may read. A bare name is
// compared with the executable's file name; any other text as a canonical path.
// Both comparisons ignore ASCII case. A "*" counts only with allow_all_secrets;
// without it the rule grants nothing. Errors: "no corvane.toml found — run
// `corvane init` first" over the load error; "no process rule matches '{}'. Add a
// [[process]] rule to corvane.toml."
LaunchSecrets find_launch_secrets(std::string_view program, const std::filesystem::path& project_dir);

// The last component of `path` as UTF-8; nothing when there is none or it is not
// valid UTF-8.
std::optional<std::string> exe_file_name(const std::filesystem::path& path);

// Whether the executable file name `actual` is the configured name `configured`,
// ignoring ASCII case; a configured name ending in ".exe" also matches without it.
bool exe_name_matches(std::string_view configured, std::string_view actual);

}  // namespace corvane
