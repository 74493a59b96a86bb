/*
 * Stores audit events in an SQLite database behind a small pool of connections, with all database
 * work done on a blocking thread pool. AuditLog::open creates a private database file and the
 * schema. insert writes one event at once, while record queues an event that a single drain task
 * writes in batches, and flush waits until every event recorded before it has been written or
 * reported. Each write runs in an immediate transaction, taken after a lock file next to the
 * database is locked, and is retried when SQLite reports the database busy or locked. The shared
 * State is held through shared_ptr by AuditLog and by every queued task.
 */
#include "core/audit/audit.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/platform/fs.h"
#include "core/platform/paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Caps the connections one AuditLog opens; the default blocking pool has the same number of
// threads.
constexpr int kMaxConnections = 4;
// A writer waits this long for another writer's lock before SQLite gives up.
constexpr int kBusyTimeoutMs = 10000;
// acquire throws when no connection frees up within this time.
constexpr auto kAcquireTimeout = std::chrono::seconds(30);
// Background events waiting to be written; beyond this `record` waits for room.
constexpr std::size_t kQueueCapacity = 16384;
// Background events written per transaction.
constexpr std::size_t kBatchSize = 512;
// How often a write that still found the database locked after the busy timeout is
// tried again.
constexpr int kBusyRetries = 6;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS audit_events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    event_type TEXT NOT NULL,\n"
    "    secret_name TEXT,\n"
    "    process_path TEXT,\n"
    "    process_pid INTEGER,\n"
    "    parent_path TEXT,\n"
    "    working_dir TEXT,\n"
    "    vault_name TEXT,\n"
    "    reason TEXT,\n"
    "    signature_valid INTEGER,\n"
    "    session_id TEXT\n"
    ")";

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_timestamp    ON audit_events(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_event_type   ON audit_events(event_type)",
    "CREATE INDEX IF NOT EXISTS idx_secret_name  ON audit_events(secret_name)",
    "CREATE INDEX IF NOT EXISTS idx_process_path ON audit_events(process_path)",
};

// The parameter numbers ?1 to ?11 match the indices Connection::insert binds.
constexpr const char* kInsert =
    "INSERT INTO audit_events (timestamp, event_type, secret_name, process_path, process_pid, "
    "parent_path, working_dir, vault_name, reason, signature_valid, session_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Newest first by id, at most 10000 rows.
constexpr const char* kSelectRecent =
    "SELECT id, timestamp, event_type, secret_name, process_path, process_pid, parent_path, "
    "working_dir, vault_name, reason, signature_valid, session_id "
    "FROM audit_events ORDER BY id DESC LIMIT 10000";

void warn(const std::string& message) { spdlog::warn("{}", message); }

bool is_busy(int rc) {
  // Extended result codes carry the primary code in their low byte, so busy and locked variants
  // also count as busy here.
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// An SQLite failure; `code` keeps the result code so callers can tell "locked" apart.
struct DbError : Error {
  DbError(std::string message, int rc) : Error(std::move(message)), code(rc) {}
  int code;
};

[[noreturn]] void throw_db(sqlite3* db, int rc) {
  // Without a handle, the message comes from the result code alone.
  throw DbError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw_db(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::optional<std::string>& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before step.
    check(text ? sqlite3_bind_text(stmt_, index, text->data(), static_cast<int>(text->size()),
                                   SQLITE_TRANSIENT)
               : sqlite3_bind_null(stmt_, index));
  }
  void bind(int index, std::optional<std::int64_t> number) {
    check(number ? sqlite3_bind_int64(stmt_, index, *number) : sqlite3_bind_null(stmt_, index));
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any result other than a row or done throws, with the connection's message.
    throw_db(db_, rc);
  }
  void reset() {
    sqlite3_reset(stmt_);
    // Clearing the bindings sets every parameter back to NULL, so no value carries over into the
    // next use.
    sqlite3_clear_bindings(stmt_);
  }

  std::optional<std::string> text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length comes from column_bytes, so text with embedded NUL bytes is kept whole.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::optional<std::int64_t> number(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw_db(db_, rc);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  explicit Connection(const fs::path& path) {
    // NOMUTEX leaves the handle without SQLite's own locking; a connection is only used by the
    // thread holding its Lease.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      DbError e(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), rc);
      // sqlite3_open_v2 can return a handle even when it fails, so it is closed before the error
      // is thrown.
      sqlite3_close(db_);
      throw e;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA foreign_keys = ON");
  }
  ~Connection() {
    // The prepared statement is finalized before the handle is closed, since a close with
    // unfinalized statements fails.
    insert_.reset();
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  void exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db(db_, rc);
  }

  void insert(const AuditEvent& e) {
    // Prepared on first use and reused for later inserts on this connection.
    if (!insert_) insert_ = std::make_unique<Statement>(db_, kInsert);
    Statement& s = *insert_;
    s.reset();
    // The timestamp is taken when the row is written, so a queued event gets the time of its
    // write, not of its record call.
    s.bind(1, now_rfc3339());
    s.bind(2, std::string(audit_event_type_name(e.event_type)));
    s.bind(3, e.secret_name);
    s.bind(4, e.process_path);
    s.bind(5, e.process_pid ? std::optional<std::int64_t>(*e.process_pid) : std::nullopt);
    s.bind(6, e.parent_path);
    s.bind(7, e.working_dir);
    s.bind(8, e.vault_name);
    s.bind(9, e.reason);
    // signature_valid is stored as 1, 0 or NULL when unknown.
    s.bind(10, e.signature_valid ? std::optional<std::int64_t>(*e.signature_valid ? 1 : 0) : std::nullopt);
    s.bind(11, e.session_id);
    s.step();
    s.reset();
  }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_;
};

// The process-wide blocking pool. Deliberately never destroyed: its destructor would
// abandon queued work at exit, and callers flush before they return instead.
asio::any_io_executor default_pool() {
  // Four threads, one for each connection a State may open.
  static asio::thread_pool* pool = new asio::thread_pool(kMaxConnections);
  return pool->get_executor();
}

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::any_io_executor pool, F f) {
  using T = std::invoke_result_t<F&>;
  // Named rather than temporary: GCC 12 can destroy temporaries of a co_await
  // expression twice.
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<T> { co_return f(); };
  // The result is produced on the pool, and use_awaitable resumes the caller on the caller's own
  // executor.
  co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

}  // namespace

std::string_view audit_event_type_name(AuditEventType type) {
  switch (type) {
    case AuditEventType::Allowed: return "allowed";
    case AuditEventType::Denied: return "denied";
    case AuditEventType::Locked: return "locked";
    case AuditEventType::Unlocked: return "unlocked";
    case AuditEventType::SessionStarted: return "session_started";
    case AuditEventType::SessionEnded: return "session_ended";
    case AuditEventType::SecretAdded: return "secret_added";
    case AuditEventType::SecretRemoved: return "secret_removed";
    case AuditEventType::Error: return "error";
  }
  // Reached only for a value outside the listed enumerators.
  return "error";
}

fs::path audit_db_path() { return platform::data_dir() / "audit.db"; }

struct AuditLog::State : std::enable_shared_from_this<AuditLog::State> {
  State(fs::path p, asio::any_io_executor ex)
      : path(std::move(p)), lock_path(fs::path(path) += ".lock"), pool(std::move(ex)) {}

  ~State() {
    // Only idle connections are deleted; a Lease holds State by reference and gives its connection
    // back before it ends.
    for (auto* c : idle) delete c;
  }

  const fs::path path;
  const fs::path lock_path;
  const asio::any_io_executor pool;

  // Connection pool.
  std::mutex conn_mu;
  std::condition_variable conn_freed;
  std::vector<Connection*> idle;
  // Counts connections created and not yet lost to a failed open; idle ones are included.
  int open_connections = 0;

  // Background queue: `recorded` counts events handed to `record`, `finished` those
  // written or reported; a flush waits for `finished` to reach its target.
  std::mutex queue_mu;
  std::condition_variable queue_space;
  std::deque<AuditEvent> queue;
  bool draining = false;
  // recorded and finished only grow, so a waiter's target stays meaningful however many events
  // follow it.
  std::uint64_t recorded = 0;
  std::uint64_t finished = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> flush_waiters;

  class Lease {
   public:
    explicit Lease(State& s) : s_(s), c_(s.acquire()) {}
    ~Lease() { s_.release(c_); }
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_; }

   private:
    State& s_;
    Connection* c_;
  };

  Connection* acquire() {
    std::unique_lock lock(conn_mu);
    // Waits up to kAcquireTimeout for an idle connection or for room under kMaxConnections.
    if (!conn_freed.wait_for(lock, kAcquireTimeout,
                             [&] { return !idle.empty() || open_connections < kMaxConnections; }))
      throw Error("timed out waiting for an audit db connection");
    if (!idle.empty()) {
      Connection* c = idle.back();
      idle.pop_back();
      return c;
    }
    // The slot is reserved before the mutex is released, so concurrent callers cannot open more
    // than kMaxConnections between them while the slow open runs unlocked.
    ++open_connections;
    lock.unlock();
    try {
      return new Connection(path);
    } catch (...) {
      // A failed open gives its slot back and wakes one waiter, who can then try to open instead.
      lock.lock();
      --open_connections;
      conn_freed.notify_one();
      throw;
    }
  }

  void release(Connection* c) {
    std::lock_guard lock(conn_mu);
    // Connections are never closed on release; they stay idle until the State is destroyed.
    idle.push_back(c);
    conn_freed.notify_one();
  }

  void create_schema() {
    // Held in an optional so that the "opening audit db" context wraps only the connection open,
    // not the statements after it.
    std::optional<Lease> conn;
    with_context(fmt::format("opening audit db at {}", path.string()), [&] { conn.emplace(*this); });
    with_context("creating audit_events table", [&] { (*conn)->exec(kCreateTable); });
    // Index creation errors carry no added context.
    for (const char* sql : kCreateIndexes) (*conn)->exec(sql);
  }

  // Runs `write` in one immediate transaction. Writers of this store, in this and
  // other processes, first queue on a lock file next to the database: SQLite's own
  // busy handler polls, and under steady contention a polling writer can starve
  // until its timeout. A writer from outside (which takes no lock file) is still
  // waited for by the busy timeout, and a "locked" result is tried again.
  template <typename F>
  void write_transaction(F&& write) {
    // Attempts 0 to kBusyRetries give 7 tries in all; a busy error on the last one is rethrown.
    for (int attempt = 0;; ++attempt) {
      try {
        auto queue_lock = platform::FileLock::open(lock_path);
        queue_lock.lock();
        // The lease is taken after the file lock and ends before it, so the lock file is held for
        // the whole transaction.
        Lease conn(*this);
        // IMMEDIATE takes SQLite's write lock at the start, so contention shows up here instead of
        // partway through the writes.
        conn->exec("BEGIN IMMEDIATE");
        try {
          write(*conn);
          conn->exec("COMMIT");
        } catch (...) {
          // Rolled back directly so that a failure of the rollback cannot hide the original
          // exception.
          sqlite3_exec(conn->db(), "ROLLBACK", nullptr, nullptr, nullptr);
          throw;
        }
        return;
      } catch (const DbError& e) {
        // Errors that are not DbError, such as the acquire timeout, leave at once without a retry.
        if (!is_busy(e.code) || attempt >= kBusyRetries) throw;
      }
    }
  }

  void insert_one(const AuditEvent& event) {
    with_context("inserting audit event", [&] { write_transaction([&](Connection& c) { c.insert(event); }); });
  }

  // Writes `batch` in one transaction; when that fails, writes the events one by one,
  // so that a failure costs only the events it concerns.
  void write_batch(const std::vector<AuditEvent>& batch) {
    // With 512 events and one bad row, the whole batch is rolled back, then 512 single
    // transactions follow, of which 511 succeed and one is logged.
    try {
      write_transaction([&](Connection& c) {
        for (const auto& e : batch) c.insert(e);
      });
      return;
    } catch (const Error&) {
    }
    for (const auto& e : batch) {
      try {
        insert_one(e);
      } catch (const Error& err) {
        warn(fmt::format("audit write failed: {}", err.what()));
      }
    }
  }

  void record(AuditEvent event) {
    std::unique_lock lock(queue_mu);
    // record blocks its caller while kQueueCapacity events are waiting.
    queue_space.wait(lock, [&] { return queue.size() < kQueueCapacity; });
    queue.push_back(std::move(event));
    ++recorded;
    // At most one drain task runs at a time; a running drain picks up this event on a later pass.
    if (draining) return;
    draining = true;
    lock.unlock();
    // Posted outside the lock; the shared_ptr keeps the State alive until the drain ends, even
    // when the AuditLog is gone.
    asio::post(pool, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      std::vector<AuditEvent> batch;
      {
        std::lock_guard lock(queue_mu);
        if (queue.empty()) {
          // Cleared under the same mutex record checks, so an event pushed after this point makes
          // record post a new drain.
          draining = false;
          return;
        }
        while (!queue.empty() && batch.size() < kBatchSize) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        // Taking events off the queue makes room for record calls waiting at capacity.
        queue_space.notify_all();
      }
      write_batch(batch);
      std::vector<std::function<void()>> ready;
      {
        std::lock_guard lock(queue_mu);
        // Failed events also count as finished, so a flush never waits on an event that could not
        // be written.
        finished += batch.size();
        std::erase_if(flush_waiters, [&](auto& w) {
          // With recorded at 1000 and a waiter at 1000, a first batch of 512 leaves it waiting and
          // the next batch of 488 brings finished to 1000 and releases it.
          if (w.first > finished) return false;
          ready.push_back(std::move(w.second));
          return true;
        });
      }
      // Waiters are resumed after the mutex is released.
      for (auto& resume : ready) resume();
    }
  }

  // Calls `resume` once every event recorded so far is finished (maybe at once).
  void when_flushed(std::function<void()> resume) {
    {
      std::lock_guard lock(queue_mu);
      if (finished < recorded) {
        // The target is the count recorded now; events recorded later are not waited for.
        flush_waiters.emplace_back(recorded, std::move(resume));
        return;
      }
    }
    resume();
  }
};

asio::awaitable<AuditLog> AuditLog::open(fs::path path) { co_return co_await open(std::move(path), default_pool()); }

asio::awaitable<AuditLog> AuditLog::open(fs::path path, asio::any_io_executor blocking) {
  auto state = std::make_shared<State>(std::move(path), blocking);
  auto work = [state] {
    const fs::path& p = state->path;
    if (p.has_parent_path()) {
      with_context(fmt::format("creating dir {}", p.parent_path().string()),
                   [&] { platform::create_private_dirs(p.parent_path()); });
    }
    // Create the file ourselves so that it is private from its first moment; SQLite
    // gives its journal files the same mode. An existing file is left untouched.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    state->create_schema();
    return 0;
  };
  co_await on_pool(blocking, std::move(work));
  co_return AuditLog(std::move(state));
}

asio::awaitable<void> AuditLog::insert(AuditEvent event) {
  auto state = state_;
  auto work = [state, event = std::move(event)] {
    // Written directly on the pool, bypassing the queue and the recorded and finished counters, so
    // a flush does not wait for it.
    state->insert_one(event);
    return 0;
  };
  co_await on_pool(state->pool, std::move(work));
}

void AuditLog::record(AuditEvent event) { state_->record(std::move(event)); }

asio::awaitable<void> AuditLog::flush() {
  auto state = state_;
  auto initiate = [state](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // The work guard keeps the handler's executor from running out of work while the coroutine
    // waits for a drain on another thread.
    auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
    // std::function needs a copyable callable, and a completion handler may be move-only, so it is
    // held through a shared_ptr.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    state->when_flushed([h, work, ex] {
      // Posted rather than called, so the awaiting coroutine resumes on its own executor, not on
      // the drain's thread.
      asio::post(ex, std::move(*h));
      work->reset();
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

asio::awaitable<std::vector<AuditRecord>> AuditLog::recent() {
  auto state = state_;
  auto work = [state] {
    State::Lease conn(*state);
    Statement s(conn->db(), kSelectRecent);
    std::vector<AuditRecord> out;
    while (s.step()) {
      AuditRecord r;
      // A NULL id or timestamp becomes 0 or ""; the other columns stay optional.
      r.id = s.number(0).value_or(0);
      r.timestamp = s.text(1).value_or("");
      r.event_type = s.text(2).value_or("");
      r.secret_name = s.text(3);
      r.process_path = s.text(4);
      r.process_pid = s.number(5);
      r.parent_path = s.text(6);
      r.working_dir = s.text(7);
      r.vault_name = s.text(8);
      r.reason = s.text(9);
      r.signature_valid = s.number(10);
      r.session_id = s.text(11);
      out.push_back(std::move(r));
    }
    return out;
  };
  co_return co_await on_pool(state->pool, std::move(work));
}

const fs::path& AuditLog::path() const { return state_->path; }

}  // namespace corvane
