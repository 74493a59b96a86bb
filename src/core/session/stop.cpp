/*
 * Implements the one-slot stop channel, the stop coordinator and the signal watcher. LockSignal
 * keeps a full flag, a queue of parked senders and one parked receiver under a mutex. Every resume
 * is called after the mutex is released, and close wakes all parked parties with false.
 * InterruptWatcher owns a signal_set on a strand and spawns one coroutine that waits for a signal,
 * runs the callback and sends a stop request.
 */
#include "core/session/stop.h"

#include "core/session/suspend.h"

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<bool> LockSignal::send() {
  {
    std::unique_lock lock(mutex_);
    if (closed_) co_return false;
    // A parked receiver takes the message directly, so the slot stays empty.
    if (receiver_) {
      auto receiver = std::exchange(receiver_, nullptr);
      lock.unlock();
      receiver(true);
      co_return true;
    }
    if (!full_) {
      full_ = true;
      co_return true;
    }
  }
  // The channel is full, so the sender parks, but only after rechecking under the mutex, since a
  // receive or close may have run since the block above.
  co_return co_await detail::suspend_for<bool>([this](std::function<void(bool)> resume) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      resume(false);
    } else if (!full_) {
      full_ = true;
      lock.unlock();
      resume(true);
    } else {
      senders_.push_back(std::move(resume));
    }
  });
}

asio::awaitable<bool> LockSignal::receive() {
  co_return co_await detail::suspend_for<bool>([this](std::function<void(bool)> resume) {
    std::unique_lock lock(mutex_);
    if (full_) {
      full_ = false;
      if (!senders_.empty()) {  // the next waiting sender's message takes the free slot
        full_ = true;
        auto sender = std::move(senders_.front());
        senders_.pop_front();
        lock.unlock();
        sender(true);
      } else {
        lock.unlock();
      }
      resume(true);
    } else if (closed_) {
      lock.unlock();
      resume(false);
    } else {
      receiver_ = std::move(resume);
    }
  });
}

void LockSignal::close() {
  std::deque<std::function<void(bool)>> senders;
  std::function<void(bool)> receiver;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    senders.swap(senders_);
    receiver = std::exchange(receiver_, nullptr);
  }
  for (auto& sender : senders) sender(false);
  if (receiver) receiver(false);
}

asio::awaitable<void> run_stop_coordinator(LockSignal& lock_signal,
                                           std::vector<std::shared_ptr<ShutdownSignal>> signals) {
  // The result is ignored: a closed channel also counts as the signal to stop.
  co_await lock_signal.receive();
  for (auto& signal : signals) signal->fire();
  // Closing after firing makes senders parked on the full slot, and any later send, return false.
  lock_signal.close();
}

struct InterruptWatcher::State {
  explicit State(const asio::any_io_executor& executor) : signals(asio::make_strand(executor)) {}
  asio::signal_set signals;
};

InterruptWatcher::InterruptWatcher(const asio::any_io_executor& executor, std::shared_ptr<LockSignal> lock_signal,
                                   std::function<void()> on_interrupt)
    : state_(std::make_shared<State>(executor)) {
  // The handlers are installed before the constructor returns, so an interrupt that
  // arrives right after it is already a stop request.
  asio::error_code ec;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    state_->signals.add(number, ec);
    // On the first failed add, ec stays set and the watcher is spawned with installed false, so it
    // sends the stop request at once.
    if (ec) break;
  }
  auto watch = [](std::shared_ptr<State> state, std::shared_ptr<LockSignal> lock_signal,
                  std::function<void()> on_interrupt, bool installed) -> asio::awaitable<void> {
    if (installed) {
      auto [wait_ec, number] = co_await state->signals.async_wait(kAsTuple);
      // Only cancellation from stop ends the watcher quietly; any other wait error falls through
      // to a stop request.
      if (wait_ec == asio::error::operation_aborted) co_return;  // stopped
    }
    if (on_interrupt) on_interrupt();
    co_await lock_signal->send();
  };
  asio::co_spawn(state_->signals.get_executor(),
                 watch(state_, std::move(lock_signal), std::move(on_interrupt), !ec), asio::detached);
}

InterruptWatcher::~InterruptWatcher() { stop(); }

void InterruptWatcher::stop() {
  // Cancelling keeps the handlers installed until the set is destroyed, so a second
  // Ctrl+C during shutdown does not kill the broker halfway.
  auto state = state_;
  // The cancel is posted to the set's strand, and the captured state outlives this object until it
  // runs.
  asio::post(state->signals.get_executor(), [state] { state->signals.cancel(); });
}

}  // namespace corvane
