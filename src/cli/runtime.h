#pragma once
// The asynchronous runtime every command runs on: an io_context served by a few
// threads, plus a separate pool for blocking work (vault reads, key derivation,
// waits for child processes) so that it never stalls the I/O threads.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <type_traits>

namespace corvane::cli {

class Runtime {
 public:
  // `threads` I/O threads (0: one per processor, between 2 and 4). Throws when the
  // threads cannot be set up.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `main_task` on the runtime until it completes and returns its result; an
  // exception escaping it is rethrown here. Work still pending when it completes
  // is abandoned: returning from the main task ends the program.
  int run(std::function<asio::awaitable<int>()> main_task);

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }

 private:
  unsigned threads_;
  // Declared before io_ so that it outlives it: abandoned tasks destroyed with io_
  // may still refer to the pool.
  asio::thread_pool pool_;
  asio::io_context io_;
};

// The runtime of this process; only valid while one exists.
Runtime& runtime();

// Runs `work` on the blocking pool of runtime() and resumes the caller with its
// result; an exception thrown by `work` is rethrown in the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    co_await asio::co_spawn(
        runtime().blocking_pool(), [&work]() -> asio::awaitable<void> { work(); co_return; },
        asio::use_awaitable);
  } else {
    // Through an optional, so that results need not be default-constructible.
    std::optional<Result> result = co_await asio::co_spawn(
        runtime().blocking_pool(),
        [&work]() -> asio::awaitable<std::optional<Result>> { co_return std::optional<Result>(work()); },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace corvane::cli
