#pragma once
// Waiting primitives for coroutines on a multi-threaded asio runtime, which has none
// built in: a reader-writer lock and a one-shot event. Waiters are resumed on their
// own executor; nothing here blocks a thread.

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

namespace corvane {

// Any number of readers or one writer. Waiters are admitted in arrival order, so a
// waiting writer is not starved by a stream of readers.
class AsyncSharedMutex {
 public:
  asio::awaitable<void> lock_shared() { return acquire(false); }
  asio::awaitable<void> lock() { return acquire(true); }
  void unlock_shared();
  void unlock();

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> resume;
  };
  asio::awaitable<void> acquire(bool exclusive);
  bool try_take(bool exclusive);
  std::vector<std::function<void()>> admit_waiters();

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiting_;
};

// Set once; every wait before or after that completes.
class AsyncEvent {
 public:
  void set();
  bool is_set() const;
  asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace corvane
