// Launching the program of `corvane run`: how a program text becomes an executable,
// the signature requirement, and the launch grant's life.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/launcher.h"
#include "core/base/error.h"
#include "core/identity/identity.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_text;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// When this variable is set, the test binary acts as the probe program instead of running tests.
constexpr const char* kProbeVariable = "CORVANE_TEST_GRANT_PROBE";

// Started as the probe of GrantExistsBeforeTheProgramRuns, this binary asks for its
// grant before anything else runs (during static initialisation, before main), and
// exits 0 when the answer was yes.
const bool probe_ran = [] {
  // This runs during static initialisation of every start of this binary. In a normal test run the
  // variable is unset, it yields false, and gtest proceeds.
  if (std::getenv(kProbeVariable) == nullptr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", std::getenv(kRuntimeSocketVariable));
  char answer = 0;
  // A failed connect or a missing byte both count as no grant.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::read(fd, &answer, 1) == 1;
  ::_exit(ok && answer == 'y' ? 0 : 1);
}();

// Changes the working directory of the whole process for the object's lifetime and restores it on
// destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The default 0755 makes the script executable; 0644 is passed to make a file that PATH search
// must skip.
void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms(0755)) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, perms);
}

// Returns the Error text, or "(no error)". Exceptions of other types propagate and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ResolveProgram, SearchesOnlyAbsolutePathDirectories) {
  TempDir root;
  fs::path first = root / "first", second = root / "second", project = root / "project", real = root / "real";
  for (const auto& d : {first, second, project, real}) fs::create_directory(d);
  write_script(first / "tool", "", fs::perms(0644));  // not executable: skipped
  write_script(second / "tool", "");
  fs::create_directory(first / "dir");  // a directory is never the program
  write_script(second / "dir", "");
  write_script(real / "target", "");
  fs::create_symlink(real / "target", first / "linked");
  write_script(project / "local", "");

  ScopedCwd cwd(project);
  // PATH holds an empty entry, ".", a relative "project" and then two absolute directories. The
  // expectations show that only the absolute ones are searched, in order. Non-executable files and
  // directories are skipped, and symlinks resolve to their canonical target.
  ScopedEnv path("PATH", "::.:project:" + first.string() + ":" + second.string());
  struct Case {
    std::string program;
    std::string expected;  // a path, or the error text
  } cases[] = {
      {"tool", (second / "tool").string()},
      {"dir", (second / "dir").string()},
      {"linked", (real / "target").string()},
      // A file in the current directory is not found by its bare name, even with
      // empty, "." or relative entries in PATH...
      {"local", "could not find 'local' in PATH"},
      // ...only when named as a path.
      {"./local", (project / "local").string()},
      {"../project/local", (project / "local").string()},
      {(project / "local").string(), (project / "local").string()},
      {"./missing", "canonicalizing './missing': No such file or directory"},
      {"absent", "could not find 'absent' in PATH"},
  };
  for (const auto& c : cases) {
    // On success the EXPECT inside the lambda checks the path. On an Error, the message is
    // compared instead, so `expected` holds whichever result applies.
    std::string got = error_of([&] { EXPECT_EQ(resolve_program(c.program).string(), c.expected) << c.program; });
    if (got != "(no error)") {
      EXPECT_EQ(got, c.expected) << c.program;
    }
  }

  // With PATH unset there is no fallback search list, so even sh is not found.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(error_of([] { resolve_program("sh"); }), "could not find 'sh' in PATH");
}

TEST(Launch, ProgramGetsItsArgumentsAndTheRuntimeSocket) {
  TempDir dir;
  auto out = dir / "out";
  // Each argument, the runtime socket variable and the injected secret are written '|'-separated.
  // The script exits 7 to show the exit code comes back unchanged.
  write_script(dir / "show", "printf '%s|' \"$@\" \"$CORVANE_RUNTIME_SOCKET\" \"$INJECTED\" > " + out.string() +
                                 "; exit 7");
  ScopedCwd cwd(dir.path());
  LaunchRequest request;
  request.program = "./show";
  request.args = {"app.main:app", "two words", "--reload"};
  // This path must reach the program as CORVANE_RUNTIME_SOCKET, the second-to-last field read
  // back.
  request.runtime_socket = "/run/user/1/corvane/corvane-runtime.sock";
  request.environment.emplace_back("INJECTED", Secret(std::string_view("v a l")));
  GrantTable table;
  EXPECT_EQ(launch_blocking(request, table), 7u);
  EXPECT_EQ(read_text(out), "app.main:app|two words|--reload|/run/user/1/corvane/corvane-runtime.sock|v a l|");
}

TEST(Launch, UnsignedProgramIsRefusedBeforeAnythingStarts) {
  TempDir dir;
  auto marker = dir / "ran";
  write_script(dir / "prog", ": > " + marker.string());
  LaunchRequest request;
  request.program = (dir / "prog").string();
  request.require_signed = true;
  GrantTable table;
  // The script fails the signature check. The error names its canonical path, and the missing
  // marker shows nothing of it executed.
  EXPECT_EQ(error_of([&] { launch_blocking(request, table); }),
            "signature_invalid: " + fs::canonical(dir / "prog").string());
  EXPECT_FALSE(fs::exists(marker));

  request.require_signed = false;
  // The same request with the check off runs the script, which proves the refusal came from the
  // signature requirement alone.
  EXPECT_EQ(launch_blocking(request, table), 0u);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(Launch, SignedProgramRuns) {
  // Skipped where /bin/sh itself fails is_signed_executable, since the test needs a program that
  // passes.
  if (!is_signed_executable(fs::canonical("/bin/sh"))) GTEST_SKIP() << "/bin/sh is not root-owned here";
  LaunchRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "exit 4"};
  request.require_signed = true;
  GrantTable table;
  EXPECT_EQ(launch_blocking(request, table), 4u);
}

// Answers each connection with whether the peer holds a grant for API_KEY in `table`.
class GrantOracle {
 public:
  // Binds and listens on `path`. Failures are recorded as test failures, not thrown.
  GrantOracle(const fs::path& path, GrantTable& table) : table_(table) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~GrantOracle() { ::close(fd_); }
  // Makes a pending answer_one return when no program will connect.
  void interrupt() { ::shutdown(fd_, SHUT_RDWR); }

  // Serves one connection; returns the peer's process instance.
  std::pair<std::uint32_t, std::uint64_t> answer_one() {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return {0, 0};
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    auto pid = static_cast<std::uint32_t>(cred.pid);
    // If the process has already gone, the creation time is 0.
    std::uint64_t created = process_creation_time(pid).value_or(0);
    auto grant = table_.lookup(pid, created);
    char answer = grant && grant->allows("API_KEY") ? 'y' : 'n';
    EXPECT_EQ(::write(client, &answer, 1), 1);
    ::close(client);
    return {pid, created};
  }

 private:
  GrantTable& table_;
  int fd_ = -1;
};

TEST(Launch, GrantExistsBeforeTheProgramRunsAndIsGoneAfter) {
  TempDir dir;
  auto socket = dir / "s";
  GrantTable table;
  GrantOracle oracle(socket, table);
  LaunchRequest request;
  // The program launched is this test binary itself. The probe variable sends it down the
  // static-initialisation probe path.
  request.program = fs::read_symlink("/proc/self/exe").string();
  request.allowed_secrets = {"API_KEY"};
  request.runtime_socket = socket;
  request.environment.emplace_back(kProbeVariable, Secret(std::string_view("1")));

  // Forty rounds give a grant registered too late, after the program starts, many chances to show
  // up as a failed round.
  for (int i = 0; i < 40; ++i) {
    std::pair<std::uint32_t, std::uint64_t> child;
    std::thread server([&] { child = oracle.answer_one(); });
    std::uint32_t code = launch_blocking(request, table);
    // A probe that failed may never have connected. Without the interrupt, the server thread would
    // block in accept and join would hang.
    if (code != 0) oracle.interrupt();
    server.join();
    ASSERT_EQ(code, 0u) << "the program did not find its grant, round " << i;
    // Once launch_blocking returns, the same process instance must no longer hold any grant.
    EXPECT_FALSE(table.lookup(child.first, child.second)) << "grant outlived the launch";
  }
}

}  // namespace
}  // namespace corvane::cli
