#pragma once
// Runs the built corvane binary in a private sandbox: its own HOME, APPDATA,
// XDG_DATA_HOME, XDG_RUNTIME_DIR and ProgramData, a project folder as working
// directory, optionally a pseudo-terminal as controlling terminal (so hidden
// prompts on /dev/tty work) with scripted answers. Standard output, standard error
// and what appeared on the terminal are collected separately. Every wait is bounded:
// a timeout kills the program and fails the test.
//
//   Sandbox sb;
//   auto r = sb.run({"init"}, {.tty = true, .answers = {{"Vault password: ", "hunter22"},
//                                                       {"Confirm password: ", "hunter22"}}});
//   EXPECT_EQ(r.status, 0) << r;

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When `prompt` has appeared on the terminal or on standard error (after the text
// that satisfied the previous answer), `line` and a newline are typed on the terminal.
struct Answer {
  std::string prompt;
  std::string line;
};

struct RunOptions {
  bool tty = false;                 // a pseudo-terminal as controlling terminal and standard input
  std::vector<Answer> answers;      // in order; needs tty
  std::optional<std::string> input; // standard input contents (replaces the terminal as stdin)
  bool stdout_to_tty = false;       // standard output on the terminal too (collected in Result::tty)
  std::map<std::string, std::optional<std::string>> env;  // extra variables; nullopt removes one
  fs::path cwd;                     // working directory, relative to the project; default the project
  std::chrono::milliseconds timeout = 60s;
};

struct Result {
  int status = -1;           // exit status; 128+N when killed by signal N; -1 on timeout
  std::string out;           // standard output
  std::string err;           // standard error
  std::string tty;           // what was written to the terminal (with "\r\n" line ends)
  std::size_t answered = 0;  // how many answers were typed
};
// For failure messages: EXPECT_EQ(r.status, 0) << r;
std::ostream& operator<<(std::ostream& os, const Result& r);

class Process;

// A program started in the background (a broker). Killed and reaped on destruction
// if it is still running.
class Background {
 public:
  explicit Background(std::unique_ptr<Process> process);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const;
  // Waits until `text` has appeared on standard output / standard error / the terminal.
  ::testing::AssertionResult wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = 30s);
  ::testing::AssertionResult wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = 30s);
  ::testing::AssertionResult wait_for_tty(std::string_view text, std::chrono::milliseconds timeout = 30s);
  // Types `line` and a newline on the terminal.
  void type(std::string_view line);
  // Types `bytes` as they are (e.g. "\x04" for end of input).
  void send(std::string_view bytes);
  // Whether the terminal echoes input right now (also after the program ended).
  bool terminal_echo() const;
  void signal(int sig);
  bool running();
  // Waits for the program to end; on timeout kills it and fails the test.
  Result wait(std::chrono::milliseconds timeout = 30s);
  // Sends `sig`, then waits as above.
  Result stop(int sig = SIGINT, std::chrono::milliseconds timeout = 30s);
  // What was collected so far.
  const Result& output() const;

 private:
  std::unique_ptr<Process> process_;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path project() const { return root() / "project"; }  // working directory of commands
  fs::path home() const { return root() / "home"; }
  fs::path appdata() const { return root() / "appdata"; }
  fs::path data_dir() const { return appdata() / "Corvane"; }  // vaults, session file, audit log
  fs::path runtime_dir() const { return root() / "run"; }      // XDG_RUNTIME_DIR
  fs::path program_data() const { return root() / "programdata"; }

  // The environment every command gets (before RunOptions::env).
  std::map<std::string, std::string> environment() const;

  Result run(const std::vector<std::string>& args, const RunOptions& options = {});
  std::unique_ptr<Background> start(const std::vector<std::string>& args, const RunOptions& options = {});

  // Writes `text` to a file under the project (folders created as needed).
  fs::path write(const fs::path& relative, std::string_view text) const;
  // Every entry below root() with its size and modification time, for checking
  // that a command left the disk alone.
  std::set<std::string> snapshot() const;

 private:
  std::unique_ptr<Process> launch(const std::vector<std::string>& args, const RunOptions& options) const;

  corvane::testing::TempDir dir_;
};

}  // namespace corvane::e2e
