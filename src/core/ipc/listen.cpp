/*
 * Runs the accept loop for a local socket. accept_until_stopped creates a strand and awaits
 * accept_loop on it. accept_loop opens the Listener and calls on_started whether opening succeeded
 * or failed. It then spawns close_on_stop and serves each accepted socket on a strand of its own.
 * Transient accept errors pause 100 ms and retry; a fired stop returns normally; any other error
 * throws.
 */
#include "core/ipc/listen.h"

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/base/error.h"

namespace corvane::ipc {

namespace {

bool is_transient(const asio::error_code& ec) {
  // Only system-category codes count: running out of descriptors, buffers or memory, an aborted
  // connection, or an interrupted call.
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> close_on_stop(std::shared_ptr<Listener> listener, std::shared_ptr<ShutdownSignal> stop) {
  co_await stop->wait();
  asio::error_code ignored;
  // Closing the acceptor makes the pending async_accept complete with an error, and the loop then
  // sees stop fired.
  listener->acceptor().close(ignored);
}

// Runs on the listener's strand, like close_on_stop, so the two never race.
asio::awaitable<void> accept_loop(AcceptLoop texts, std::filesystem::path path, std::shared_ptr<ShutdownSignal> stop,
                                  std::function<asio::awaitable<void>(Socket)> serve,
                                  asio::any_io_executor connection_executor) {
  auto strand = co_await asio::this_coro::executor;
  std::shared_ptr<Listener> listener;
  try {
    listener = with_context(texts.create_context, [&] { return std::shared_ptr<Listener>(Listener::open(strand, path)); });
  } catch (...) {
    // on_started still runs on failure, so the caller waiting for both servers' reports is not
    // left hanging.
    if (texts.on_started) texts.on_started();
    throw;
  }
  spdlog::info(fmt::runtime(texts.listening_text), path.string());
  if (texts.on_started) texts.on_started();
  // The spawned task holds the listener's shared_ptr, keeping the acceptor alive until the stop.
  asio::co_spawn(strand, close_on_stop(listener, stop), asio::detached);

  for (;;) {
    auto [ec, socket] = co_await listener->acceptor().async_accept(
        asio::make_strand(connection_executor), asio::experimental::as_tuple(asio::use_awaitable));
    // The stop check comes before the error check, so the error caused by closing the acceptor is
    // never reported.
    if (stop->fired()) {
      spdlog::info(fmt::runtime(texts.stopped_text));
      co_return;
    }
    if (ec && is_transient(ec)) {
      // Out of descriptors or memory for the moment: wait for connections to close
      // rather than stopping the server, which any local client could provoke.
      spdlog::warn("{}: {}; retrying", texts.accept_context, ec.message());
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) throw Error::from_os(ec.value()).with_context(texts.accept_context);
    auto text = texts.client_error_text;
    // A handler that throws is logged at debug level only and does not stop the loop.
    asio::co_spawn(socket.get_executor(), serve(std::move(socket)), [text](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        spdlog::debug(fmt::runtime(text), e.what());
      }
    });
  }
}

}  // namespace

asio::awaitable<void> accept_until_stopped(const AcceptLoop& texts, const std::filesystem::path& path,
                                           std::shared_ptr<ShutdownSignal> stop,
                                           std::function<asio::awaitable<void>(Socket)> serve) {
  auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(executor);
  // Awaiting the spawned loop passes its exceptions, from creation or from a fatal accept, on to
  // the caller.
  co_await asio::co_spawn(strand, accept_loop(texts, path, std::move(stop), std::move(serve), executor),
                          asio::use_awaitable);
}

}  // namespace corvane::ipc
