/*
 * Implements the coroutine lock and the one-shot event by parking coroutines with
 * detail::suspend_for and resuming them only after the internal std::mutex is released. Each wait
 * first tries a fast path. It then rechecks inside the park callback before queuing, so a release
 * between the two checks is not lost. Unlocks hand the lock to queued waiters in arrival order.
 */
#include "core/session/async_sync.h"

#include "core/session/suspend.h"

namespace corvane {

namespace {

template <typename Park>
asio::awaitable<void> suspend(Park park) {
  co_await detail::suspend_for<bool>([park](std::function<void(bool)> resume) mutable {
    park(std::function<void()>([resume] { resume(true); }));
  });
}

}  // namespace

bool AsyncSharedMutex::try_take(bool exclusive) {
  // Any queued waiter makes even a compatible newcomer wait, which keeps arrival order.
  if (writer_ || !waiting_.empty()) return false;
  if (exclusive) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<void> AsyncSharedMutex::acquire(bool exclusive) {
  {
    std::lock_guard lock(mutex_);
    if (try_take(exclusive)) co_return;
  }
  co_await suspend([this, exclusive](std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (try_take(exclusive)) {
      lock.unlock();
      resume();
      return;
    }
    waiting_.push_back({exclusive, std::move(resume)});
  });
}

std::vector<std::function<void()>> AsyncSharedMutex::admit_waiters() {
  std::vector<std::function<void()>> admitted;
  // Admits a prefix of the queue: with no holder, [reader, reader, writer] admits both readers and
  // stops at the writer, since readers_ is then 2.
  while (!waiting_.empty() && !writer_) {
    Waiter& next = waiting_.front();
    if (next.exclusive) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    admitted.push_back(std::move(next.resume));
    waiting_.pop_front();
  }
  return admitted;
}

void AsyncSharedMutex::unlock_shared() {
  std::vector<std::function<void()>> admitted;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    admitted = admit_waiters();
  }
  for (auto& resume : admitted) resume();
}

void AsyncSharedMutex::unlock() {
  std::vector<std::function<void()>> admitted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    admitted = admit_waiters();
  }
  for (auto& resume : admitted) resume();
}

void AsyncEvent::set() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    // A repeated set is a no-op.
    if (set_) return;
    set_ = true;
    waiting.swap(waiting_);
  }
  for (auto& resume : waiting) resume();
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> AsyncEvent::wait() {
  if (is_set()) co_return;
  co_await suspend([this](std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (set_) {
      lock.unlock();
      resume();
      return;
    }
    waiting_.push_back(std::move(resume));
  });
}

}  // namespace corvane
