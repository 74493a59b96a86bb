/*
 * Tests capturing a Linux process identity, which pairs a pid with its creation time, executable
 * path and an optional pinned handle, and walking a process's parent chain with executable,
 * working directory and a signed flag per entry. Helper children are forked and either left as
 * zombies through waitid with WNOWAIT or held alive until a pipe closes, so live,
 * exited-but-unreaped and reaped processes can be compared.
 */
#include "core/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/error.h"
#include "support/temp_dir.h"
#include "unit/identity/process_line.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessLine;
using testing::TempDir;

// Used as a pid with no process; it appears in paths as 2147483647.
constexpr std::uint32_t kNoSuchPid = 0x7fffffff;

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// A child that exits at once; the caller decides when to reap it.
pid_t start_exiting_child() {
  pid_t pid = ::fork();
  // _exit ends the child without running the parent's exit handlers or flushing its copied stdio
  // buffers.
  if (pid == 0) ::_exit(0);
  return pid;
}

// A child that exits once the returned descriptor is closed.
pid_t start_child_until_closed(int& release) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  release = fds[1];
  return pid;
}

// Waits until `pid` has exited without reaping it (it stays a zombie).
void wait_exited(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(ProcessIdentity, CapturesALiveChildAndTracksItUntilItIsReaped) {
  ProcessLine line({""}, fs::path("/usr/bin/sleep"));
  ProcessIdentity id = ProcessIdentity::capture(line.leaf());
  EXPECT_EQ(id.pid, line.leaf());
  EXPECT_EQ(id.exe_path, fs::path("/usr/bin/sleep"));
  EXPECT_NE(id.created_at, 0u);
  EXPECT_EQ(process_creation_time(line.leaf()), id.created_at);
  EXPECT_TRUE(id.is_same_process());
  EXPECT_TRUE(id.is_same_process());  // repeatable while the process lives

  // This process started before its child.
  ProcessIdentity self = ProcessIdentity::capture(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self.exe_path, self_exe());
  EXPECT_LE(self.created_at, id.created_at);
}

TEST(ProcessIdentity, ExitedProcessIsNotTheSameProcess) {
  int release = -1;
  pid_t pid = start_child_until_closed(release);
  ASSERT_GT(pid, 0);
  ProcessIdentity id = ProcessIdentity::capture(static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(id.is_same_process());
  ::close(release);
  wait_exited(pid);
  // Only the pinned handle tells an exited but unreaped process from a live one.
  EXPECT_FALSE(id.is_same_process());
  // Without the handle the check passes while the zombie still reports its creation time, and
  // fails once waitpid reaps it.
  ProcessIdentity unpinned = id;
  unpinned.handle.reset();
  EXPECT_TRUE(unpinned.is_same_process());

  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(unpinned.is_same_process());
  EXPECT_FALSE(process_creation_time(static_cast<std::uint32_t>(pid)));
}

TEST(ProcessIdentity, CaptureThroughAnAdoptedHandle) {
  ProcessLine line({""}, fs::path("/usr/bin/sleep"));
  auto handle = platform::ProcessHandle::open(line.leaf());
  ASSERT_TRUE(handle);
  ProcessIdentity id = ProcessIdentity::capture(std::move(*handle));
  EXPECT_EQ(id.exe_path, fs::path("/usr/bin/sleep"));
  EXPECT_TRUE(id.is_same_process());
}

TEST(ProcessIdentity, FailuresNameWhatWasRead) {
  try {
    ProcessIdentity::capture(kNoSuchPid);
    FAIL() << "capture of a missing process succeeded";
  } catch (const Error& e) {
    // The chain runs outermost first: the step, then the file read, then at least one further
    // entry.
    ASSERT_GE(e.chain().size(), 3u);
    EXPECT_EQ(e.chain()[0], "reading process creation time");
    EXPECT_EQ(e.chain()[1], "reading /proc/2147483647/stat");
  }
  EXPECT_FALSE(process_creation_time(kNoSuchPid));
  // A hand-built identity with no handle is still checked against the running system, so a missing
  // pid fails.
  EXPECT_FALSE((ProcessIdentity{kNoSuchPid, "/x", 1, nullptr}.is_same_process()));

  // A zombie still has a creation time but no executable.
  pid_t pid = start_exiting_child();
  wait_exited(pid);
  try {
    ProcessIdentity::capture(static_cast<std::uint32_t>(pid));
    ADD_FAILURE() << "capture of a zombie succeeded";
  } catch (const Error& e) {
    // Capture gets past the creation time, which a zombie keeps, and fails on the executable link.
    EXPECT_EQ(e.message(), "reading process exe path");
    EXPECT_EQ(e.chain()[1], fmt::format("reading /proc/{}/exe", pid));
  }
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessChain, FollowsRealParentsWithTheirExecutablesAndDirectories) {
  TempDir outer, inner;
  ProcessLine line({outer.path(), inner.path()}, fs::path("/usr/bin/sleep"));
  // The walk starts at the leaf and climbs real parents: the sleeping leaf in the inner directory,
  // the intermediate process running this test binary in the outer one, then this process.
  ProcessChain chain = build_process_chain(line.leaf());
  ASSERT_GE(chain.size(), 3u);

  EXPECT_EQ(chain[0].pid, line.leaf());
  EXPECT_EQ(chain[0].exe_path, fs::path("/usr/bin/sleep"));
  EXPECT_EQ(chain[0].working_dir, inner.path());
  EXPECT_TRUE(chain[0].signed_);

  EXPECT_EQ(chain[1].pid, static_cast<std::uint32_t>(line.pids()[0]));
  EXPECT_EQ(chain[1].exe_path, self_exe());
  EXPECT_EQ(chain[1].working_dir, outer.path());

  EXPECT_EQ(chain[2].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(chain[2].working_dir, fs::current_path());
}

TEST(ProcessChain, StopsAtSixEntries) {
  ProcessLine line(std::vector<fs::path>(8), std::nullopt);
  // The line is longer than kMaxProcessChain, so the chain is cut there; entry i is the i-th
  // process up from the leaf, the reverse of pids().
  ProcessChain chain = build_process_chain(line.leaf());
  ASSERT_EQ(chain.size(), kMaxProcessChain);
  for (std::size_t i = 0; i < chain.size(); ++i)
    EXPECT_EQ(chain[i].pid, static_cast<std::uint32_t>(line.pids()[line.pids().size() - 1 - i]));
}

TEST(ProcessChain, UnreadableEntriesAndTheEndOfTheLine) {
  // A zombie has no executable: "<unknown>", unsigned, and the walk goes on.
  pid_t pid = start_exiting_child();
  wait_exited(pid);
  // Built before waitpid reaps the child, so the zombie's parent link can still be followed to
  // this process.
  ProcessChain chain = build_process_chain(static_cast<std::uint32_t>(pid));
  ::waitpid(pid, nullptr, 0);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0].exe_path, fs::path(kUnknownExePath));
  EXPECT_FALSE(chain[0].signed_);
  EXPECT_EQ(chain[1].pid, static_cast<std::uint32_t>(::getpid()));

  // Pid 1's parent is 0, which ends the walk; pid 0 itself yields nothing.
  ProcessChain init = build_process_chain(1);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(build_process_chain(0).empty());

  // A missing pid still gives one entry with the placeholder path, unlike pid 0.
  ProcessChain missing = build_process_chain(kNoSuchPid);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].exe_path, fs::path(kUnknownExePath));
}

TEST(Signature, TrustsOnlyFilesNobodyButTheAdministratorCanChange) {
  TempDir dir;
  // The copy is the same program, yet under the temporary folder it fails the check, as the last
  // unsigned case states.
  fs::copy_file("/usr/bin/sleep", dir / "cursor");
  ProcessLine line({""}, dir / "cursor");
  ProcessChain chain = build_process_chain(line.leaf());
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0].exe_path.filename(), "cursor");
  EXPECT_FALSE(chain[0].signed_);

  EXPECT_TRUE(is_signed_executable("/usr/bin/env"));
  EXPECT_TRUE(is_signed_executable("/bin/sh"));  // through symbolic links to the real file

  struct Case {
    fs::path path;
    const char* why;
  } unsigned_cases[] = {
      {kUnknownExePath, "placeholder"},
      {"", "empty"},
      {"usr/bin/env", "relative"},
      {"/usr/bin/no-such-program", "missing"},
      {"/usr/bin", "a folder"},
      {dir / "cursor", "inside a folder others may write above"},
  };
  for (const auto& c : unsigned_cases) EXPECT_FALSE(is_signed_executable(c.path)) << c.why;
}

}  // namespace
}  // namespace corvane
