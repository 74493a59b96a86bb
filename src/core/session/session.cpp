/*
 * Builds Session values and manages the SessionState slot, which holds at most one session under
 * an AsyncSharedMutex. activate and end take the write lock, stop any expiry watcher and replace
 * or empty the slot. read returns a ReadLock whose destructor releases the shared lock. An
 * expiring session gets a Watcher whose coroutine, when its timer fires, empties the slot only if
 * it still holds the same session id. The session file functions record the pid, session id and
 * vault name.
 */
#include "core/session/session.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/platform/fs.h"
#include "core/platform/paths.h"

namespace corvane {

namespace fs = std::filesystem;

Session Session::create(std::shared_ptr<const UnlockedVault> vault, const SessionConfig& config,
                        std::uint32_t owner_pid, fs::path project_root, SystemTime now) {
  Session s;
  s.vault_name = vault ? vault->name() : std::string();
  s.project_root = std::move(project_root);
  s.vault = std::move(vault);
  s.session_id = new_uuid_v4();
  s.started_at = now;
  s.owner_pid = owner_pid;
  s.expiry_mode = config.expiry_mode;
  if (config.expiry_mode != ExpiryMode::Terminal) {
    using std::chrono::seconds;
    // room is the whole seconds left before the clock's maximum, so now + wanted cannot overflow.
    // For example, expiry_hours 8 asks for 28800 seconds, and only a request beyond room leaves
    // expires_at empty and sets the flag.
    auto room = std::chrono::duration_cast<seconds>(SystemTime::max() - now).count();
    auto wanted = static_cast<std::int64_t>(config.expiry_hours) * 3600;
    if (wanted <= room) s.expires_at = now + seconds(wanted);
    else s.expiry_out_of_range = true;
  }
  return s;
}

// A session without expires_at, in terminal mode or with an out-of-range expiry, is always active.
bool Session::is_active(SystemTime now) const { return !expires_at || now < *expires_at; }

// One expiry timer, living on its own strand so that ending the session can cancel
// it from any thread.
struct SessionState::Watcher {
  explicit Watcher(const asio::any_io_executor& executor) : timer(asio::make_strand(executor)) {}
  asio::steady_timer timer;
};

std::shared_ptr<SessionState> SessionState::create(asio::any_io_executor executor) {
  return std::shared_ptr<SessionState>(new SessionState(std::move(executor)));
}

SessionState::ReadLock::~ReadLock() {
  if (state_ != nullptr) state_->lock_.unlock_shared();
}

const Session* SessionState::ReadLock::session() const {
  return state_->session_ ? &*state_->session_ : nullptr;
}

asio::awaitable<SessionState::ReadLock> SessionState::read() {
  co_await lock_.lock_shared();
  co_return ReadLock(this);
}

asio::awaitable<void> SessionState::activate(Session session) {
  co_await lock_.lock();
  try {
    stop_watcher();
    session_.reset();  // the old session's vault share goes before the new one arrives
    session_ = std::move(session);
    if (session_->expires_at) start_watcher(*session_);
  } catch (...) {
    lock_.unlock();
    throw;
  }
  lock_.unlock();
}

asio::awaitable<void> SessionState::end() {
  co_await lock_.lock();
  stop_watcher();
  std::optional<Session> ended = std::move(session_);
  // Moving out of an optional leaves it engaged, so this reset is what actually empties the slot.
  session_.reset();
  lock_.unlock();
  // `ended` is dropped here, outside the lock.
}

void SessionState::start_watcher(const Session& session) {
  watcher_ = std::make_shared<Watcher>(executor_);
  asio::co_spawn(watcher_->timer.get_executor(),
                 watch(weak_from_this(), watcher_, session.session_id, *session.expires_at), asio::detached);
}

void SessionState::stop_watcher() {
  if (!watcher_) return;
  auto watcher = std::move(watcher_);
  // The cancel runs on the timer's strand, where its wait also runs, and the captured shared_ptr
  // keeps the Watcher alive until then.
  asio::post(watcher->timer.get_executor(), [watcher] { watcher->timer.cancel(); });
}

asio::awaitable<void> SessionState::watch(std::weak_ptr<SessionState> slot, std::shared_ptr<Watcher> watcher,
                                          std::string session_id, SystemTime expires_at) {
  // Time left is measured on the system clock; an expiry already past skips the wait and expires
  // the session at once.
  auto left = expires_at - SystemTime(std::chrono::system_clock::now());
  if (left > left.zero()) {
    watcher->timer.expires_after(left);
    auto [ec] = co_await watcher->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the session ended or was replaced first
  }
  // Held weakly so a pending watcher does not keep the slot alive; if the slot is gone there is
  // nothing to expire.
  auto state = slot.lock();
  if (!state) co_return;
  co_await state->lock_.lock();
  std::optional<Session> expired;
  // The id check stops a late watcher from ending a session that replaced the one it was started
  // for.
  if (state->session_ && state->session_->session_id == session_id) {
    expired = std::move(state->session_);
    state->session_.reset();
  }
  state->lock_.unlock();
}

fs::path session_file_path() { return platform::data_dir() / "session.json"; }

void write_session_file(const fs::path& path, std::string_view session_id, std::string_view vault_name) {
  with_context(fmt::format("writing session file to {}", path.string()), [&] {
    if (path.has_parent_path()) platform::create_private_dirs(path.parent_path());
    // nlohmann's default object keeps keys sorted, which is the file's order.
    nlohmann::json doc = {{"pid", static_cast<std::uint32_t>(::getpid())},
                          {"session_id", session_id},
                          {"vault_name", vault_name}};
    fs::path temp = path;
    // The temp name carries the pid, e.g. ".session.json.1234.tmp", so two processes writing at
    // once use different temp files.
    temp.replace_filename(fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid()));
    platform::replace_file_atomically(path, temp, doc.dump());
  });
}

void remove_session_file(const fs::path& path) { platform::remove_quietly(path); }

}  // namespace corvane
