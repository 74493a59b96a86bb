#pragma once
// Parking a coroutine until another thread resumes it, for the waiting primitives.

#include <functional>
#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::detail {

// Suspends the calling coroutine and hands `park` a function that resumes it with a
// value, on the coroutine's own executor. `park` runs before any resumption.
template <typename Value, typename Park>
asio::awaitable<Value> suspend_for(Park park) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
      [park](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        park(std::function<void(Value)>([executor, shared](Value v) {
          asio::post(executor, [shared, v]() mutable { std::move(*shared)(v); });
        }));
      },
      asio::use_awaitable);
}

}  // namespace corvane::detail
