/*
 * Keeps launch grants in a map keyed by (pid, creation time) under one shared mutex. insert takes
 * the exclusive lock and overwrites any earlier grant for the key, lookup takes the shared lock
 * and copies the grant out, and remove erases under the exclusive lock. A GrantGuard calls remove
 * for its key when destroyed, unless it was disarmed or moved from.
 */
#include "core/grants/grants.h"

#include <mutex>

#include "core/base/error.h"

namespace corvane {

bool LaunchGrant::allows(std::string_view name) const {
  // An empty set refuses before the wildcard test; otherwise "*" admits every name, and anything
  // else needs an exact match.
  if (allowed_secrets.empty()) return false;
  if (allowed_secrets.contains("*")) return true;
  return allowed_secrets.contains(std::string(name));
}

GrantTable& GrantTable::global() {
  static GrantTable* table = new GrantTable();  // never destroyed: outlives every user
  return *table;
}

std::size_t GrantTable::KeyHash::operator()(const Key& k) const noexcept {
  // Multiplies the creation time, folds its high bits down, then XORs in the pid; keys that
  // compare equal field by field always hash equal.
  std::uint64_t h = k.created_at * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29) ^ k.pid);
}

void GrantTable::insert(LaunchGrant grant) {
  if (grant.process_created_at == 0) throw Error("LaunchGrant.process_created_at must not be zero");
  Key key{grant.pid, grant.process_created_at};
  std::unique_lock lock(mutex_);
  grants_.insert_or_assign(key, std::move(grant));
}

std::optional<LaunchGrant> GrantTable::lookup(std::uint32_t pid, std::uint64_t created_at) const {
  std::shared_lock lock(mutex_);
  auto it = grants_.find(Key{pid, created_at});
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

void GrantTable::remove(std::uint32_t pid, std::uint64_t created_at) {
  std::unique_lock lock(mutex_);
  grants_.erase(Key{pid, created_at});
}

GrantGuard::GrantGuard(GrantGuard&& other) noexcept
    : table_(other.table_), pid_(other.pid_), created_at_(other.created_at_), armed_(other.armed_) {
  // The moved-from guard is disarmed, so only the new owner removes the grant, and only once.
  other.armed_ = false;
}

GrantGuard::~GrantGuard() {
  if (armed_) table_->remove(pid_, created_at_);
}

}  // namespace corvane
