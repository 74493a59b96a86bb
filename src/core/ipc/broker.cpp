#include "core/ipc/broker.h"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/ipc/control_server.h"
#include "core/ipc/runtime_server.h"

namespace corvane::ipc {

namespace {

asio::awaitable<std::optional<Error>> outcome_of(asio::awaitable<void> server) {
  try {
    co_await std::move(server);
  } catch (const Error& e) {
    co_return e;
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ServeOutcome> serve_until_stopped(BrokerInputs in) {
  auto executor = co_await asio::this_coro::executor;
  auto runtime_stop = std::make_shared<ShutdownSignal>();
  auto control_stop = std::make_shared<ShutdownSignal>();
  asio::co_spawn(executor, run_stop_coordinator(*in.lock_signal, {runtime_stop, control_stop}), asio::detached);

  // Each server reports once that it is listening or has failed; the second report
  // means both have.
  auto pending = std::make_shared<std::atomic<int>>(2);
  auto started = [pending, on_started = in.on_started] {
    if (pending->fetch_sub(1) == 1 && on_started) on_started();
  };
  RuntimeServerInputs runtime{in.state, in.audit, in.config, runtime_stop, in.blocking, in.grants, in.runtime_socket,
                              started};
  ControlServerInputs control{in.state, in.lock_signal, control_stop, in.control_socket, started};
  // Both servers run as tasks of their own; the last one to return wakes us.
  struct Join {
    std::atomic<int> running{2};
    AsyncEvent done;
    ServeOutcome outcome;
  };
  auto join = std::make_shared<Join>();
  auto finish = [join](std::optional<Error>& slot) {
    return [join, &slot](std::exception_ptr, std::optional<Error> error) {
      slot = std::move(error);
      if (join->running.fetch_sub(1) == 1) join->done.set();
    };
  };
  asio::co_spawn(executor, outcome_of(run_runtime_server(std::move(runtime))), finish(join->outcome.runtime_error));
  asio::co_spawn(executor, outcome_of(run_control_server(std::move(control))), finish(join->outcome.control_error));
  co_await join->done.wait();
  // Both servers are gone: wake the coordinator if nothing stopped it yet, and let
  // any later stop request return at once.
  in.lock_signal->close();
  co_return std::move(join->outcome);
}

}  // namespace corvane::ipc
