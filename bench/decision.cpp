// The broker's per-request identity work: capturing a client, walking its ancestry and
// judging it, for a client six processes deep.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "../tests/unit/identity/process_line.h"
#include "core/config/project_config.h"
#include "core/identity/identity.h"
#include "core/policy/policy.h"

namespace {

namespace fs = std::filesystem;
using corvane::testing::ProcessLine;

const fs::path kProject = "/tmp";

// Five forks of this binary, the deepest running sleep in the project folder; all
// killed when the benchmark exits.
ProcessLine& client() {
  static ProcessLine line({"", "", "", "", "", kProject}, fs::path("/usr/bin/sleep"));
  return line;
}

corvane::AllowRule rule(std::string name, std::string exe, std::vector<std::string> secrets) {
  corvane::AllowRule r;
  r.name = std::move(name);
  r.exe_path = std::move(exe);
  r.parent_not = {"claude.exe", "cursor.exe", "windsurf.exe", "copilot.exe"};
  r.working_dir = "${PROJECT_ROOT}";
  r.secrets = std::move(secrets);
  return r;
}

// A handful of rules, the one that admits the client last.
const corvane::ProjectConfig& config() {
  static const corvane::ProjectConfig c = [] {
    corvane::ProjectConfig c;
    c.allow_list.rules = corvane::default_allow_rules();
    c.allow_list.rules.push_back(rule("python", "/usr/**/python3*", {"*"}));
    c.allow_list.rules.push_back(rule("api", "**\\api-server.exe", {"API_KEY", "DB_URL"}));
    c.allow_list.rules.push_back(rule("sleep", "/usr/**/sleep", {"API_KEY", "DB_URL"}));
    c.deny_list.always_deny = corvane::default_deny_list();
    c.deny_list.always_deny.push_back("aider.exe");
    c.deny_list.always_deny.push_back("Zed.exe");
    return c;
  }();
  return c;
}

void BM_Capture(benchmark::State& state) {
  std::uint32_t pid = client().leaf();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::ProcessIdentity::capture(pid));
}
BENCHMARK(BM_Capture);

void BM_IsSameProcess(benchmark::State& state) {
  auto id = corvane::ProcessIdentity::capture(client().leaf());
  for (auto _ : state) benchmark::DoNotOptimize(id.is_same_process());
}
BENCHMARK(BM_IsSameProcess);

void BM_BuildChain(benchmark::State& state) {
  std::uint32_t pid = client().leaf();
  for (auto _ : state) {
    auto chain = corvane::build_process_chain(pid);
    if (chain.size() != corvane::kMaxProcessChain) state.SkipWithError("chain is not six deep");
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_BuildChain);

void BM_EvaluateAccess(benchmark::State& state) {
  auto chain = corvane::build_process_chain(client().leaf());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::evaluate_access(chain, "DB_URL", config(), kProject));
}
BENCHMARK(BM_EvaluateAccess);

// What the broker does for a get_secret without a launch grant.
void BM_Decision(benchmark::State& state) {
  std::uint32_t pid = client().leaf();
  for (auto _ : state) {
    auto verdict = corvane::evaluate_access(corvane::build_process_chain(pid), "DB_URL", config(), kProject);
    if (verdict) state.SkipWithError(verdict->c_str());
  }
}
BENCHMARK(BM_Decision);

}  // namespace

BENCHMARK_MAIN();
