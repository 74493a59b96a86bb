/*
 * Each subcommand's arguments are one alternative of the Command variant. An unset optional stands
 * for an option not given; the plain members carry their defaults.
 */
#pragma once
// The parsed command line: one variant per subcommand, in help-listing order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::cli {

struct Init {
  std::optional<std::string> name;
  std::optional<std::filesystem::path> vault_dir;
};
struct Unlock {};
struct Lock {};
struct Status {};
struct Doctor {
  // When set, doctor appends a launch simulation for this command line to its report.
  std::optional<std::vector<std::string>> command;
};
struct Run {
  std::string program;
  std::vector<std::string> args;
  bool inject_env = false;
};
struct Add {
  std::optional<std::string> name;
  std::optional<std::filesystem::path> from_env;
  bool generate = false;
};
struct List {
  std::optional<std::string> vault;
};
struct Log {
  // Number of log entries shown when no other count is given.
  std::uint32_t tail = 50;
  std::optional<std::string> event_type;
  std::optional<std::string> secret;
  std::optional<std::uint32_t> since;
  std::optional<std::filesystem::path> export_path;
};
struct Export {
  // Export format used when none is named.
  std::string format = "encrypt";
  std::optional<std::filesystem::path> output;
  std::optional<std::string> vault;
};
struct Import {
  std::filesystem::path file;
  std::optional<std::string> vault;
};
struct Verify {
  std::string name;
  std::optional<std::filesystem::path> from_file;
};
struct Get {
  std::string name;
  bool reveal = false;
};
enum class ConfigAction { Validate, Migrate };
struct Config {
  // With no action given, config validates.
  ConfigAction action = ConfigAction::Validate;
};

using Command = std::variant<Init, Unlock, Lock, Status, Doctor, Run, Add, List, Log, Export,
                             Import, Verify, Get, Config>;

struct Cli {
  Command command;
};

}  // namespace corvane::cli
