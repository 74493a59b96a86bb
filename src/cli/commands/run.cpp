// `corvane run <program> [args...]`: starts the program with a launch grant, either
// beside a broker that is already serving (attached) or as a short-lived broker of
// its own that serves the program for as long as it runs (standalone).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "cli/commands/commands.h"
#include "cli/launcher.h"
#include "cli/project.h"
#include "cli/broker_support.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/config/system_policy.h"
#include "core/grants/grants.h"
#include "core/ipc/broker.h"
#include "core/ipc/client.h"
#include "core/platform/hardening.h"
#include "core/platform/launcher.h"
#include "core/platform/paths.h"
#include "core/policy/policy.h"
#include "core/session/async_sync.h"
#include "core/session/session.h"
#include "core/session/stop.h"
#include "core/vault/store.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

// Whether `dir` is `required` or lies inside it. Compared as text, by whole path
// components, so that /work/app2 is not taken to be inside /work/app.
bool inside(const std::string& dir, const std::string& required) {
  if (!dir.starts_with(required)) return false;
  return dir.size() == required.size() || required.ends_with('/') || dir[required.size()] == '/';
}

// The conditions of the matched rule that can be judged before anything is unlocked
// or started. The signature requirement is judged by the launcher, on the resolved file.
void check_launch_conditions(const ProcessRule& rule, const std::vector<std::string>& args,
                             const fs::path& project_dir) {
  const auto& words = rule.command;
  if (!words.empty() && (args.size() < words.size() || !std::equal(words.begin(), words.end(), args.begin()))) {
    throw error("command arguments do not match rule '{}'", rule.name);
  }
  if (rule.working_dir && !inside(project_dir.string(), *rule.working_dir)) {
    throw error("working directory '{}' is outside '{}' required by rule '{}'", project_dir.string(),
                *rule.working_dir, rule.name);
  }
}

LaunchRequest launch_request(const Run& args, const LaunchSecrets& found, std::string session_id) {
  LaunchRequest request;
  request.program = args.program;
  request.args = args.args;
  request.allowed_secrets = found.secrets;
  request.require_signed = found.rule.signed_;
  request.session_id = std::move(session_id);
  request.runtime_socket = platform::runtime_socket_path();
  return request;
}

asio::awaitable<std::uint32_t> run_attached(const Run& args, const fs::path& project_dir) {
  auto found = find_launch_secrets(args.program, project_dir);
  check_launch_conditions(found.rule, args.args, project_dir);
  co_return co_await launch(launch_request(args, found, kNoSessionId));
}

// The granted secrets as environment variables. A secret that cannot be one fails
// the command before anything is started, naming the secret but never its value.
asio::awaitable<std::vector<std::pair<std::string, Secret>>> read_injected(
    const UnlockedVault& vault, const std::vector<std::string>& names, const std::vector<std::string>& granted) {
  LaunchGrant grant;
  grant.allowed_secrets = {granted.begin(), granted.end()};
  std::vector<std::pair<std::string, Secret>> environment;
  for (const auto& name : names) {
    if (!grant.allows(name)) continue;
    std::optional<Secret> value = co_await run_blocking([&]() -> std::optional<Secret> {
      try {
        return vault.get(name);
      } catch (const std::exception&) {
        return std::nullopt;  // unreadable values are left out
      }
    });
    if (!value) continue;
    if (!platform::valid_env_name(name)) {
      throw error("secret '{}' cannot be placed in the environment: its name is not a valid variable name", name);
    }
    if (!platform::valid_env_value(value->view())) {
      throw error("secret '{}' cannot be placed in the environment: its value contains a NUL character", name);
    }
    environment.emplace_back(name, std::move(*value));
  }
  co_return environment;
}

// Starts the program once both sockets listen (or have failed to start), and asks
// the broker to stop when the program has ended, however it ended.
asio::awaitable<std::exception_ptr> launch_then_stop(LaunchRequest request, std::shared_ptr<AsyncEvent> sockets_ready,
                                                     std::shared_ptr<LockSignal> lock_signal, std::uint32_t& code) {
  std::exception_ptr failure;
  try {
    co_await sockets_ready->wait();
    code = co_await launch(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await lock_signal->send();
  co_return failure;
}

asio::awaitable<std::uint32_t> run_standalone(const Run& args, const fs::path& project_dir) {
  // Before any secret enters this process: no core files, no ptrace by our own user.
  platform::harden_process();

  auto config = std::make_shared<ProjectConfig>(
      with_context("no corvane.toml found -- run `corvane init` first", [&] { return ProjectConfig::load(project_dir); }));
  SystemPolicy::load().apply(*config);
  auto found = find_launch_secrets(args.program, project_dir);
  check_launch_conditions(found.rule, args.args, project_dir);

  const std::string& vault_name = config->project.vault_name;
  say(fmt::format("Unlocking vault '{}'…\n", vault_name));
  std::shared_ptr<const UnlockedVault> vault;
  {
    Secret password = prompt_vault_password();
    vault = co_await run_blocking([&] {
      return with_context("failed to unlock vault", [&] {
        return std::make_shared<const UnlockedVault>(unlock_vault(vaults_dir(), vault_name, password.view()));
      });
    });
  }
  std::vector<std::string> names = co_await run_blocking([&]() -> std::vector<std::string> {
    try {
      return vault->names();
    } catch (const std::exception&) {
      return {};
    }
  });

  std::vector<std::pair<std::string, Secret>> injected;
  if (args.inject_env) {
    std::fputs("WARNING --inject-env: secrets will be visible to child sub-processes and in the environment.\n",
               stderr);
    injected = co_await read_injected(*vault, names, found.secrets);
  }
  say(fmt::format("Found {} secret(s). Starting runtime pipe...\n", names.size()));

  auto executor = runtime().executor();
  auto state = SessionState::create(executor);
  Session session = Session::create(std::move(vault), config->session, static_cast<std::uint32_t>(::getpid()), project_dir);
  const std::string session_id = session.session_id;
  const std::string session_vault = session.vault_name;
  co_await state->activate(std::move(session));

  AuditLog audit = co_await open_audit_log();
  co_await audit.insert(session_event(AuditEventType::SessionStarted, session_vault, session_id));

  ipc::BrokerInputs inputs{state,
                           audit,
                           config,
                           std::make_shared<LockSignal>(executor),
                           runtime().blocking_pool().get_executor(),
                           &GrantTable::global(),
                           platform::runtime_socket_path(),
                           platform::control_socket_path()};
  LaunchRequest request = launch_request(args, found, session_id);
  request.runtime_socket = inputs.runtime_socket;
  request.environment = std::move(injected);

  // A server that cannot start (another broker owns the socket) does not stop the
  // launch: the program then reaches that broker, or nothing. Server errors are
  // not reported: the program's outcome is what the command is about.
  auto servers_done = std::make_shared<AsyncEvent>();
  auto sockets_ready = std::make_shared<AsyncEvent>();
  inputs.on_started = [sockets_ready] { sockets_ready->set(); };
  asio::co_spawn(executor, ipc::serve_until_stopped(inputs),
                 [servers_done](std::exception_ptr, ipc::ServeOutcome) { servers_done->set(); });
  std::uint32_t code = 0;
  // Named rather than temporary: GCC 12 can destroy temporaries of a co_await
  // expression twice.
  auto launching = launch_then_stop(std::move(request), sockets_ready, inputs.lock_signal, code);
  std::exception_ptr failure = co_await std::move(launching);
  co_await servers_done->wait();

  co_await state->end();
  co_await audit.flush();
  co_await audit.insert(session_event(AuditEventType::SessionEnded, session_vault, session_id));
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

}  // namespace

asio::awaitable<void> run_run(Run args) {
  if (args.program.empty()) throw Error("Usage: corvane run <program> [args...]");
  auto project_dir = current_project_dir();
  bool attached = !args.inject_env && co_await session_already_active();
  std::uint32_t code = 0;
  if (attached) {
    code = co_await run_attached(args, project_dir);
  } else {
    code = co_await run_standalone(args, project_dir);
  }
  if (code != 0) throw error("'{}' exited with code {}", args.program, code);
}

}  // namespace corvane::cli
