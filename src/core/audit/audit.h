#pragma once
// The audit log: a local SQLite database of sessions, added secrets, values handed
// out and refusals. Writers hand an AuditEvent to the store, which stamps it with
// the time of the insert; `corvane log` reads the newest rows back as AuditRecords.
//
// Every SQLite call runs on a blocking-work pool, never on the caller's thread; the
// awaitable operations resume on the caller's executor. The store keeps at most
// four connections, each waiting up to several seconds for a lock held by another
// writer (in this or another process) instead of failing with "database is locked".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace corvane {

enum class AuditEventType {
  Allowed,
  Denied,
  Locked,
  Unlocked,
  SessionStarted,
  SessionEnded,
  SecretAdded,
  SecretRemoved,
  Error,
};

// The stored name: "allowed", "denied", ..., "session_started", ..., "error".
std::string_view audit_event_type_name(AuditEventType type);

// What a writer hands to the store; unset fields are stored as NULL.
struct AuditEvent {
  AuditEventType event_type = AuditEventType::Error;
  std::optional<std::string> secret_name;
  std::optional<std::string> process_path;
  std::optional<std::uint32_t> process_pid;
  std::optional<std::string> parent_path;
  std::optional<std::string> working_dir;
  std::optional<std::string> vault_name;
  std::optional<std::string> reason;
  std::optional<bool> signature_valid;
  std::optional<std::string> session_id;
};

// One stored row, as read back.
struct AuditRecord {
  std::int64_t id = 0;
  std::string timestamp;
  std::string event_type;
  std::optional<std::string> secret_name;
  std::optional<std::string> process_path;
  std::optional<std::int64_t> process_pid;
  std::optional<std::string> parent_path;
  std::optional<std::string> working_dir;
  std::optional<std::string> vault_name;
  std::optional<std::string> reason;
  std::optional<std::int64_t> signature_valid;
  std::optional<std::string> session_id;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// "<data dir>/audit.db"; throws "APPDATA env var not set" when there is no data dir.
std::filesystem::path audit_db_path();

// The most rows `recent` reads.
inline constexpr std::size_t kAuditRecentLimit = 10000;

// A shared handle to the store; copies share the connection pool and the background
// queue. Handles are cheap to copy and safe to use from any thread.
class AuditLog {
 public:
  // An empty handle, to be assigned from `open`; no operation may be called on it.
  AuditLog() = default;

  // Opens the database at `path`, creating its folder (0700), the file (0600), the
  // table and its indexes as needed. SQLite work runs on a process-wide pool.
  static asio::awaitable<AuditLog> open(std::filesystem::path path);
  // The same, running the SQLite work on `blocking`, which must not be the executor
  // of the caller's event loop (a full background queue briefly blocks `record`).
  static asio::awaitable<AuditLog> open(std::filesystem::path path, asio::any_io_executor blocking);

  // Inserts one event, stamped now. Throws "inserting audit event" over the cause.
  asio::awaitable<void> insert(AuditEvent event);

  // Queues one event for a background insert and returns at once. A failed insert is
  // reported as the warning "audit write failed: {}" and never reaches the caller.
  // Events are kept until written: a lock held by another writer delays them rather
  // than dropping them. Await `flush` before the process ends.
  void record(AuditEvent event);

  // Completes once every event passed to `record` before the call has been written
  // (or reported as failed).
  asio::awaitable<void> flush();

  // Up to kAuditRecentLimit rows, newest (highest id) first.
  asio::awaitable<std::vector<AuditRecord>> recent();

  const std::filesystem::path& path() const;

  struct State;

 private:
  explicit AuditLog(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane
