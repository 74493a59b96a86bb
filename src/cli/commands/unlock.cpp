/*
 * Runs `corvane unlock`: hardens the process, loads the project configuration with system policy
 * applied, refuses if a session is already active, then unlocks the vault with a prompted password
 * and activates a session that holds it. It then writes the session file, records the start in the
 * audit log, and serves the runtime and control sockets until serve_until_stopped returns; the
 * lock signal it shares with the interrupt watcher is one way to end it. Teardown runs in a fixed
 * order (session file removed, session ended, audit flushed, end recorded), and server errors are
 * rethrown only after that, so a failed server still leaves the vault locked and the end recorded.
 */
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/broker_support.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/config/system_policy.h"
#include "core/ipc/broker.h"
#include "core/ipc/client.h"
#include "core/platform/hardening.h"
#include "core/platform/paths.h"
#include "core/session/session.h"
#include "core/session/stop.h"
#include "core/vault/store.h"

namespace corvane::cli {

asio::awaitable<void> run_unlock(Unlock) {
  // Before any secret enters this process: no core files, no ptrace by our own user.
  platform::harden_process();

  auto project_dir = current_project_dir();
  auto config = std::make_shared<ProjectConfig>(load_project_config(project_dir));
  SystemPolicy::load().apply(*config);

  // Checked after the configuration loads, so a missing or invalid corvane.toml is reported first,
  // and before the password prompt, so no password is asked for when the command would be refused
  // anyway.
  if (co_await session_already_active()) throw Error("A vault session is already active. Run `corvane lock` first.");

  const std::string& vault_name = config->project.vault_name;
  say(fmt::format("Unlocking vault '{}'…\n", vault_name));
  std::shared_ptr<const UnlockedVault> vault;
  {
    // The password lives only inside this block, so it is destroyed as soon as unlocking succeeds
    // or throws.
    Secret password = prompt_vault_password();
    vault = co_await run_blocking([&] {
      return with_context("failed to unlock vault", [&] {
        return std::make_shared<const UnlockedVault>(unlock_vault(vaults_dir(), vault_name, password.view()));
      });
    });
  }
  // A failure to list the names only makes the count read 0; it does not stop the unlock.
  std::size_t count = co_await run_blocking([&]() -> std::size_t {
    try {
      return vault->names().size();
    } catch (const std::exception&) {
      return 0;
    }
  });
  say(fmt::format("Found {} secret(s).\n", count));

  auto executor = runtime().executor();
  auto state = SessionState::create(executor);
  Session session = Session::create(std::move(vault), config->session, static_cast<std::uint32_t>(::getpid()), project_dir);
  // The session is still created and served when expiry is out of range; only this warning tells
  // the user it will not end by time.
  if (session.expiry_out_of_range)
    std::fprintf(stderr, "Warning: expiry_hours %u lies beyond the representable time; the session will not expire by time.\n",
                 config->session.expiry_hours);
  const std::string session_id = session.session_id;
  const std::string session_vault = session.vault_name;
  co_await state->activate(std::move(session));

  auto session_file = session_file_path();
  // Written only once the session is active, and removed again below after serving ends, on the
  // error paths too.
  write_session_file(session_file, session_id, session_vault);
  AuditLog audit = co_await open_audit_log();
  co_await audit.insert(session_event(AuditEventType::SessionStarted, session_vault, session_id));

  auto lock_signal = std::make_shared<LockSignal>(executor);
  // Ctrl+C is routed through the same lock signal the broker is given, so an interrupt ends
  // serving the same way as a lock.
  InterruptWatcher interrupts(executor, lock_signal, [] { say("\nShutting down…\n"); });
  ipc::BrokerInputs inputs{state,
                           audit,
                           config,
                           lock_signal,
                           runtime().blocking_pool().get_executor(),
                           &GrantTable::global(),
                           platform::runtime_socket_path(),
                           platform::control_socket_path()};
  // The paths are copied into the callback as strings because it runs later, once the servers have
  // started listening.
  inputs.on_started = [runtime_socket = inputs.runtime_socket.string(), control_socket = inputs.control_socket.string()] {
    say(fmt::format("Vault unlocked.\n  Runtime pipe : {}\n  Control pipe : {}\n"
                    "Press Ctrl+C or run `corvane lock` to lock the vault.\n",
                    runtime_socket, control_socket));
  };
  ipc::ServeOutcome outcome = co_await ipc::serve_until_stopped(inputs);
  // Stopped only after serving has returned, so an interrupt arriving during serving still reaches
  // the lock signal.
  interrupts.stop();

  remove_session_file(session_file);
  co_await state->end();
  // Values already handed out must be on record before the session's end is.
  co_await audit.flush();
  co_await audit.insert(session_event(AuditEventType::SessionEnded, session_vault, session_id));
  say("Vault locked.\n");

  // When both servers failed, only the runtime error is thrown.
  if (outcome.runtime_error) throw *outcome.runtime_error;
  if (outcome.control_error) throw *outcome.control_error;
}

}  // namespace corvane::cli
