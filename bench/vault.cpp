// Costs of opening a vault and of the broker's per-request read.
//   bench_vault                              all benchmarks
//   bench_vault --benchmark_filter=Get       only the UnlockedVault::get hot path

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/base/random.h"
#include "core/base/time.h"
#include "core/crypto/kdf.h"
#include "core/vault/format.h"
#include "core/vault/store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The same password builds the vault and unlocks it in every benchmark.
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kName = "bench";

// A vault of 1,000 secrets with the default key-derivation cost, built once.
const fs::path& vault_dir() {
  // The initialiser runs once, on the first call, so the costly vault build is not timed by the
  // benchmark that triggers it.
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/cvbench.XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    SecretMap secrets;
    for (int i = 0; i < 1000; ++i) {
      // Names SECRET_0000 to SECRET_0999; each value embeds a fresh UUID, so no two values are
      // equal.
      secrets.emplace(fmt::format("SECRET_{:04}", i),
                      Secret(fmt::format("postgres://user:{}@db.example.com:5432/app", new_uuid_v4())));
    }
    NewVault v = build_vault_v2(kName, kPassword, secrets, new_uuid_v4(), now_rfc3339());
    atomic_write(vault_path(d, kName), write_vault_v2(v.file));
    // Runs at exit, when vault_dir() returns the already-built static path rather than building
    // again.
    std::atexit([] { fs::remove_all(vault_dir()); });
    return d;
  }();
  return dir;
}

void BM_DeriveKeyDefault(benchmark::State& state) {
  // One salt for every iteration, so each iteration times only the key derivation at the default
  // cost.
  const std::string salt = new_salt_string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(derive_key(kPassword, salt, kDefaultMemKib, kDefaultIters, kDefaultParallelism));
  }
}
BENCHMARK(BM_DeriveKeyDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnlockAndGet(benchmark::State& state) {
  const fs::path& dir = vault_dir();
  for (auto _ : state) {
    // Every iteration unlocks from the file on disk again, then reads one of the 1,000 secrets.
    UnlockedVault v = unlock_vault(dir, kName, kPassword);
    benchmark::DoNotOptimize(v.get("SECRET_0500"));
  }
}
BENCHMARK(BM_UnlockAndGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnlockedVaultGet(benchmark::State& state) {
  // Unlocked once before the loop, so only the lookup of SECRET_0500 is timed.
  const UnlockedVault v = unlock_vault(vault_dir(), kName, kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(v.get("SECRET_0500"));
}
BENCHMARK(BM_UnlockedVaultGet)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
