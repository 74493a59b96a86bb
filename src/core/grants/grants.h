#pragma once
// Launch grants: the secrets a process started by `corvane run` may read. A grant is
// keyed by the child's process instance (pid, creation time), so a process that
// later reuses the id never inherits it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

// The session id of a grant recorded by a process that serves no session.
inline constexpr const char* kNoSessionId = "00000000-0000-0000-0000-000000000000";

struct LaunchGrant {
  std::filesystem::path exe_path;     // the child's executable, canonical
  std::filesystem::path working_dir;  // the launcher's current directory
  std::set<std::string> allowed_secrets;  // "*" means every secret
  std::string grant_id;    // random UUID
  std::string session_id;  // kNoSessionId when no session is served
  std::uint64_t process_created_at = 0;  // never zero
  std::chrono::system_clock::time_point granted_at;
  std::uint32_t pid = 0;

  // False for an empty set; true with "*"; else exact, case-sensitive membership.
  bool allows(std::string_view name) const;
};

// The grants of this process, one per (pid, creation time). Each operation holds the
// lock for one map operation only; lookup returns a copy.
class GrantTable {
 public:
  // The process-wide table, created empty on first use and never destroyed.
  static GrantTable& global();

  GrantTable() = default;
  GrantTable(const GrantTable&) = delete;
  GrantTable& operator=(const GrantTable&) = delete;

  // Stores `grant`, replacing any grant with the same key. Throws
  // "LaunchGrant.process_created_at must not be zero" for a zero creation time.
  void insert(LaunchGrant grant);
  std::optional<LaunchGrant> lookup(std::uint32_t pid, std::uint64_t created_at) const;
  // Removing a key that is not present does nothing.
  void remove(std::uint32_t pid, std::uint64_t created_at);

 private:
  struct Key {
    std::uint32_t pid;
    std::uint64_t created_at;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, LaunchGrant, KeyHash> grants_;
};

// Removes the grant with its key from the table when it goes out of scope while
// armed, so that a grant never outlives the launch that recorded it.
class GrantGuard {
 public:
  GrantGuard(GrantTable& table, std::uint32_t pid, std::uint64_t created_at)
      : table_(&table), pid_(pid), created_at_(created_at) {}
  GrantGuard(GrantGuard&& other) noexcept;
  GrantGuard& operator=(GrantGuard&&) = delete;
  GrantGuard(const GrantGuard&) = delete;
  GrantGuard& operator=(const GrantGuard&) = delete;
  ~GrantGuard();

  // Keeps the grant in place after the guard is gone.
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  GrantTable* table_;
  std::uint32_t pid_;
  std::uint64_t created_at_;
  bool armed_ = true;
};

}  // namespace corvane
