#pragma once
// The runtime socket: application processes ask for secret names and values. Each
// request is decided in a fixed order: identity, session, launch grant or access
// policy, vault.

#include <filesystem>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/audit/audit.h"
#include "core/config/project_config.h"
#include "core/grants/grants.h"
#include "core/session/session.h"
#include "core/session/stop.h"

namespace corvane::ipc {

struct RuntimeServerInputs {
  std::shared_ptr<SessionState> state;
  AuditLog audit;  // "allowed" and "denied" are recorded in the background
  std::shared_ptr<const ProjectConfig> config;  // with the system policy applied
  std::shared_ptr<ShutdownSignal> stop;
  asio::any_io_executor blocking;  // vault reads run here, never on the event loop
  GrantTable* grants = &GrantTable::global();
  std::filesystem::path socket_path;
  std::function<void()> on_started;  // once listening, or once creating the socket failed
};

// Serves until `stop` fires. Throws Error when the socket cannot be created
// ("creating named pipe corvane-runtime") or accepting fails ("pipe accept").
// Connections already open keep being served after it returns.
asio::awaitable<void> run_runtime_server(RuntimeServerInputs inputs);

}  // namespace corvane::ipc
