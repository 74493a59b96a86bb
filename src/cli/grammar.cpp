/*
 * Turns the command words into a ParseResult: either a Cli holding one Command value, or a
 * ParseExit carrying an exit code and two texts, the first used for help and version output and
 * the second for errors and the missing-subcommand help page. parse_command_line first inserts a
 * "--" into `run` invocations so the program's own options pass through untouched, then builds a
 * Parser whose CLI11 options write into its fields, parses, and turns help, version and usage
 * errors into ParseExit values itself. Only after a successful parse does Parser::command read
 * those fields, turning each option that was actually given into a set optional.
 */
#include "cli/grammar.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

#include "cli/version.h"

namespace corvane::cli {
namespace {

constexpr const char* kAbout = "Local-first secret manager for developers";
// Used as the description only when --help appears before the subcommand word; see
// parse_command_line.
constexpr const char* kLongAbout =
    "Corvane keeps your secrets encrypted locally and only reveals them to\n"
    "verified, allow-listed processes \xe2\x80\x94 never to AI agents.\n"
    "\n"
    "Quick start:\n"
    "  corvane init\n"
    "  corvane unlock\n"
    "  corvane run uvicorn app.main:app";

constexpr const char* kHelpHelp = "Print help information";
constexpr const char* kVersionHelp = "Print version information";

bool starts_with_hyphen(const std::string& word) { return !word.empty() && word[0] == '-'; }

// Digits only, so "+5", "-1", " 5" and "" are refused before from_chars runs; from_chars then
// refuses values above 4294967295, e.g. "4294967296" fails with result_out_of_range.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty returned string is CLI11's sign of success; the text itself is left unchanged, and the
// empty second argument leaves the validator without a description.
const CLI::Validator kUint32(
    [](std::string& text) {
      return parse_u32(text) ? std::string() : "'" + text + "' is not a whole number from 0 to 4294967295";
    },
    "");

// Every value-taking option takes one value and may be given once, unless said otherwise.
CLI::Option* single(CLI::Option* option, const char* value_name) {
  // With MultiOptionPolicy::Throw, `--vault a --vault b` is a parse error instead of one of the
  // values silently winning.
  return option->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App* app, const char* name, bool& target, const char* help) {
  return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* subcommand(CLI::App& parent, const char* name, const char* about) {
  // Each subcommand gets its own -h,--help with the same help text as the top level, so `corvane
  // run -h` shows the run page.
  CLI::App* sub = parent.add_subcommand(name, about);
  sub->set_help_flag("-h,--help", kHelpHelp);
  return sub;
}

// A `help` subcommand: prints the help of the command its words name.
CLI::App* help_subcommand(CLI::App& parent, std::vector<std::string>& words) {
  CLI::App* help = subcommand(parent, "help", "Print this message or the help of the given subcommand(s)");
  // An empty type name keeps a type label out of the usage line for the words.
  help->add_option("COMMAND", words, "Print help for the subcommand(s)")->type_name("");
  return help;
}

// Holds the parser and the variables its options write into.
struct Parser {
  CLI::App app{kAbout, kProgramName};

  Init init;
  std::string init_name, init_vault_dir;
  Doctor doctor;
  std::vector<std::string> doctor_command;
  Run run;
  Add add;
  std::string add_name, add_from_env;
  List list;
  std::string list_vault;
  // Options are stored as plain text and converted in command(); --tail starts as "50" so that
  // command() always has a number to parse, even when the option is not given.
  std::string log_tail = "50", log_type, log_secret, log_since, log_export;
  Export exp;
  std::string export_output, export_vault;
  Import imp;
  std::string import_file, import_vault;
  Verify verify;
  std::string verify_from_file;
  Get get;
  std::vector<std::string> help_words, config_help_words;

  CLI::App *init_cmd, *unlock_cmd, *lock_cmd, *status_cmd, *doctor_cmd, *run_cmd, *add_cmd, *list_cmd,
      *log_cmd, *export_cmd, *import_cmd, *verify_cmd, *get_cmd, *config_cmd, *validate_cmd, *migrate_cmd,
      *help_cmd, *config_help_cmd;
  // Pointers are kept so that count() can later tell an option that was given from one left at its
  // empty default.
  CLI::Option *init_name_opt, *init_vault_dir_opt, *add_name_opt, *add_from_env_opt, *list_vault_opt,
      *log_type_opt, *log_secret_opt, *log_since_opt, *log_export_opt, *export_output_opt, *export_vault_opt,
      *import_vault_opt, *verify_from_file_opt, *doctor_command_opt;

  Parser() {
    app.set_help_flag("-h,--help", kHelpHelp);
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + version(), kVersionHelp);
    // At most one subcommand; a missing one is reported with the help page below.
    app.require_subcommand(0, 1);

    init_cmd = subcommand(app, "init", "Initialize a new vault in the current project");
    init_name_opt = single(init_cmd->add_option("--name", init_name, "Vault/project name (defaults to folder name)"), "NAME");
    init_vault_dir_opt = single(init_cmd->add_option("--vault-dir", init_vault_dir, "Project root directory (defaults to cwd)"), "VAULT_DIR");

    unlock_cmd = subcommand(app, "unlock", "Unlock the vault and start the proxy server (blocks until Ctrl+C or lock)");
    lock_cmd = subcommand(app, "lock", "Lock the vault immediately (terminates the proxy server)");
    status_cmd = subcommand(app, "status", "Show current session and proxy status");

    doctor_cmd = subcommand(app, "doctor", "Run system diagnostics: project config, vault, session, proxy, updater");
    // expected(1, max) lets one --command take several words, e.g. `--command npm start`; TakeAll
    // keeps the values of every occurrence instead of throwing.
    doctor_command_opt = doctor_cmd->add_option("--command", doctor_command, "Simulate a launch: show whether this command would be allowed")
        ->type_name("ARGS")
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    run_cmd = subcommand(app, "run", "Run a command with Corvane secrets available via the proxy");
    // Required, so `corvane run` with no program fails during parsing with the run usage line.
    run_cmd->add_option("PROGRAM", run.program, "Program to run")->required()->type_name("");
    run_cmd->add_option("ARGS", run.args, "Arguments passed to the program")->type_name("");
    flag(run_cmd, "--inject-env", run.inject_env,
         "Inject secrets as environment variables (less secure \xe2\x80\x94 values visible to child subprocesses; "
         "use only for legacy apps that cannot use the Corvane SDK or named-pipe proxy)");

    add_cmd = subcommand(app, "add", "Add a secret to the vault");
    add_name_opt = add_cmd->add_option("NAME", add_name, "Secret name (e.g. DATABASE_URL)")->type_name("");
    add_from_env_opt = single(add_cmd->add_option("--from-env", add_from_env, "Import all variables from a .env file"), "FILE");
    flag(add_cmd, "--generate", add.generate, "Auto-generate a secure random value");

    list_cmd = subcommand(app, "list", "List secret names in the vault (values never shown)");
    list_vault_opt = single(list_cmd->add_option("--vault", list_vault), "VAULT");

    log_cmd = subcommand(app, "log", "View the audit log");
    // default_str only sets the default shown in help; the value actually used is the "50" the
    // field starts with.
    single(log_cmd->add_option("--tail", log_tail, "Show last N events (default: 50)"), "TAIL")
        ->check(kUint32)
        ->default_str("50");
    log_type_opt = single(log_cmd->add_option("--type", log_type, "Filter by event type (allowed, denied, locked, etc.)"), "TYPE");
    log_secret_opt = single(log_cmd->add_option("--secret", log_secret, "Filter by secret name"), "SECRET");
    // kUint32 is checked at parse time, so command() can convert this text without further checks.
    log_since_opt = single(log_cmd->add_option("--since", log_since, "Show events from the last N hours"), "SINCE")->check(kUint32);
    log_export_opt = single(log_cmd->add_option("--export", log_export, "Export results to a JSON file"), "EXPORT");

    export_cmd = subcommand(app, "export", "Export secrets to an encrypted file");
    single(export_cmd->add_option("--format", exp.format, "Format: encrypt (.env.cnenc, default), cnx (encrypted bundle)"), "FORMAT")
        ->default_str("encrypt");
    export_output_opt = single(export_cmd->add_option("-o,--output", export_output, "Output file path"), "OUTPUT");
    export_vault_opt = single(export_cmd->add_option("--vault", export_vault, "Override vault name"), "VAULT");

    import_cmd = subcommand(app, "import", "Import secrets from a .env, .env.cnenc, or .cnx file");
    import_cmd->add_option("FILE", import_file, "File to import")->required()->type_name("");
    import_vault_opt = single(import_cmd->add_option("--vault", import_vault, "Override vault name"), "VAULT");

    verify_cmd = subcommand(app, "verify", "Verify a stored secret matches an expected value without revealing it");
    verify_cmd->add_option("NAME", verify.name, "Secret name to verify")->required()->type_name("");
    verify_from_file_opt = single(verify_cmd->add_option("--from-file", verify_from_file, "Compare against file contents instead of interactive input"), "FILE");

    get_cmd = subcommand(app, "get", "Retrieve a secret value (requires explicit --reveal flag)");
    get_cmd->add_option("NAME", get.name, "Secret name")->required()->type_name("");
    flag(get_cmd, "--reveal", get.reveal, "Display the value in the terminal (requires allow_cli_reveal = true in config)");

    config_cmd = subcommand(app, "config", "Validate or migrate corvane.toml project configuration");
    // A bare `corvane config` passes parsing and is answered with the config help page in
    // parse_command_line.
    config_cmd->require_subcommand(0, 1);
    validate_cmd = subcommand(*config_cmd, "validate", "Validate the current corvane.toml for errors");
    migrate_cmd = subcommand(*config_cmd, "migrate", "Migrate legacy allow-list rules to [[process]] format");
    config_help_cmd = help_subcommand(*config_cmd, config_help_words);

    help_cmd = help_subcommand(app, help_words);
  }

  template <typename T>
  static std::optional<T> value_if(CLI::Option* option, const std::string& value) {
    // Distinguishes an option given with any value from one not given at all, whatever the field
    // happens to hold.
    if (option->count() == 0) return std::nullopt;
    return T(value);
  }

  // Moves values out of the fields, so it gives a meaningful result once per parse. The final
  // Config line is reached only for config with validate or migrate, because parse_command_line
  // returns earlier for help, for no subcommand and for a bare config.
  Command command() {
    if (*init_cmd) {
      init.name = value_if<std::string>(init_name_opt, init_name);
      init.vault_dir = value_if<std::filesystem::path>(init_vault_dir_opt, init_vault_dir);
      return std::move(init);
    }
    if (*unlock_cmd) return Unlock{};
    if (*lock_cmd) return Lock{};
    if (*status_cmd) return Status{};
    if (*doctor_cmd) {
      // Without --command, doctor keeps whatever its default holds rather than an empty list.
      if (doctor_command_opt->count() > 0) doctor.command = std::move(doctor_command);
      return std::move(doctor);
    }
    if (*run_cmd) return std::move(run);
    if (*add_cmd) {
      add.name = value_if<std::string>(add_name_opt, add_name);
      add.from_env = value_if<std::filesystem::path>(add_from_env_opt, add_from_env);
      return std::move(add);
    }
    if (*list_cmd) {
      list.vault = value_if<std::string>(list_vault_opt, list_vault);
      return std::move(list);
    }
    if (*log_cmd) {
      Log log;
      // parse_u32 cannot fail here: the text is either the starting "50" or a value that passed
      // kUint32.
      log.tail = *parse_u32(log_tail);
      log.event_type = value_if<std::string>(log_type_opt, log_type);
      log.secret = value_if<std::string>(log_secret_opt, log_secret);
      // `since` stays unset unless --since was given; a given value has already passed kUint32.
      if (log_since_opt->count() > 0) log.since = *parse_u32(log_since);
      log.export_path = value_if<std::filesystem::path>(log_export_opt, log_export);
      return log;
    }
    if (*export_cmd) {
      exp.output = value_if<std::filesystem::path>(export_output_opt, export_output);
      exp.vault = value_if<std::string>(export_vault_opt, export_vault);
      return std::move(exp);
    }
    if (*import_cmd) {
      // FILE is required, so the plain string is always set and needs no optional.
      imp.file = import_file;
      imp.vault = value_if<std::string>(import_vault_opt, import_vault);
      return std::move(imp);
    }
    if (*verify_cmd) {
      verify.from_file = value_if<std::filesystem::path>(verify_from_file_opt, verify_from_file);
      return std::move(verify);
    }
    if (*get_cmd) return std::move(get);
    return Config{*migrate_cmd ? ConfigAction::Migrate : ConfigAction::Validate};
  }

  std::string help_of(const CLI::App* target, const std::string& name) const {
    // Uses the app's own formatter, so help for subcommands matches the style of the top-level
    // page.
    return app.get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal);
  }

  // The deepest subcommand the parser entered, and its name as typed ("corvane config").
  std::pair<const CLI::App*, std::string> innermost() const {
    // Follows the first parsed subcommand at each level, e.g. `corvane config validate` yields the
    // validate app and the name "corvane config validate".
    const CLI::App* current = &app;
    std::string name = kProgramName;
    for (;;) {
      auto subs = current->get_subcommands();
      if (subs.empty()) return {current, name};
      current = subs.front();
      name += " " + current->get_name();
    }
  }

  // `help [COMMAND...]` under `root`, which is called `root_name`.
  ParseExit help_request(const CLI::App* root, std::string root_name, const std::vector<std::string>& words) {
    // Walks the words one level at a time, e.g. ["config", "migrate"] from the root gives the
    // migrate app and "corvane config migrate"; no words gives the root's own help.
    const CLI::App* target = root;
    for (const auto& word : words) {
      const CLI::App* next = nullptr;
      // The filter that accepts everything lists every defined subcommand, not only the parsed
      // ones, so help can name commands that were not run.
      for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == word) next = sub;
      // An unknown word ends with exit code 2 and the usage of the root help was asked under, not
      // of the last matched level.
      if (next == nullptr) return usage_error("unrecognized subcommand '" + word + "'", root, root_name);
      target = next;
      root_name += " " + word;
    }
    return {0, help_of(target, root_name), ""};
  }

  static ParseExit usage_error(const std::string& message, const CLI::App* where, const std::string& name) {
    // Leading and trailing newlines are trimmed so the message, usage and hint are separated by
    // exactly one blank line each.
    std::string usage = CLI::Formatter().make_usage(where, name);
    while (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return {2, "", "error: " + message + "\n\n" + usage + "\n\nFor more information, try --help.\n"};
  }

  ParseExit usage_error(const CLI::ParseError& e) const {
    // Reports the error against the deepest parsed subcommand, so `corvane run --bad` shows the
    // run usage line rather than the top-level one.
    auto [where, name] = innermost();
    return usage_error(e.what(), where, name);
  }
};

// The index of the word naming the top-level subcommand, if any: the first word
// that is not a top-level option (those take no values).
std::optional<std::size_t> subcommand_index(const std::vector<std::string>& words) {
  // E.g. ["-V", "run", "x"] gives 1; a "--" before any such word means there is no subcommand
  // word.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") return std::nullopt;
    if (!starts_with_hyphen(words[i])) return i;
  }
  return std::nullopt;
}

// `run` passes everything from the first word after the program that does not begin
// with a hyphen to the program unchanged. Marking that point with "--" lets the
// parser treat the rest as positional values, whatever they look like.
std::vector<std::string> mark_run_arguments(std::vector<std::string> words, std::size_t run_index) {
  // Trace for ["run", "uvicorn", "app:app", "--port", "8000"]: "uvicorn" becomes the program, then
  // "--" goes in before "app:app", giving ["run", "uvicorn", "--", "app:app", "--port", "8000"],
  // so "--port" reaches the program. Hyphen words before that point stay with run's own parser.
  bool have_program = false;
  for (std::size_t i = run_index + 1; i < words.size(); ++i) {
    // A "--" the user already typed marks the point, so no second one is added.
    if (words[i] == "--") break;
    if (starts_with_hyphen(words[i])) continue;
    if (!have_program) {
      have_program = true;
      continue;
    }
    // Only one marker is ever inserted; everything after it is positional.
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
    break;
  }
  return words;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& input) {
  std::vector<std::string> words = input;
  auto sub = subcommand_index(words);
  // Only a top-level `run` is rewritten; the word "run" in any other position is left as it is.
  if (sub && words[*sub] == "run") words = mark_run_arguments(std::move(words), *sub);

  Parser parser;
  // Only words before the subcommand count: `corvane --help` shows the long description, `corvane
  // run --help` does not.
  std::size_t top_end = sub.value_or(words.size());
  if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(top_end), "--help") !=
      words.begin() + static_cast<std::ptrdiff_t>(top_end))
    parser.app.description(kLongAbout);

  try {
    // CLI11 wants the words in reverse order.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help and version requests end parsing with exit code 0 and their text in the output slot.
    return ParseExit{0, parser.app.help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // Any other CLI11 parse error becomes exit code 2 with a usage message.
    return parser.usage_error(e);
  }

  // Help subcommands are answered here, after a successful parse, because CLI11 treats them as
  // ordinary subcommands.
  if (*parser.help_cmd) return parser.help_request(&parser.app, kProgramName, parser.help_words);
  if (*parser.config_help_cmd)
    return parser.help_request(parser.config_cmd, std::string(kProgramName) + " config", parser.config_help_words);
  // No subcommand at all prints the top-level help, but as an error with exit code 2.
  if (parser.app.get_subcommands().empty()) return ParseExit{2, "", parser.help_of(&parser.app, kProgramName)};
  // A bare `corvane config` likewise gets the config help page with exit code 2.
  if (*parser.config_cmd && !*parser.validate_cmd && !*parser.migrate_cmd)
    return ParseExit{2, "", parser.help_of(parser.config_cmd, std::string(kProgramName) + " config")};
  return Cli{parser.command()};
}

ParseResult parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> words;
  // Starts at 1 to skip the program's own name in argv[0].
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return parse_command_line(words);
}

}  // namespace corvane::cli
