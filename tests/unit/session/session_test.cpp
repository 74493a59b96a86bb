// The session slot, its expiry, the reader-writer lock, the stop machinery and the
// session file.

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/session/session.h"
#include "core/session/stop.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Only the vault's name and lifetime matter to these tests.
std::shared_ptr<const UnlockedVault> vault_named(std::string name) {
  return std::make_shared<const UnlockedVault>("/nonexistent", "id", std::move(name), Secret(32));
}

// Runs `task` to completion on a fresh single-threaded context, then every task it
// left behind (watchers) until nothing is pending.
template <typename Task>
void run(asio::io_context& io, Task task) {
  // The completion handler rethrows, so an exception inside the task escapes io.run() and fails
  // the test.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // A context that ran out of work stays stopped; without restart the next run would return at
  // once.
  io.restart();
}

TEST(Session, ExpiryFollowsTheMode) {
  const SystemTime now = std::chrono::system_clock::now();
  struct Case {
    ExpiryMode mode;
    std::uint32_t hours;
    std::optional<SystemTime> expires;
    bool out_of_range;
  } cases[] = {
      {ExpiryMode::Terminal, 8, std::nullopt, false},
      {ExpiryMode::Time, 0, now, false},
      {ExpiryMode::Both, 2, now + 2h, false},
      {ExpiryMode::Time, 4294967295u, std::nullopt, true},  // beyond what a time point holds
  };
  // Terminal mode has no expiry whatever the hours, and Time with 0 hours expires at now itself.
  // 4294967295 hours overflows the time point, so expires is nullopt and the out-of-range flag is
  // set instead.
  for (const auto& c : cases) {
    auto s = Session::create(vault_named("v"), SessionConfig{c.mode, c.hours}, 7, "/p", now);
    EXPECT_EQ(s.expires_at, c.expires) << c.hours;
    EXPECT_EQ(s.expiry_out_of_range, c.out_of_range);
    EXPECT_EQ(s.vault_name, "v");
    EXPECT_EQ(s.session_id.size(), 36u);
  }
  auto s = Session::create(vault_named("v"), SessionConfig{ExpiryMode::Time, 1}, 7, "/p", now);
  // The expiry instant is exclusive: one nanosecond before it the session is active, and at it the
  // session is not.
  EXPECT_TRUE(s.is_active(now + 1h - 1ns));
  EXPECT_FALSE(s.is_active(now + 1h));
  // Ids differ between calls, even with a null vault and a default config.
  EXPECT_NE(s.session_id, Session::create(nullptr, {}, 7, "/p").session_id);
}

TEST(SessionState, ActivateReadEndAndExpiry) {
  asio::io_context io;
  auto state = SessionState::create(io.get_executor());
  // Takes a read lock in a run of its own and reports the held session's id, or <empty> when the
  // slot is empty.
  auto held = [&]() -> std::string {
    std::string id = "<empty>";
    run(io, [&]() -> asio::awaitable<void> {
      auto lock = co_await state->read();
      if (lock.session()) id = lock.session()->session_id;
    });
    return id;
  };
  EXPECT_EQ(held(), "<empty>");

  auto lasting = Session::create(vault_named("v"), {ExpiryMode::Terminal, 0}, 1, "/p");
  auto lasting_id = lasting.session_id;
  run(io, state->activate(std::move(lasting)));
  EXPECT_EQ(held(), lasting_id);
  run(io, state->end());
  EXPECT_EQ(held(), "<empty>");
  run(io, state->end());  // ending an empty slot is harmless

  // Expiring at once: the watcher takes it out.
  run(io, state->activate(Session::create(vault_named("v"), {ExpiryMode::Time, 0}, 1, "/p")));
  EXPECT_EQ(held(), "<empty>");
}

TEST(SessionState, WatcherOfAReplacedSessionLeavesTheNewOneAlone) {
  asio::io_context io;
  auto state = SessionState::create(io.get_executor());
  auto newer = Session::create(vault_named("v"), {ExpiryMode::Terminal, 0}, 1, "/p");
  auto newer_id = newer.session_id;
  std::string held;
  run(io, [&]() -> asio::awaitable<void> {
    // This session's watcher would end it at once. Once newer has replaced it, the expected result
    // is that newer survives that watcher.
    co_await state->activate(Session::create(vault_named("v"), {ExpiryMode::Time, 0}, 1, "/p"));
    co_await state->activate(std::move(newer));
  });
  run(io, [&]() -> asio::awaitable<void> {
    auto lock = co_await state->read();
    held = lock.session() ? lock.session()->session_id : "<empty>";
  });
  EXPECT_EQ(held, newer_id);
}

TEST(SessionState, EndReleasesTheVault) {
  asio::io_context io;
  auto state = SessionState::create(io.get_executor());
  auto vault = vault_named("v");
  // A weak_ptr observes the vault without keeping it alive, so expired() shows whether the session
  // state still holds a reference to it.
  std::weak_ptr<const UnlockedVault> watch = vault;
  run(io, state->activate(Session::create(std::move(vault), {ExpiryMode::Terminal, 0}, 1, "/p")));
  EXPECT_FALSE(watch.expired());
  run(io, state->end());
  EXPECT_TRUE(watch.expired());
}

TEST(AsyncSharedMutex, ReadersShareWritersWaitInArrivalOrder) {
  asio::io_context io;
  AsyncSharedMutex mutex;
  std::vector<std::string> log;
  auto reader = [&](std::string name) -> asio::awaitable<void> {
    co_await mutex.lock_shared();
    log.push_back(name + "+");
    co_await asio::post(io, asio::use_awaitable);  // hold across a suspension
    log.push_back(name + "-");
    mutex.unlock_shared();
  };
  auto writer = [&](std::string name) -> asio::awaitable<void> {
    co_await mutex.lock();
    log.push_back(name + "+");
    co_await asio::post(io, asio::use_awaitable);
    log.push_back(name + "-");
    mutex.unlock();
  };
  // Spawn order sets arrival order: r1 and r2 as readers, then w, then r3 behind w.
  asio::co_spawn(io, reader("r1"), asio::detached);
  asio::co_spawn(io, reader("r2"), asio::detached);
  asio::co_spawn(io, writer("w"), asio::detached);
  asio::co_spawn(io, reader("r3"), asio::detached);
  io.run();
  // r1 and r2 overlap; w waits for both; r3 arrived after w and waits for it.
  EXPECT_EQ(log, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
}

TEST(StopCoordinator, ConcurrentStopRequestsMakeOneStop) {
  asio::io_context io;
  auto lock_signal = std::make_shared<LockSignal>(io.get_executor());
  auto a = std::make_shared<ShutdownSignal>(), b = std::make_shared<ShutdownSignal>();
  int senders_done = 0;
  // Three senders race to request a stop. The coordinator must fire both shutdown signals and let
  // every sender finish.
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await lock_signal->send();
      ++senders_done;
    }, asio::detached);
  asio::co_spawn(io, run_stop_coordinator(*lock_signal, {a, b}), asio::detached);
  io.run();
  EXPECT_TRUE(a->fired());
  EXPECT_TRUE(b->fired());
  EXPECT_EQ(senders_done, 3);  // none left waiting on a full channel

  bool late = true;
  // After the first stop, a new send completes with false instead of waiting.
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await lock_signal->send(); }, asio::detached);
  io.run();
  EXPECT_FALSE(late);  // the stop has begun: the channel is closed
}

TEST(InterruptWatcher, AnInterruptBecomesOneStopRequest) {
  asio::io_context io;
  auto lock_signal = std::make_shared<LockSignal>();
  int announced = 0;
  bool received = false;
  {
    InterruptWatcher watcher(io.get_executor(), lock_signal, [&] { ++announced; });
    ::raise(SIGTERM);  // handled by the watcher, not fatal
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { received = co_await lock_signal->receive(); }, asio::detached);
    // Steps the context one handler at a time until the request arrives, so watcher.stop() runs
    // before the remaining work drains.
    io.run_one();
    while (!received && io.run_one() > 0) {
    }
    watcher.stop();
  }
  // Drains whatever the stopped watcher left pending. The announce callback must still have run
  // exactly once.
  io.restart();
  io.run();
  EXPECT_TRUE(received);
  EXPECT_EQ(announced, 1);
}

TEST(SessionFile, WrittenPrivatelyReplacedAndRemovedQuietly) {
  testing::TempDir dir;
  auto path = dir / "Corvane" / "session.json";
  write_session_file(path, "6f1c2a9e-8d4b-4c17-b0e2-5a9d3e7f1b24", "old");
  // The second write replaces the first, and quotes inside the vault name come out escaped in the
  // JSON.
  write_session_file(path, "6f1c2a9e-8d4b-4c17-b0e2-5a9d3e7f1b24", "my-\"app\"");
  EXPECT_EQ(testing::read_text(path), fmt::format(R"({{"pid":{},"session_id":"6f1c2a9e-8d4b-4c17-b0e2-5a9d3e7f1b24","vault_name":"my-\"app\""}})",
                                                  ::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remove_session_file(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_session_file(path);  // already gone: ignored

  // A regular file where a folder is expected makes the write fail, with a message naming the
  // target path.
  testing::write_text(dir / "blocker", "");
  try {
    write_session_file(dir / "blocker" / "session.json", "id", "v");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "writing session file to " + (dir / "blocker" / "session.json").string());
  }
}

TEST(SessionFile, PathNeedsADataFolder) {
  // With APPDATA, XDG_DATA_HOME and HOME all unset there is no data folder and the call throws.
  // Setting APPDATA alone then decides the path.
  testing::ScopedEnv a("APPDATA", std::nullopt), x("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_THROW(session_file_path(), Error);
  testing::ScopedEnv set("APPDATA", "/x");
  EXPECT_EQ(session_file_path(), "/x/Corvane/session.json");
}

}  // namespace
}  // namespace corvane
