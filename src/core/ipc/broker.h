#pragma once
// Serving a session: both sockets run side by side until one stop request arrives
// on the LockSignal (or the channel closes), then both stop accepting.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/audit/audit.h"
#include "core/base/error.h"
#include "core/config/project_config.h"
#include "core/grants/grants.h"
#include "core/session/session.h"
#include "core/session/stop.h"

namespace corvane::ipc {

struct BrokerInputs {
  std::shared_ptr<SessionState> state;
  AuditLog audit;
  std::shared_ptr<const ProjectConfig> config;
  std::shared_ptr<LockSignal> lock_signal;
  asio::any_io_executor blocking;
  GrantTable* grants = &GrantTable::global();
  std::filesystem::path runtime_socket;
  std::filesystem::path control_socket;
  // Called once, when both sockets are listening or have failed to start: the moment
  // to tell the user that clients may connect.
  std::function<void()> on_started;
};

struct ServeOutcome {
  std::optional<Error> runtime_error;
  std::optional<Error> control_error;
};

// Returns once both servers have returned: after the stop, or at once when both fail
// to start. A server that fails early leaves the other serving until the stop.
asio::awaitable<ServeOutcome> serve_until_stopped(BrokerInputs inputs);

}  // namespace corvane::ipc
