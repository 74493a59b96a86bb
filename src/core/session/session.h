#pragma once
// A session: one vault unlocked in memory and served by the broker, held in a shared
// slot that connection handlers read and that start, end and expiry write.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/base/time.h"
#include "core/config/project_config.h"
#include "core/session/async_sync.h"
#include "core/vault/store.h"

namespace corvane {

struct Session {
  std::string vault_name;
  std::filesystem::path project_root;
  std::shared_ptr<const UnlockedVault> vault;
  std::string session_id;  // lower-case hyphenated UUID
  SystemTime started_at;
  std::optional<SystemTime> expires_at;
  std::uint32_t owner_pid = 0;
  ExpiryMode expiry_mode = ExpiryMode::Terminal;
  // The configured expiry lies beyond what a time point can hold; the session is
  // then treated as non-expiring rather than failing.
  bool expiry_out_of_range = false;

  // A session with a fresh id, started `now`. "time" and "both" expire after
  // `expiry_hours`; "terminal" never expires.
  static Session create(std::shared_ptr<const UnlockedVault> vault, const SessionConfig& config,
                        std::uint32_t owner_pid, std::filesystem::path project_root,
                        SystemTime now = std::chrono::system_clock::now());

  bool is_active(SystemTime now = std::chrono::system_clock::now()) const;
};

// The shared slot holding one Session or nothing, guarded by an asynchronous
// reader-writer lock. Create it with `create`; it must be owned by a shared_ptr.
class SessionState : public std::enable_shared_from_this<SessionState> {
 public:
  static std::shared_ptr<SessionState> create(asio::any_io_executor executor);

  // Holds the read lock for as long as it lives; keep it short and never across a
  // vault read.
  class ReadLock {
   public:
    ReadLock(ReadLock&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ReadLock& operator=(ReadLock&&) = delete;
    ~ReadLock();
    // The held session, or nullptr when the slot is empty.
    const Session* session() const;

   private:
    friend class SessionState;
    explicit ReadLock(SessionState* state) : state_(state) {}
    SessionState* state_;
  };

  asio::awaitable<ReadLock> read();
  // Replaces any held session and, for an expiring one, starts its expiry watcher.
  asio::awaitable<void> activate(Session session);
  // Takes the held session out; the vault key is wiped once no handler still uses it.
  asio::awaitable<void> end();

 private:
  struct Watcher;
  explicit SessionState(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void start_watcher(const Session& session);
  void stop_watcher();
  static asio::awaitable<void> watch(std::weak_ptr<SessionState> slot, std::shared_ptr<Watcher> watcher,
                                     std::string session_id, SystemTime expires_at);

  asio::any_io_executor executor_;
  AsyncSharedMutex lock_;
  std::optional<Session> session_;
  std::shared_ptr<Watcher> watcher_;  // changed under the write lock
};

// "<data dir>/session.json"; throws "APPDATA env var not set" when there is none.
std::filesystem::path session_file_path();
// Writes {"pid":..,"session_id":..,"vault_name":..} (mode 0600), replacing any old
// file atomically and creating the folder. Throws "writing session file to {}".
void write_session_file(const std::filesystem::path& path, std::string_view session_id,
                        std::string_view vault_name);
// Deletes the file, ignoring every failure.
void remove_session_file(const std::filesystem::path& path);

}  // namespace corvane
