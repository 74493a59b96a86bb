#pragma once
// The broker's stop machinery. Interrupts, the control socket's `lock` and the end
// of `run` all send on one LockSignal; the stop coordinator takes the first message
// and fires every server's ShutdownSignal, so concurrent requests make one stop.

#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/session/async_sync.h"

namespace corvane {

// A channel of stop requests with room for one.
class LockSignal {
 public:
  // Waiters resume on their own executors; the argument is accepted for callers
  // that create the signal beside other executor-bound objects.
  explicit LockSignal(const asio::any_io_executor& = {}) {}

  // Waits while the channel is full. False when it was closed (the stop has begun).
  asio::awaitable<bool> send();
  // The next request; false when the channel was closed.
  asio::awaitable<bool> receive();
  void close();

 private:
  std::mutex mutex_;
  bool full_ = false;
  bool closed_ = false;
  std::deque<std::function<void(bool)>> senders_;  // waiting for room
  std::function<void(bool)> receiver_;             // waiting for a message
};

// Fired once to make one server stop accepting and return.
class ShutdownSignal {
 public:
  void fire() { event_.set(); }
  bool fired() const { return event_.is_set(); }
  asio::awaitable<void> wait() { return event_.wait(); }

 private:
  AsyncEvent event_;
};

// Waits for the first stop request (or the channel closing), fires every signal,
// then closes the channel so that later senders return at once.
asio::awaitable<void> run_stop_coordinator(LockSignal& lock_signal,
                                           std::vector<std::shared_ptr<ShutdownSignal>> signals);

// Turns SIGINT, SIGTERM and SIGHUP into one stop request. `on_interrupt` runs before
// the request is sent (e.g. to print a line). When the signals cannot be watched the
// request is sent at once. Stop it once the broker has stopped.
class InterruptWatcher {
 public:
  InterruptWatcher(const asio::any_io_executor& executor, std::shared_ptr<LockSignal> lock_signal,
                   std::function<void()> on_interrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
