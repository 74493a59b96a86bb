// The platform side of launching: a held child, its arguments, environment, exit
// code and the processes it leaves behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/platform/launcher.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

ChildProgram shell(const std::string& script, std::vector<std::string> args = {}) {
  // The trailing "sh" becomes $0, so the extra args become $1 onward and arrive in "$@".
  ChildProgram program{"/bin/sh", {"sh", "-c", script, "sh"}, {}};
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  return program;
}

std::uint32_t run(const ChildProgram& program) {
  // The no-op before_start lets the child go as soon as it is held.
  return run_program(program, [](std::uint32_t) {});
}

// Failing with any errno other than ESRCH, such as EPERM, still means the pid is in use.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(RunProgram, ExitCodesIncludingSignals) {
  struct Case {
    const char* script;
    std::uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      // This process ignores interrupts while a child runs; the child must not inherit that.
      {"kill -INT $$; exit 0", 128 + SIGINT},
  };
  for (const auto& c : cases) EXPECT_EQ(run(shell(c.script)), c.code) << c.script;
}

TEST(RunProgram, EachArgumentArrivesWhole) {
  TempDir dir;
  auto out = dir / "args";
  // An empty string, spaces, quotes and a glob must each arrive as one argument, unsplit and
  // unexpanded.
  std::vector<std::string> args = {"two words", "", "  padded  ", "a\"quote'", "--flag=x y", "*"};
  ASSERT_EQ(run(shell("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out.string(), args)), 0u);
  EXPECT_EQ(read_text(out), "[two words]\n[]\n[  padded  ]\n[a\"quote']\n[--flag=x y]\n[*]\n");
}

TEST(RunProgram, EnvironmentAdditionsReachOnlyTheChild) {
  TempDir dir;
  auto out = dir / "env";
  ::setenv("CORVANE_TEST_KEPT", "kept", 1);
  ::setenv("CORVANE_TEST_REPLACED", "old", 1);
  // KEPT shows inheritance, REPLACED shows that an addition overrides an inherited value, and
  // NEW_ONE shows a value containing '='.
  auto program = shell("printf '%s|%s|%s' \"$CORVANE_TEST_KEPT\" \"$CORVANE_TEST_REPLACED\" \"$NEW_ONE\" > " +
                       out.string());
  program.environment.emplace_back("CORVANE_TEST_REPLACED", Secret(std::string_view("new value")));
  program.environment.emplace_back("NEW_ONE", Secret(std::string_view("x=y")));
  ASSERT_EQ(run(program), 0u);
  EXPECT_EQ(read_text(out), "kept|new value|x=y");
  // The additions are made for the child only, so the test process's environment is unchanged
  // afterwards.
  EXPECT_EQ(::getenv("NEW_ONE"), nullptr);
  EXPECT_STREQ(::getenv("CORVANE_TEST_REPLACED"), "old");
  ::unsetenv("CORVANE_TEST_KEPT");
  ::unsetenv("CORVANE_TEST_REPLACED");
}

TEST(RunProgram, UnusableEnvironmentFailsBeforeAnythingStarts) {
  // An empty name, a name containing '=' and a name containing NUL must each fail before the child
  // is started, so before_start is never called.
  for (const std::string& name : std::vector<std::string>{"", "A=B", std::string("A\0B", 3)}) {
    auto program = shell("exit 0");
    program.environment.emplace_back(name, Secret(std::string_view("v")));
    bool called = false;
    EXPECT_THROW(run_program(program, [&](std::uint32_t) { called = true; }), Error);
    EXPECT_FALSE(called);
  }
  auto program = shell("exit 0");
  // A NUL inside a value is refused too.
  program.environment.emplace_back("GOOD", Secret(std::string_view("a\0b", 3)));
  EXPECT_THROW(run(program), Error);
}

TEST(RunProgram, ChildIsHeldUntilBeforeStartReturns) {
  TempDir dir;
  auto marker = dir / "ran";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::uint32_t seen = 0;
  // before_start receives the pid of a child that is created but held.
  auto code = run_program(shell(": > " + marker.string()), [&](std::uint32_t pid) {
    seen = pid;
    // Still this program's image: nothing of the new program has executed yet.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"), self);
    EXPECT_FALSE(std::filesystem::exists(marker));
  });
  EXPECT_EQ(code, 0u);
  EXPECT_NE(seen, 0u);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(RunProgram, FailingBeforeStartKillsTheHeldChild) {
  TempDir dir;
  auto marker = dir / "ran";
  std::uint32_t child = 0;
  try {
    // An exception thrown from before_start must propagate unchanged from run_program.
    run_program(shell(": > " + marker.string()), [&](std::uint32_t pid) {
      child = pid;
      throw Error("grant refused");
    });
    FAIL() << "expected the error of before_start";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "grant refused");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The held child was killed and reaped, and never ran the script.
  EXPECT_FALSE(process_exists(static_cast<pid_t>(child)));
}

TEST(RunProgram, ExecFailureIsReported) {
  TempDir dir;
  auto not_executable = dir / "data";
  write_text(not_executable, "#!/bin/sh\nexit 0\n");
  ::chmod(not_executable.c_str(), 0600);
  struct Case {
    std::filesystem::path path;
    int err;
  } cases[] = {{not_executable, EACCES}, {dir / "missing", ENOENT}, {dir.path(), EACCES}};
  for (const auto& c : cases) {
    try {
      run(ChildProgram{c.path, {"x"}, {}});
      ADD_FAILURE() << c.path;
    } catch (const Error& e) {
      // The message names only the path. The cause is carried separately as an errno.
      EXPECT_EQ(e.message(), "starting '" + c.path.string() + "'");
      EXPECT_EQ(e.os_error(), c.err) << c.path;
    }
  }
}

TEST(RunProgram, LeftoverDescendantsAreKilled) {
  TempDir dir;
  auto direct = dir / "direct";
  auto nested = dir / "nested";
  // A grandchild left running directly, and a great-grandchild whose parent is still
  // alive (waiting for it) when the child exits.
  auto script = "sleep 1000 & echo $! > " + direct.string() + "; sh -c 'sleep 1000 & echo $! > " +
                nested.string() + "; wait' & while [ ! -s " + nested.string() + " ]; do sleep 0.01; done";
  // Once run returns, both sleeps must be gone, including the one whose parent was still waiting
  // on it.
  ASSERT_EQ(run(shell(script)), 0u);
  for (const auto& file : {direct, nested}) {
    pid_t pid = std::stoi(read_text(file));
    EXPECT_FALSE(process_exists(pid)) << file;
  }
}

TEST(RunProgram, TerminateIsForwardedToTheChild) {
  TempDir dir;
  auto fifo = dir / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::uint32_t code = 0;
  std::thread launcher([&] { code = run(shell("echo up > " + fifo.string() + "; exec sleep 1000")); });
  // Opening the fifo for reading blocks until the child opens it for writing, so the child exists
  // before the signal.
  read_text(fifo);  // returns once the child has written
  ::kill(::getpid(), SIGTERM);
  launcher.join();
  EXPECT_EQ(code, 128u + SIGTERM);
}

}  // namespace
}  // namespace corvane::platform
