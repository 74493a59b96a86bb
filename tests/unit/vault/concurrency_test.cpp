#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vault/store.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs `body` in a child process; the child exits 0 when it returns, 1 on an Error.
template <typename F>
pid_t spawn(F&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      body();
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Concurrency, TwoProcessesSettingDifferentNamesBothSurvive) {
  TempDir tmp;
  testing::make_cheap_vault(tmp.path(), "v", "pw");
  const UnlockedVault v = unlock_vault(tmp.path(), "v", "pw");
  // Each writer sets many names, so that their read-modify-write cycles overlap.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto writer = [&](const char* prefix) {
    return spawn([&, prefix] {
      char go;
      if (::read(pipe_fds[0], &go, 1) != 1) throw Error("no start signal");
      for (int i = 0; i < 25; ++i) v.set(fmt::format("{}{}", prefix, i), "value");
    });
  };
  pid_t a = writer("A"), b = writer("B");
  ASSERT_EQ(::write(pipe_fds[1], "gg", 2), 2);  // release both at once
  EXPECT_EQ(exit_status(a), 0);
  EXPECT_EQ(exit_status(b), 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(v.names().size(), 50u);
}

TEST(Concurrency, WriterKilledAtAnyMomentLeavesAnOpenableVault) {
  TempDir tmp;
  testing::make_cheap_vault(tmp.path(), "v", "pw");
  const UnlockedVault v = unlock_vault(tmp.path(), "v", "pw");
  std::size_t last_count = 0;
  for (int round = 0; round < 30; ++round) {
    pid_t pid = spawn([&] {
      for (int i = 0;; ++i) v.set(fmt::format("r{}-{}", round, i % 40), std::string(200, 'x'));
    });
    // Kill after a varying amount of work: from before the first write to several writes in.
    ::usleep(static_cast<useconds_t>(random_below(20000)));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(exit_status(pid), 128 + SIGKILL);
    // The vault opens with the password and every earlier write is still there.
    const auto names = unlock_vault(tmp.path(), "v", "pw").names();
    EXPECT_GE(names.size(), last_count);
    last_count = names.size();
  }
  // A lock held by a killed writer was released by the kernel: writing still works.
  v.set("after", "1");
  EXPECT_EQ(v.get("after").view(), "1");
}

}  // namespace
}  // namespace corvane
