// Throughput and latency of get_secret against a broker served in this process over
// real local sockets: a vault of 100 secrets, 1, 16 and 128 concurrent connections,
// decided by the access policy or by a launch grant. Every value handed out is also
// audited, as in production. Reports requests per second, p50/p99 latency and the
// process's peak resident memory (VmHWM; broker and clients share the process).
//
//   build/bench/bench_broker --benchmark_counters_tabular=true

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/audit/audit.h"
#include "core/identity/identity.h"
#include "core/ipc/broker.h"
#include "core/vault/store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Secret names run SECRET_000 to SECRET_099, and each client request picks its name modulo this
// count, so every requested name exists in the vault.
constexpr int kSecrets = 100;

// Reads the VmHWM line of /proc/self/status; std::stod skips the leading spaces after the prefix
// and stops at the " kB" unit, so the kB value divided by 1024 gives MiB. Returns 0 when no such
// line is read.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// One broker for the whole run, on its own io_context and blocking pool.
class Broker {
 public:
  // Builds the vault in a fresh temporary folder, unlocks it into a session, opens the audit log
  // and starts serving, then returns only once the broker reports it has started.
  Broker() {
    char tmpl[] = "/tmp/cvbenchXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("APPDATA", dir_.c_str(), 1);
    auto vaults = dir_ / "Corvane" / "vaults";
    create_vault(vaults, "bench", "bench password");
    SecretMap secrets;
    for (int i = 0; i < kSecrets; ++i)
      secrets.emplace(fmt::format("SECRET_{:03}", i), Secret(std::string_view(std::string(48, 'a' + i % 26))));
    set_secrets(vaults, "bench", "bench password", secrets);

    auto config = std::make_shared<ProjectConfig>(ProjectConfig::new_project("bench", "bench"));
    // With signature checks off and one rule matching any path ending in bench_broker with every
    // secret, the policy path admits this benchmark binary itself.
    config->security.require_signature_check = false;
    config->allow_list.rules = {AllowRule{.name = "bench", .exe_path = "**/bench_broker", .signed_ = false, .secrets = {"*"}}};

    auto vault = std::make_shared<const UnlockedVault>(unlock_vault(vaults, "bench", "bench password"));
    auto state = SessionState::create(io_.get_executor());
    lock_signal_ = std::make_shared<LockSignal>();
    runtime_socket_ = dir_ / "rt.sock";
    // Captures by reference; this is sound only because the constructor blocks on its future
    // before any of those locals go away.
    auto setup = [&]() -> asio::awaitable<ipc::BrokerInputs> {
      co_await state->activate(Session::create(vault, {ExpiryMode::Terminal, 0}, ::getpid(), dir_));
      AuditLog audit = co_await AuditLog::open(dir_ / "Corvane" / "audit.db", blocking_.get_executor());
      co_return ipc::BrokerInputs{state,          audit, config, lock_signal_, blocking_.get_executor(),
                                  &GrantTable::global(), runtime_socket_, dir_ / "ctl.sock"};
    };
    // Without outstanding work io_context::run returns at once: hold some until the end.
    threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { io_.run(); });
    // Blocks until setup has run on io_, which works only because the two threads already run io_;
    // spawned before them, this get() would never return.
    auto inputs = asio::co_spawn(io_, setup(), asio::use_future).get();
    std::promise<void> started;
    // The benchmarks must not connect before the broker listens, so the constructor waits for this
    // callback.
    inputs.on_started = [&] { started.set_value(); };
    served_ = asio::co_spawn(io_, ipc::serve_until_stopped(inputs), asio::use_future);
    started.get_future().wait();
    // A copy is kept so the destructor can flush events still queued for writing.
    audit_ = inputs.audit;
  }
  // Teardown order matters: the lock signal makes serve_until_stopped finish, the audit flush
  // still needs io_ and the pool running, and only then is the work guard dropped, io_ stopped and
  // every thread joined before the folder is deleted.
  ~Broker() {
    asio::co_spawn(io_, lock_signal_->send(), asio::use_future).get();
    served_.get();
    asio::co_spawn(io_, audit_.flush(), asio::use_future).get();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
    fs::remove_all(dir_);
  }

  const fs::path& runtime_socket() const { return runtime_socket_; }

 private:
  fs::path dir_;
  asio::io_context io_;
  // Declared after io_, so it is constructed after the context it guards and destroyed before it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Two threads for blocking work; the broker inputs and the audit log both run on it.
  asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<LockSignal> lock_signal_;
  fs::path runtime_socket_;
  std::future<ipc::ServeOutcome> served_;
  AuditLog audit_;
};

// Built lazily on the first benchmark that needs it and destroyed at program exit, so all six runs
// share one broker.
Broker& broker() {
  static Broker instance;
  return instance;
}

// Returns a connected stream socket to the Unix socket at path, or -1 when connect fails.
int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  std::copy(p.begin(), p.end(), addr.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `count` get_secret requests one after another; returns each round trip.
std::vector<double> client(const fs::path& path, int count, int seed, std::atomic<int>& failures) {
  // One entry per request sent, in microseconds.
  std::vector<double> latencies;
  int fd = connect_to(path);
  // A connection that cannot be made counts all of its requests as failures and adds no latencies.
  if (fd < 0) {
    failures += count;
    return latencies;
  }
  std::string reply;
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    // The doubled braces are fmt escapes for literal JSON braces; for example seed 14 and i 90
    // request SECRET_004.
    auto line = fmt::format(R"({{"op":"get_secret","name":"SECRET_{:03}"}})" "\n", (seed + i) % kSecrets);
    auto start = Clock::now();
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    reply.clear();
    // Reads until a newline arrives; an error or closed connection ends the loop early, and the
    // incomplete reply then fails the check at the end of this iteration.
    while (reply.find('\n') == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    // Measured from just before send to the end of the reply, so broker decision, audit and socket
    // time are all included.
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Any reply that does not begin with {"ok":true counts as a failure but still contributes its
    // latency.
    if (reply.rfind(R"({"ok":true)", 0) != 0) ++failures;
  }
  ::close(fd);
  return latencies;
}

// range(0) is the number of concurrent connections and range(1) selects the launch-grant path
// instead of the policy.
void BM_GetSecret(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool grant_path = state.range(1) != 0;
  // Keeps about 2000 requests per run but at least 40 per connection: 1 connection sends 2000, 16
  // send 125 each, and 128 send 40 each (5120 in all).
  const int per_connection = std::max(40, 2000 / connections);
  auto& b = broker();

  std::optional<GrantGuard> grant;
  // Registers a grant for this very process, keyed by its pid and creation time (0 when the time
  // cannot be read); the guard lives until the function returns.
  if (grant_path) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    auto created = process_creation_time(pid).value_or(0);
    GrantTable::global().insert(LaunchGrant{.allowed_secrets = {"*"}, .process_created_at = created, .pid = pid});
    grant.emplace(GrantTable::global(), pid, created);
  }

  std::vector<double> all;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<std::future<std::vector<double>>> clients;
    // Seeds spaced by 7 make concurrent connections start on different secret names.
    for (int c = 0; c < connections; ++c)
      clients.push_back(std::async(std::launch::async, client, b.runtime_socket(), per_connection, c * 7,
                                   std::ref(failures)));
    for (auto& c : clients) {
      auto l = c.get();
      all.insert(all.end(), l.begin(), l.end());
    }
    // Manual time is the wall-clock span from the first launch to the last client finishing.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(all.begin(), all.end());
  // Nearest-rank by truncation: with 2000 samples p99 takes index 1979 of the sorted list (0.99 ×
  // 1999 = 1979.01), and an empty list yields 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["failures"] = failures.load();
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.SetLabel(grant_path ? "grant" : "policy");
}

// Six runs: 1, 16 and 128 connections, each with the policy and with the grant, every run a single
// iteration.
BENCHMARK(BM_GetSecret)
    ->ArgsProduct({{1, 16, 128}, {0, 1}})
    ->ArgNames({"conns", "grant"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
