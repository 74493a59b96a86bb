/*
 * Unit tests for the command-line helpers: error-line formatting, log-level parsing, yes/no
 * confirmation, project-load failures, password prompting without a terminal, and the runtime's
 * bridge for blocking work. Each test calls one helper directly. The confirm test swaps std::cin's
 * buffer for each case and restores it afterwards. The prompt test forks, so the child can leave
 * its terminal without affecting the test runner.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "cli/logging.h"
#include "cli/project.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cli/runtime.h"
#include "core/base/error.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

// The added context comes first, then the original message, then the OS text for ENOENT, all
// joined by ": "; an error with no chain prints only its message.
TEST(Report, JoinsMessageAndCausesOutermostFirst) {
  Error e = Error::os("opening x", ENOENT);
  e.add_context("no corvane.toml found \xe2\x80\x94 run `corvane init` first");
  EXPECT_EQ(error_line(e),
            "Error: no corvane.toml found \xe2\x80\x94 run `corvane init` first: opening x: No such file or directory");
  EXPECT_EQ(error_line(Error("plain")), "Error: plain");
}

TEST(Logging, LevelNamesAndFallback) {
  using spdlog::level::level_enum;
  // Matching ignores case (DEBUG gives debug) and "error" maps to spdlog's err; empty, unknown or
  // comma-separated text yields nullopt rather than a fallback level.
  const std::pair<const char*, std::optional<level_enum>> cases[] = {
      {"trace", level_enum::trace}, {"DEBUG", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
      {"", std::nullopt},           {"loud", std::nullopt},       {"info,debug", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_log_level(text), level) << text;
}

TEST(Confirm, OnlyYMeansYes) {
  // Surrounding whitespace and a missing newline are tolerated, but only a lone y or Y is yes;
  // yes, yy, y y and empty input all count as no.
  const std::pair<const char*, bool> cases[] = {
      {"y\n", true},  {"Y\n", true},   {"  y \t\n", true}, {"y", true},   {"yes\n", false},
      {"n\n", false}, {"\n", false},   {"", false},        {"yy\n", false}, {"y y\n", false},
  };
  // Kept so the real stdin buffer is put back after the loop; otherwise cin would point at the
  // buffer of a destroyed istringstream.
  auto* saved = std::cin.rdbuf();
  for (const auto& [input, expected] : cases) {
    std::istringstream in(input);
    std::cin.rdbuf(in.rdbuf());
    // Clears the eof or fail bits left by the previous case; without this the next read would fail
    // at once.
    std::cin.clear();
    EXPECT_EQ(confirm("Sure? [y/N]: "), expected) << "input: '" << input << "'";
  }
  std::cin.rdbuf(saved);
  std::cin.clear();
}

TEST(Project, LoadFailuresCarryTheInitHint) {
  testing::TempDir dir;
  const char* hint = "no corvane.toml found \xe2\x80\x94 run `corvane init` first";
  try {
    load_project_config(dir.path());
    FAIL() << "loaded a missing project file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), hint);
    // The chain holds at least the hint plus the underlying cause.
    EXPECT_GE(e.chain().size(), 2u);
  }
  // A syntactically broken file must surface under the same hint as a missing one.
  testing::write_text(dir / "corvane.toml", "[project\nname = 1");
  try {
    load_project_config(dir.path());
    FAIL() << "loaded a broken project file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), hint);
  }
}

TEST(Prompt, WithoutATerminalTheVaultPasswordIsNotRead) {
  // The test process may well have a terminal; a child in a new session has none.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session has no controlling terminal, so the prompt has nothing to read and must throw.
    setsid();
    // 0 means the expected error, 4 a different error, and 3 that the prompt returned without
    // throwing; the parent requires 0.
    int code = 3;
    try {
      prompt_vault_password();
    } catch (const Error& e) {
      code = e.message() == "reading vault password" ? 0 : 4;
    }
    // _exit skips the atexit handlers and static destructors the child inherited from the test
    // process.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndCarriesResultsAndErrors) {
  Runtime runtime(2);
  int status = runtime.run([]() -> asio::awaitable<int> {
    auto caller = std::this_thread::get_id();
    // A thread id that differs from the caller's shows the callable ran on another thread.
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    Secret secret = co_await run_blocking([] { return Secret(std::string_view("s3cr3t")); });
    EXPECT_EQ(secret.view(), "s3cr3t");
    // Callables that return void can be awaited too.
    co_await run_blocking([] {});
    try {
      // The exception thrown on the worker is rethrown at the co_await inside the coroutine.
      co_await run_blocking([]() -> int { throw Error("vault is busy"); });
      ADD_FAILURE() << "the error was lost";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "vault is busy");
    }
    co_return 7;
  });
  EXPECT_EQ(status, 7);
}

}  // namespace
}  // namespace corvane::cli
