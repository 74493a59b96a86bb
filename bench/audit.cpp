// Audit store insert throughput: awaited single inserts from one writer and from
// four concurrent writers, and background recording (batched) from one writer.
// The database lives in a fresh folder under /tmp (a real disk: commits are synced).

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "core/audit/audit.h"

namespace corvane {
namespace {

std::filesystem::path fresh_db() {
  char tmpl[] = "/tmp/cvbenchXXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::path(tmpl) / "audit.db";
}

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

AuditEvent sample_event() {
  return {.event_type = AuditEventType::Allowed,
          .secret_name = "DATABASE_URL",
          .vault_name = "bench",
          .session_id = "0b5e7c1a-3c1f-4d2e-9a7b-5f0e8d6c4b3a"};
}

// One store shared by every thread of the awaited-insert runs.
AuditLog& shared_log() {
  static AuditLog log = run(AuditLog::open(fresh_db()));
  return log;
}

void BM_AwaitedInsert(benchmark::State& state) {
  AuditLog& log = shared_log();
  asio::io_context io;
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) co_await log.insert(sample_event());
  };
  auto done = asio::co_spawn(io, loop(), asio::use_future);
  io.run();
  done.get();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AwaitedInsert)->Threads(1)->Threads(4)->UseRealTime();

void BM_BackgroundRecord(benchmark::State& state) {
  auto path = fresh_db();
  AuditLog log = run(AuditLog::open(path));
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) log.record(sample_event());
    run(log.flush());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_BackgroundRecord)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
