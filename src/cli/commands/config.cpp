// `corvane config validate` and `corvane config migrate`: check corvane.toml in the
// current directory, and rewrite its older allow-list rules as process rules.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/prompt.h"
#include "core/base/error.h"
#include "core/base/random.h"
#include "core/config/project_config.h"
#include "core/config/validation.h"
#include "core/platform/fs.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupName = "corvane.toml.bak";

fs::path working_directory() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) throw Error::os("cannot determine current directory", ec.value());
  return dir;
}

void out(const std::string& line) { fmt::print(stdout, "{}\n", line); }

void validate(const ProjectConfig& config, const fs::path& dir) {
  std::vector<std::string> errors = validate_config(config, dir);
  if (errors.empty()) {
    out("corvane.toml is valid");
    out(fmt::format("  Vault: {}", config.project.vault_name));
    out(fmt::format("  Process rules: {}", config.process.size()));
    out(fmt::format("  Allow-list rules: {}", config.allow_list.rules.size()));
    return;
  }
  std::fflush(stdout);
  for (const std::string& e : errors) fmt::print(stderr, "  {}\n", e);
  throw error("{} validation error(s) in corvane.toml", errors.size());
}

// The backup is a byte copy of the file as it is, written atomically and readable by
// the owner only.
fs::path write_backup(const fs::path& dir) {
  fs::path backup = dir / kBackupName;
  with_context(fmt::format("creating backup {}", kBackupName), [&] {
    std::string bytes = platform::read_file(dir / kProjectFileName);
    fs::path temp = backup;
    temp += fmt::format(".{}.tmp", new_uuid_v4());
    platform::replace_file_atomically(backup, temp, bytes);
  });
  return backup;
}

// Reading the answer fails only on an input error, which counts as "no".
bool confirmed(const std::string& question) {
  try {
    return confirm(question);
  } catch (const Error&) {
    return false;
  }
}

bool names_a_rule(const std::vector<ProcessRule>& rules, const std::string& name) {
  for (const ProcessRule& rule : rules)
    if (rule.name == name) return true;
  return false;
}

// Process rules already in the file are kept as they stand, in their order; converted
// rules follow in allow-list order. An allow-list rule whose name a process rule
// already carries (typically from an earlier migration, perhaps edited since) is not
// converted again, so that running migrate twice neither duplicates nor overwrites.
void migrate(ProjectConfig config, const fs::path& dir) {
  if (config.allow_list.rules.empty()) {
    out("No allow-list rules to migrate.");
    return;
  }
  fs::path backup = write_backup(dir);
  out(fmt::format("Backup saved to {}", kBackupName));

  std::vector<ProcessRule> converted;
  int skipped = 0;
  for (const AllowRule& rule : config.allow_list.rules) {
    if (names_a_rule(config.process, rule.name)) {
      out(fmt::format("Skipping rule '{}' (a process rule with this name already exists)", rule.name));
      ++skipped;
      continue;
    }
    bool all = false;
    if (has_wildcard(rule.secrets)) {
      std::fflush(stdout);
      all = confirmed(fmt::format(
          "Rule '{}' has wildcard secret access (*). Allow all secrets? [y/N]: ", rule.name));
      if (!all) {
        out(fmt::format("Skipping rule '{}' (wildcard not confirmed)", rule.name));
        ++skipped;
        continue;
      }
    }
    converted.push_back(convert_allow_rule(rule, all));
  }
  out(fmt::format("Converting {} rule(s) ({} skipped)...", converted.size(), skipped));

  config.process.insert(config.process.end(), converted.begin(), converted.end());
  with_context("saving updated corvane.toml", [&] { config.save(dir); });
  out("Migration complete. Review corvane.toml and run `corvane config validate`.");
  out("  The original allow-list rules were preserved \xE2\x80\x94 remove them manually once verified.");
  out(fmt::format("  Backup: {}", backup.string()));
}

}  // namespace

void run_config(Config args) {
  fs::path dir = working_directory();
  ProjectConfig config =
      with_context("loading corvane.toml", [&] { return ProjectConfig::load(dir); });
  if (args.action == ConfigAction::Validate)
    validate(config, dir);
  else
    migrate(std::move(config), dir);
}

}  // namespace corvane::cli
