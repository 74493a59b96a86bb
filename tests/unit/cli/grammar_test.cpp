/*
 * Table-driven tests for the command-line parser. Each case passes a word list to
 * parse_command_line and checks either the parsed Command variant and its fields or the ParseExit
 * with its status and output text. Covered are how run separates its own options from the
 * program's words, how doctor's --command collects words, defaults and values of each subcommand,
 * usage errors with status 2, and the help and version pages. Both helpers turn the wrong kind of
 * result into a non-fatal failure, so one bad case does not hide the others.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using Words = std::vector<std::string>;

Command parse_ok(const Words& words) {
  auto result = parse_command_line(words);
  // A ParseExit where a command was expected is reported with its status and stderr text. An empty
  // Unlock is returned so the test can go on.
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "expected a command, got status " << exit->status << ": " << exit->err;
    return Unlock{};
  }
  return std::get<Cli>(result).command;
}

ParseExit parse_exit(const Words& words) {
  auto result = parse_command_line(words);
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "expected the parser to end the process";
  return {};
}

// One run case: the full words, the program and arguments the parser must produce, and whether
// --inject-env was taken as run's own flag.
struct RunCase {
  Words words;
  std::string program;
  Words args;
  bool inject_env;
};

TEST(GrammarRun, WordsAfterTheFirstArgumentBelongToTheProgram) {
  // Up to the first program argument, a word starting with - is read as run's own option; unknown
  // ones are usage errors, as in GrammarErrors, and a -- there is consumed. From the first program
  // argument on, every word, including -- and --inject-env, is passed to the program.
  const RunCase cases[] = {
      {{"run", "npm", "run", "dev", "--port", "3000"}, "npm", {"run", "dev", "--port", "3000"}, false},
      {{"run", "--inject-env", "node", "server.js"}, "node", {"server.js"}, true},
      {{"run", "node", "server.js", "--inject-env"}, "node", {"server.js", "--inject-env"}, false},
      {{"run", "node", "--inject-env", "app.js"}, "node", {"app.js"}, true},
      {{"run", "node"}, "node", {}, false},
      {{"run", "--", "node", "--inspect", "app.js"}, "node", {"--inspect", "app.js"}, false},
      {{"run", "node", "--", "--inspect"}, "node", {"--inspect"}, false},
      {{"run", "make", "x", "--", "-h", "--version"}, "make", {"x", "--", "-h", "--version"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto command = parse_ok(c.words);
    ASSERT_TRUE(std::holds_alternative<cli::Run>(command));
    const auto& run = std::get<cli::Run>(command);
    EXPECT_EQ(run.program, c.program);
    EXPECT_EQ(run.args, c.args);
    EXPECT_EQ(run.inject_env, c.inject_env);
  }
}

TEST(GrammarDoctor, CommandTakesWordsUpToTheNextOptionAndAccumulates) {
  // --command takes the following words up to the next option, including words that name
  // subcommands such as init and list. A repeated --command appends to the same list.
  const std::pair<Words, std::optional<Words>> cases[] = {
      {{"doctor"}, std::nullopt},
      {{"doctor", "--command", "npm", "run", "dev"}, Words{"npm", "run", "dev"}},
      {{"doctor", "--command", "a", "--command", "b"}, Words{"a", "b"}},
      {{"doctor", "--command", "init", "list"}, Words{"init", "list"}},
  };
  for (const auto& [words, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto command = parse_ok(words);
    ASSERT_TRUE(std::holds_alternative<Doctor>(command));
    EXPECT_EQ(std::get<Doctor>(command).command, expected);
  }
}

TEST(GrammarValues, DefaultsAndValuesArriveInTheirFields) {
  auto log = std::get<Log>(parse_ok({"log"}));
  // With no flags, tail defaults to 50 and every optional filter stays empty.
  EXPECT_EQ(log.tail, 50u);
  EXPECT_FALSE(log.since || log.event_type || log.secret || log.export_path);

  // A tail of 0 is accepted, and 4294967295, the largest 32-bit unsigned value, fits since.
  // 4294967296 for --tail is a usage error in GrammarErrors.
  log = std::get<Log>(parse_ok({"log", "--tail", "0", "--since", "4294967295", "--type", "denied",
                                "--secret", "A", "--export", "out.json"}));
  EXPECT_EQ(log.tail, 0u);
  EXPECT_EQ(log.since, 4294967295u);
  EXPECT_EQ(log.event_type, "denied");
  EXPECT_EQ(log.secret, "A");
  EXPECT_EQ(log.export_path, std::filesystem::path("out.json"));

  auto exp = std::get<Export>(parse_ok({"export"}));
  // format defaults to encrypt and is not checked against a list, so any word given is stored.
  EXPECT_EQ(exp.format, "encrypt");
  EXPECT_FALSE(exp.output || exp.vault);
  // -o and --output are one option, so giving both is a usage error in GrammarErrors.
  for (const char* output : {"-o", "--output"}) {
    exp = std::get<Export>(parse_ok({"export", output, "x.cnx", "--format", "anything"}));
    EXPECT_EQ(exp.output, std::filesystem::path("x.cnx"));
    EXPECT_EQ(exp.format, "anything");
  }

  auto add = std::get<Add>(parse_ok({"add"}));
  EXPECT_FALSE(add.name || add.from_env || add.generate);
  add = std::get<Add>(parse_ok({"add", " KEY ", "--generate", "--from-env", ".env"}));
  EXPECT_EQ(add.name, " KEY ");  // values are used exactly as typed
  EXPECT_TRUE(add.generate);
  EXPECT_EQ(add.from_env, std::filesystem::path(".env"));

  auto init = std::get<Init>(parse_ok({"init", "--name", "demo", "--vault-dir", "../p"}));
  EXPECT_EQ(init.name, "demo");
  EXPECT_EQ(init.vault_dir, std::filesystem::path("../p"));
  EXPECT_FALSE(std::get<Init>(parse_ok({"init"})).name);

  auto get = std::get<Get>(parse_ok({"get", "API", "--reveal"}));
  EXPECT_EQ(get.name, "API");
  EXPECT_TRUE(get.reveal);
  auto verify = std::get<Verify>(parse_ok({"verify", "API", "--from-file", "v.txt"}));
  EXPECT_EQ(verify.from_file, std::filesystem::path("v.txt"));
  auto imp = std::get<Import>(parse_ok({"import", "a.env", "--vault", "v"}));
  EXPECT_EQ(imp.file, std::filesystem::path("a.env"));
  EXPECT_EQ(imp.vault, "v");
  EXPECT_EQ(std::get<List>(parse_ok({"list", "--vault", "v"})).vault, "v");
  // The config action word maps to its ConfigAction value, and other words such as frob are usage
  // errors.
  EXPECT_EQ(std::get<Config>(parse_ok({"config", "migrate"})).action, ConfigAction::Migrate);
  EXPECT_EQ(std::get<Config>(parse_ok({"config", "validate"})).action, ConfigAction::Validate);
  EXPECT_TRUE(std::holds_alternative<Unlock>(parse_ok({"unlock"})));
  EXPECT_TRUE(std::holds_alternative<Lock>(parse_ok({"lock"})));
  EXPECT_TRUE(std::holds_alternative<Status>(parse_ok({"status"})));
}

TEST(GrammarErrors, CommandLinesThatDoNotFitAreUsageErrors) {
  // Each case must end with status 2, nothing on stdout and usage text on stderr. The cases
  // include unknown words, missing values, options given twice (even plain flags), --version after
  // a subcommand, and numbers that are negative, signed with +, empty, fractional or above 32
  // bits.
  const Words cases[] = {
      {"frobnicate"},
      {"init", "--version"},
      {"init", "extra"},
      {"init", "--name"},
      {"init", "unlock"},
      {"run"},
      {"run", "--inject-env"},
      {"run", "node", "--inspect", "app.js"},
      {"run", "sh", "-c", "echo hi"},
      {"run", "--inject-env", "--inject-env", "node"},
      {"list", "--vault", "a", "--vault", "b"},
      {"get", "X", "--reveal", "--reveal"},
      {"add", "--generate", "--generate"},
      {"export", "-o", "a", "--output", "b"},
      {"get"},
      {"verify"},
      {"import"},
      {"log", "--tail", "-1"},
      {"log", "--tail", "4294967296"},
      {"log", "--tail", "+5"},
      {"log", "--tail", ""},
      {"log", "--tail", "1", "--tail", "2"},
      {"log", "--since", "abc"},
      {"log", "--since", "1.5"},
      {"doctor", "--command"},
      {"config", "frob"},
      {"help", "frob"},
      {"--frob"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto exit = parse_exit(words);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("Usage"), std::string::npos) << exit.err;
  }
}

TEST(GrammarHelp, HelpAndVersionGoToStandardOutput) {
  // --version and -V print the same version line on stdout with status 0.
  auto version = parse_exit({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvane 0.3.0\n");
  EXPECT_EQ(parse_exit({"-V"}).out, "corvane 0.3.0\n");

  auto long_help = parse_exit({"--help"});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_NE(long_help.out.find("verified, allow-listed processes \xe2\x80\x94 never to AI agents."), std::string::npos);
  EXPECT_NE(long_help.out.find("  corvane run uvicorn app.main:app"), std::string::npos);
  // -h gives the short help, which must not contain the Quick start: section.
  auto short_help = parse_exit({"-h"});
  EXPECT_NE(short_help.out.find("Local-first secret manager for developers"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Quick start:"), std::string::npos);
  // Subcommands are listed in their fixed order.
  EXPECT_LT(short_help.out.find("\n  unlock "), short_help.out.find("\n  doctor "));
  EXPECT_LT(short_help.out.find("\n  verify "), short_help.out.find("\n  config "));

  // Help is reached through -h, --help, help SUBCOMMAND and nested config help. In run node -h,
  // the -h comes before any program argument, so it is still run's own help request.
  const std::pair<Words, std::string> pages[] = {
      {{"run", "--help"}, "Arguments passed to the program"},
      {{"run", "node", "-h"}, "PROGRAM"},
      {{"log", "-h"}, "Show last N events (default: 50)"},
      {{"export", "--help"}, "OUTPUT"},
      {{"help", "get"}, "Display the value in the terminal (requires allow_cli_reveal = true in config)"},
      {{"help"}, "Initialize a new vault in the current project"},
      {{"config", "help", "migrate"}, "Migrate legacy allow-list rules to [[process]] format"},
      {{"config", "-h"}, "Validate the current corvane.toml for errors"},
  };
  for (const auto& [words, text] : pages) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto exit = parse_exit(words);
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find(text), std::string::npos) << exit.out;
    EXPECT_TRUE(exit.err.empty());
  }
}

TEST(GrammarHelp, MissingSubcommandShowsHelpOnStandardErrorWithStatusTwo) {
  // Without a subcommand, the help goes to stderr with status 2, like a usage error. config
  // without an action behaves the same way.
  auto none = parse_exit({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Initialize a new vault in the current project"), std::string::npos);

  auto config = parse_exit({"config"});
  EXPECT_EQ(config.status, 2);
  EXPECT_NE(config.err.find("Migrate legacy allow-list rules"), std::string::npos);
}

}  // namespace
}  // namespace corvane::cli
