#pragma once
// The project file "corvane.toml": which vault a project uses, how long a session
// lives, the switches of the access policy and the rules saying which processes may
// read which secrets. Reading accepts any TOML layout; writing always produces one
// fixed layout, so that files written by any command are byte-identical.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr const char* kProjectFileName = "corvane.toml";
inline constexpr const char* kProjectRootPlaceholder = "${PROJECT_ROOT}";

enum class ExpiryMode { Terminal, Time, Both };
enum class UnknownProcessMode { DenyAndLog, LockAll };

// "terminal", "time", "both" / "deny_and_log", "lock_all".
std::string_view to_string(ExpiryMode mode);
std::string_view to_string(UnknownProcessMode mode);

struct ProjectMeta {
  std::string name;
  std::string vault_name;
  std::string created_at;  // RFC 3339, UTC, written with +00:00

  bool operator==(const ProjectMeta&) const = default;
};

struct SessionConfig {
  ExpiryMode expiry_mode = ExpiryMode::Both;
  std::uint32_t expiry_hours = 8;

  bool operator==(const SessionConfig&) const = default;
};

struct SecurityConfig {
  UnknownProcessMode unknown_process_mode = UnknownProcessMode::DenyAndLog;
  bool require_identity_check = true;
  bool require_signature_check = true;
  bool require_parent_check = true;
  bool require_working_dir_check = true;
  bool allow_cli_reveal = false;

  bool operator==(const SecurityConfig&) const = default;
};

// The older rule form, `[[allow_list.rules]]`. The file key `signed` is the member
// `signed_` (a C++ keyword).
struct AllowRule {
  std::string name;
  std::string exe_path;  // glob pattern over the client's executable path
  std::vector<std::string> parent_not;
  std::optional<std::string> working_dir;  // may hold "${PROJECT_ROOT}"
  bool signed_ = true;
  std::vector<std::string> secrets;  // "*" grants every secret

  bool operator==(const AllowRule&) const = default;
};

struct AllowListConfig {
  std::vector<AllowRule> rules;

  bool operator==(const AllowListConfig&) const = default;
};

struct DenyListConfig {
  std::vector<std::string> always_deny;

  bool operator==(const DenyListConfig&) const = default;
};

// The current rule form, `[[process]]`. The file key `signed` is the member `signed_`.
struct ProcessRule {
  std::string name;
  std::string executable;                  // may hold "${PROJECT_ROOT}"
  std::optional<std::string> working_dir;  // may hold "${PROJECT_ROOT}"
  std::vector<std::string> command;        // leading arguments a launch must start with
  bool launch_only = true;
  bool signed_ = false;
  std::vector<std::string> secrets;  // "*" only counts with allow_all_secrets
  bool allow_all_secrets = false;

  // A copy with every "${PROJECT_ROOT}" in `executable` and `working_dir` replaced by
  // `project_root` rendered as UTF-8 (invalid bytes become U+FFFD).
  ProcessRule resolve(const std::filesystem::path& project_root) const;

  bool operator==(const ProcessRule&) const = default;
};

struct ProjectConfig {
  ProjectMeta project;
  SessionConfig session;
  SecurityConfig security;
  AllowListConfig allow_list;
  DenyListConfig deny_list;
  std::vector<ProcessRule> process;

  // Reads `project_dir`/corvane.toml. Errors: "reading {path}" or "parsing {path}",
  // each over the cause.
  static ProjectConfig load(const std::filesystem::path& project_dir);
  // Maps TOML text onto a configuration; throws the reader's message, which names the
  // offending key and its position.
  static ProjectConfig parse(std::string_view toml_text);

  // The file text in the fixed layout. Throws "serializing project config" when a
  // text is not valid UTF-8.
  std::string to_toml() const;
  // Replaces `project_dir`/corvane.toml atomically with to_toml(), keeping the old
  // file's permission bits. Errors: "serializing project config", "writing {path}".
  void save(const std::filesystem::path& project_dir) const;

  // The configuration of a new project, created now.
  static ProjectConfig new_project(std::string name, std::string vault_name);

  bool operator==(const ProjectConfig&) const = default;
};

std::vector<AllowRule> default_allow_rules();
// The seven built-in names refused always, in their fixed order.
std::vector<std::string> default_deny_list();

// `path` as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string path_to_lossy_utf8(const std::filesystem::path& path);

}  // namespace corvane
