/*
 * Sizes the I/O thread count, keeps a pointer to the live Runtime for runtime(), and runs a main
 * coroutine on the io_context until it completes.
 */
#include "cli/runtime.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace corvane::cli {
namespace {

Runtime* current = nullptr;

unsigned io_threads(unsigned requested) {
  if (requested != 0) return requested;
  // An unknown count (0) or a single processor gives 2 threads; 8 processors give 4.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : threads_(io_threads(threads)), pool_(threads_), io_(static_cast<int>(threads_)) {
  current = this;
}

Runtime::~Runtime() {
  pool_.join();
  if (current == this) current = nullptr;
}

Runtime& runtime() { return *current; }

int Runtime::run(std::function<asio::awaitable<int>()> main_task) {
  int status = 1;
  std::exception_ptr failure;
  // The work guard keeps io_.run from returning early; only the completion handler's stop ends the
  // run.
  auto keep_running = asio::make_work_guard(io_);
  asio::co_spawn(io_, std::move(main_task), [&](std::exception_ptr e, int result) {
    failure = e;
    status = result;
    io_.stop();
  });

  std::vector<std::thread> workers;
  // The calling thread serves as one of the threads_ I/O threads, so only threads_ - 1 workers are
  // started.
  for (unsigned i = 1; i < threads_; ++i) workers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& worker : workers) worker.join();

  if (failure) std::rethrow_exception(failure);
  return status;
}

}  // namespace corvane::cli
