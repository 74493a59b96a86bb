#include <cstdio>
#include <optional>

#include <fmt/core.h>

#include "cli/commands/commands.h"
#include "core/base/error.h"
#include "core/ipc/client.h"
#include "core/session/session.h"

namespace corvane::cli {

asio::awaitable<void> run_status(Status) {
  std::optional<ipc::ControlResponse> response;
  try {
    response = co_await ipc::send_control_request(ipc::ControlRequest::Status);
  } catch (const Error&) {
    // No broker: reported below as locked.
  }
  if (response && response->ok && response->active.value_or(false)) {
    fmt::print("Status: active\n  Vault: {}\n", response->vault_name.value_or("?"));
    co_return;
  }
  // Whatever session file is left belongs to no active session.
  remove_session_file(session_file_path());
  std::fputs(response ? "Status: locked\n" : "Status: locked (no active vault)\n", stdout);
}

}  // namespace corvane::cli
