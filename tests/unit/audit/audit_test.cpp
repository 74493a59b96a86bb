/*
 * Unit tests for the audit store. Each test opens an AuditLog on a file under a TempDir, drives
 * its coroutines through run(), and checks the results both through the store's own reads and
 * through raw SQLite queries that bypass it. Covered are folder and file modes, schema, field
 * round-trips and NULLs, event type names, the cap on rows read, refusal of foreign files,
 * data-folder lookup from the environment, and failures on direct and background writes. The last
 * test checks that no row is lost when several processes and threads write at once. It re-executes
 * this binary filtered to a helper test, which skips itself unless two environment variables are
 * set.
 */
#include "core/audit/audit.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::TempDir;

// Runs one coroutine to completion on a private event loop.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // With use_future, co_spawn returns a std::future. io.run() returns once its only work, this
  // coroutine, is done, and fut.get() then yields the value or rethrows the coroutine's exception.
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

AuditLog open_log(const std::filesystem::path& path) { return run(AuditLog::open(path)); }

// Raw SQL against the file, independent of the store.
std::vector<std::string> query_column(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  std::vector<std::string> out;
  sqlite3_exec(
      db, sql,
      [](void* p, int, char** values, char**) {
        // Only the first column of each row is kept. A SQL NULL arrives as a null pointer and is
        // stored as the text NULL, so tests compare plain strings.
        static_cast<std::vector<std::string>*>(p)->push_back(values[0] ? values[0] : "NULL");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

void exec_sql(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  char* err = nullptr;
  // On failure, ASSERT_EQ returns from this void helper rather than from the calling test, and
  // SQLite's error text is appended to the message.
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits, so
  // results compare directly with octal values such as 0700.
  return st.st_mode & 07777;
}

TEST(AuditStore, OpenCreatesPrivateFolderFileAndSchemaAndIsIdempotent) {
  TempDir tmp;
  // Both folders a and b are missing, so open must create the parents, each with mode 0700, while
  // the database file itself gets 0600.
  auto path = tmp.path() / "a" / "b" / "audit.db";
  open_log(path);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // sqlite_master rowid order is creation order, so the expected list also fixes the order in
  // which the table and its four indexes are made. Internal sqlite_ objects are excluded.
  const char* schema = "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid";
  std::vector<std::string> expected = {"table audit_events", "index idx_timestamp", "index idx_event_type",
                                       "index idx_secret_name", "index idx_process_path"};
  EXPECT_EQ(query_column(path, schema), expected);
  auto columns = query_column(path, "SELECT name || ':' || type || ':' || \"notnull\" FROM pragma_table_info('audit_events')");
  std::vector<std::string> expected_columns = {
      "id:INTEGER:0",          "timestamp:TEXT:1",   "event_type:TEXT:1", "secret_name:TEXT:0",
      "process_path:TEXT:0",   "process_pid:INTEGER:0", "parent_path:TEXT:0", "working_dir:TEXT:0",
      "vault_name:TEXT:0",     "reason:TEXT:0",      "signature_valid:INTEGER:0", "session_id:TEXT:0"};
  EXPECT_EQ(columns, expected_columns);

  // A row inserted behind the store's back must survive a second open, so open may neither
  // recreate the table nor drop data, and the schema must stay unchanged.
  exec_sql(path, "INSERT INTO audit_events (timestamp, event_type) VALUES ('t', 'allowed')");
  open_log(path);
  EXPECT_EQ(query_column(path, schema), expected);
  EXPECT_EQ(query_column(path, "SELECT count(*) FROM audit_events"), std::vector<std::string>{"1"});
}

TEST(AuditStore, RoundTripsEveryFieldAndStoresNullsForAbsentOnes) {
  TempDir tmp;
  auto log = open_log(tmp / "audit.db");
  AuditEvent full{.event_type = AuditEventType::Allowed,
                  .secret_name = "DB_URL",
                  .process_path = "/usr/bin/node",
                  .process_pid = 4294967295u,
                  .parent_path = "/bin/bash",
                  .working_dir = "/home/me/app",
                  .vault_name = "app",
                  .reason = "cli_reveal",
                  .signature_valid = false,
                  .session_id = "0b5e7c1a-3c1f-4d2e-9a7b-5f0e8d6c4b3a"};
  AuditEvent denied{.event_type = AuditEventType::Denied,
                    .secret_name = "API_KEY",
                    .vault_name = "app",
                    .reason = "not_allowed",
                    .session_id = "s"};
  run(log.insert(full));
  run(log.insert(denied));
  // This event sets only event_type and signature_valid, so all of its other columns should be
  // stored as NULL.
  run(log.insert({.event_type = AuditEventType::SessionStarted, .signature_valid = true}));

  auto rows = run(log.recent());
  ASSERT_EQ(rows.size(), 3u);
  // recent() returns newest first. rows[2] is therefore the first insert (full), rows[1] is denied
  // and rows[0] is the session_started event.
  EXPECT_GT(rows[0].id, rows[1].id);
  EXPECT_GT(rows[1].id, rows[2].id);
  for (const auto& r : rows) {
    // Timestamps are UTC with an explicit +00:00 offset, and index 10 holds the T that follows the
    // YYYY-MM-DD date.
    EXPECT_THAT(r.timestamp, EndsWith("+00:00"));
    EXPECT_EQ(r.timestamp[10], 'T');
  }
  const AuditRecord& f = rows[2];
  EXPECT_EQ(f.event_type, "allowed");
  EXPECT_EQ(f.secret_name, "DB_URL");
  EXPECT_EQ(f.process_path, "/usr/bin/node");
  EXPECT_EQ(f.process_pid, 4294967295);
  EXPECT_EQ(f.parent_path, "/bin/bash");
  EXPECT_EQ(f.working_dir, "/home/me/app");
  EXPECT_EQ(f.vault_name, "app");
  EXPECT_EQ(f.reason, "cli_reveal");
  EXPECT_EQ(f.signature_valid, 0);
  EXPECT_EQ(f.session_id, "0b5e7c1a-3c1f-4d2e-9a7b-5f0e8d6c4b3a");

  AuditRecord d = rows[1];
  EXPECT_EQ(d.event_type, "denied");
  // The store assigns id and timestamp itself. They are cleared here so the whole record can be
  // compared with one built only from the fields denied sets.
  d.id = 0;
  d.timestamp.clear();
  EXPECT_EQ(d, (AuditRecord{.event_type = "denied", .secret_name = "API_KEY", .vault_name = "app",
                            .reason = "not_allowed", .session_id = "s"}));
  EXPECT_EQ(rows[0].signature_valid, 1);
  // Exactly one row matches: denied. The full event sets all five columns, and the session_started
  // row sets signature_valid.
  EXPECT_EQ(query_column(tmp / "audit.db", "SELECT count(*) FROM audit_events WHERE process_path IS NULL "
                                           "AND process_pid IS NULL AND parent_path IS NULL AND working_dir IS NULL "
                                           "AND signature_valid IS NULL"),
            std::vector<std::string>{"1"});
}

TEST(AuditStore, EventTypesAreStoredByTheirExactNames) {
  TempDir tmp;
  auto log = open_log(tmp / "audit.db");
  const std::vector<std::pair<AuditEventType, std::string>> table = {
      {AuditEventType::Allowed, "allowed"},
      {AuditEventType::Denied, "denied"},
      {AuditEventType::Locked, "locked"},
      {AuditEventType::Unlocked, "unlocked"},
      {AuditEventType::SessionStarted, "session_started"},
      {AuditEventType::SessionEnded, "session_ended"},
      {AuditEventType::SecretAdded, "secret_added"},
      {AuditEventType::SecretRemoved, "secret_removed"},
      {AuditEventType::Error, "error"},
  };
  // Types are inserted in table order, so ORDER BY id lines stored[i] up with table[i].
  for (const auto& [type, name] : table) run(log.insert({.event_type = type}));
  auto stored = query_column(tmp / "audit.db", "SELECT event_type FROM audit_events ORDER BY id");
  ASSERT_EQ(stored.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(stored[i], table[i].second);
    EXPECT_EQ(audit_event_type_name(table[i].first), table[i].second);
  }
}

TEST(AuditStore, RecentReadsOnlyTheTenThousandNewest) {
  TempDir tmp;
  auto path = tmp / "audit.db";
  auto log = open_log(path);
  // The recursive CTE adds 10001 rows with ids 1 to 10001 directly in SQL, without going through
  // the store.
  exec_sql(path,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
           "INSERT INTO audit_events (timestamp, event_type) SELECT '2025-06-01T09:30:00+00:00', 'allowed' FROM n");
  auto rows = run(log.recent());
  ASSERT_EQ(rows.size(), 10000u);
  // Newest first with a cap of 10000, the ids run from 10001 down to 2, so only id 1 is left out.
  EXPECT_EQ(rows.front().id, 10001);
  EXPECT_EQ(rows.back().id, 2);
}

TEST(AuditStore, ForeignOrDamagedFilesFailToOpenAndAreLeftAlone) {
  TempDir tmp;
  auto garbage = tmp / "audit.db";
  // 4096 bytes of x are not a SQLite database. open must throw and must leave the content byte for
  // byte as it was.
  testing::write_text(garbage, std::string(4096, 'x'));
  EXPECT_THROW(open_log(garbage), Error);
  EXPECT_EQ(testing::read_text(garbage), std::string(4096, 'x'));

  auto other = tmp / "other.db";
  // This is a real SQLite file with a table of the right name but foreign columns. It is also
  // refused, and its schema stays exactly as written, so open neither migrates nor recreates it.
  exec_sql(other, "CREATE TABLE audit_events (id INTEGER PRIMARY KEY, note TEXT)");
  EXPECT_THROW(open_log(other), Error);
  EXPECT_EQ(query_column(other, "SELECT sql FROM sqlite_master"),
            std::vector<std::string>{"CREATE TABLE audit_events (id INTEGER PRIMARY KEY, note TEXT)"});
}

TEST(AuditStore, MissingDataFolderIsReported) {
  // With all three variables unset, the error names APPDATA. Once APPDATA is set, the path becomes
  // APPDATA/Corvane/audit.db.
  testing::ScopedEnv appdata("APPDATA", std::nullopt);
  testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", std::nullopt);
  try {
    audit_db_path();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "APPDATA env var not set");
  }
  // ScopedEnv objects are destroyed in reverse order. set therefore removes APPDATA again before
  // appdata restores the value the test started with.
  testing::ScopedEnv set("APPDATA", "/x");
  EXPECT_EQ(audit_db_path(), std::filesystem::path("/x/Corvane/audit.db"));
}

TEST(AuditStore, FailedBackgroundWriteWarnsAndNeverReachesTheCaller) {
  TempDir tmp;
  auto path = tmp / "audit.db";
  auto log = open_log(path);
  // Dropping the table under an open log makes every later write and read fail.
  exec_sql(path, "DROP TABLE audit_events");
  try {
    // An awaited insert reports the failure to its caller as an Error. The message is prefixed
    // with the context inserting audit event, followed by SQLite's own text.
    run(log.insert({.event_type = AuditEventType::Denied}));
    FAIL() << "insert into a dropped table succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "inserting audit event: no such table: audit_events");
  }
  EXPECT_THROW(run(log.recent()), Error);

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // record() must not throw even though the write fails. The failure must instead appear as an
  // audit write failed warning on stdout or stderr, checked after flush() has run.
  log.record({.event_type = AuditEventType::Allowed, .secret_name = "X"});
  run(log.flush());
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("audit write failed: inserting audit event: no such table: audit_events"));
}

// Several threads of one process, each inserting and recording, against two handles
// (two connection pools) on the same file.
void write_concurrently(const std::filesystem::path& path, const std::string& tag, asio::any_io_executor pool,
                        int threads, int per_thread) {
  asio::io_context io;
  // Both opens are spawned onto one temporary loop and given the shared pool executor. logs then
  // holds two separate handles on the same file.
  auto a = asio::co_spawn(io, AuditLog::open(path, pool), asio::use_future);
  auto b = asio::co_spawn(io, AuditLog::open(path, pool), asio::use_future);
  io.run();
  AuditLog logs[] = {a.get(), b.get()};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Threads alternate between the two handles, so with 4 threads each handle is shared by two
      // of them.
      AuditLog& log = logs[t % 2];
      // Each thread runs its own io_context, so its coroutine's awaits complete on that thread
      // while the handles are shared across threads.
      asio::io_context loop;
      auto done = asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < per_thread; ++i) {
              AuditEvent e{.event_type = AuditEventType::Allowed,
                           .secret_name = tag + "-" + std::to_string(t) + "-" + std::to_string(i)};
              // Every 50th event (i = 0, 50, ..., 450, so ten of 500) uses the awaited insert and
              // the rest use record, so both write paths run side by side.
              if (i % 50 == 0)
                co_await log.insert(std::move(e));
              else
                log.record(std::move(e));
            }
            // flush is awaited before the thread ends so that its recorded events are written by
            // the time the workers are joined.
            co_await log.flush();
          },
          asio::use_future);
      loop.run();
      done.get();
    });
  }
  // logs lives on this function's stack and is used by every worker, so all workers are joined
  // before returning.
  for (auto& w : workers) w.join();
}

constexpr int kThreads = 4;
constexpr int kPerThread = 500;

// The body of each writer process the test below starts; skipped when run directly.
TEST(AuditStore, ConcurrentWriterProcess) {
  const char* db = std::getenv("CORVANE_TEST_AUDIT_DB");
  const char* tag = std::getenv("CORVANE_TEST_AUDIT_TAG");
  // Without both variables this is a direct run rather than a child started below, so the test
  // skips.
  if (!db || !tag) GTEST_SKIP() << "only run as a child of NoEventIsLost...";
  asio::thread_pool pool(4);
  write_concurrently(db, tag, pool.get_executor(), kThreads, kPerThread);
}

TEST(AuditStore, NoEventIsLostUnderConcurrentWritersInSeveralProcesses) {
  TempDir tmp;
  auto path = tmp / "audit.db";
  constexpr int kProcesses = 2;

  // Each writer process is a fresh exec of this binary: a bare fork of a process
  // whose threads may hold SQLite's global mutexes can deadlock.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The child only prepares arguments and calls execve, which replaces the whole process image,
    // so no copied SQLite or thread state is used in it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string db = "CORVANE_TEST_AUDIT_DB=" + path.string();
      std::string tag = "CORVANE_TEST_AUDIT_TAG=p" + std::to_string(p);
      // The child runs only the writer test. envp holds just the two variables that test reads,
      // and the tag p0 or p1 prefixes its secret names.
      char filter[] = "--gtest_filter=AuditStore.ConcurrentWriterProcess";
      char* argv[] = {const_cast<char*>("unit_audit"), filter, nullptr};
      char* envp[] = {db.data(), tag.data(), nullptr};
      // The child's gtest output on stdout goes to /dev/null, and stderr stays shared with the
      // parent.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::execve("/proc/self/exe", argv, envp);
      ::_exit(127);
    }
    children.push_back(pid);
  }
  asio::thread_pool pool(4);
  // The parent writes while both children do, so three processes write the same file at once.
  write_concurrently(path, "parent", pool.get_executor(), kThreads, kPerThread);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed: " << status;
  }

  auto rows = run(open_log(path).recent());
  // 3 processes × 4 threads × 500 events = 6000 rows, which is under recent()'s 10000 cap, so
  // every row is returned.
  constexpr std::size_t kTotal = std::size_t{kProcesses + 1} * kThreads * kPerThread;
  ASSERT_EQ(rows.size(), kTotal);
  std::set<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      // Strictly falling ids mean that no id appears twice.
      EXPECT_LT(rows[i].id, rows[i - 1].id);
    }
    // Every name tag-thread-index is unique by construction, so 6000 distinct names means no event
    // was lost or stored twice.
    names.insert(*rows[i].secret_name);
  }
  EXPECT_EQ(names.size(), kTotal);
  // Spot checks: the last event of thread 3 in child p0, the first event of child p1, and an
  // awaited insert from the parent (250 is a multiple of 50).
  EXPECT_TRUE(names.contains("p0-3-499"));
  EXPECT_TRUE(names.contains("p1-0-0"));
  EXPECT_TRUE(names.contains("parent-2-250"));
}

}  // namespace
}  // namespace corvane
