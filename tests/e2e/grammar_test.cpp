// The program's edges: help, version, usage errors and the common error report.

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

// With no arguments, help is printed like a usage error: on standard error with status 2. Only two
// phrases are checked, not the whole help text.
TEST(Grammar, NoArgumentsPrintsHelpOnStandardErrorWithStatusTwo) {
  Sandbox sb;
  auto r = sb.run({});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Local-first secret manager for developers"), std::string::npos) << r;
  EXPECT_NE(r.err.find("Initialize a new vault in the current project"), std::string::npos) << r;
}

TEST(Grammar, HelpAndVersionGoToStandardOutputWithStatusZero) {
  Sandbox sb;
  auto version = sb.run({"--version"});
  EXPECT_EQ(version.status, 0) << version;
  EXPECT_EQ(version.out, "corvane 0.3.0\n");
  EXPECT_EQ(version.err, "");

  auto help = sb.run({"--help"});
  EXPECT_EQ(help.status, 0) << help;
  EXPECT_NE(help.out.find("Quick start:"), std::string::npos) << help;

  // "config" without a subcommand prints its own help on standard error and exits with status 2.
  auto config = sb.run({"config"});
  EXPECT_EQ(config.status, 2) << config;
  EXPECT_NE(config.err.find("Validate the current corvane.toml for errors"), std::string::npos) << config;
}

TEST(Grammar, UsageErrorsExitTwoAndTouchNothing) {
  Sandbox sb;
  // The argument parser must reject each of these command lines.
  const std::vector<std::string> cases[] = {
      {"init", "--version"},
      {"run", "node", "--inspect", "app.js"},
      {"log", "--tail", "-1"},
      {"get", "X", "--reveal", "--reveal"},
      {"nonsense"},
  };
  // A snapshot records the path, size and nanosecond mtime of every entry under the root, so any
  // file written or touched between the two snapshots makes them differ.
  auto before = sb.snapshot();
  for (const auto& args : cases) {
    auto r = sb.run(args);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r;
  }
  EXPECT_EQ(sb.snapshot(), before);
}

TEST(Grammar, FailedCommandReportsOneErrorLineWithStatusOne) {
  Sandbox sb;
  // No corvane.toml in the sandbox's project: the command fails with the context
  // phrase over the cause, all on one line.
  auto r = sb.run({"get", "API_KEY"});
  EXPECT_EQ(r.status, 1) << r;
  ASSERT_EQ(r.err.rfind("Error: ", 0), 0u) << r;
  // The first newline must be the last character, which means the whole report is exactly one
  // line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r;
}

}  // namespace
}  // namespace corvane::e2e
