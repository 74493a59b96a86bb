#pragma once
// The control socket: the product's own executables ask for the status or tell the
// broker to lock. Any other caller gets one "unauthorized" line and is disconnected.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/session/session.h"
#include "core/session/stop.h"

namespace corvane::ipc {

// Executable file names accepted on the control socket (ASCII case ignored; the
// ".exe" may be absent).
inline constexpr std::array<std::string_view, 2> kManagementExes = {"corvane.exe", "corvane-app.exe"};

bool is_management_exe(const std::filesystem::path& exe_path);

struct ControlServerInputs {
  std::shared_ptr<SessionState> state;
  std::shared_ptr<LockSignal> lock_signal;
  std::shared_ptr<ShutdownSignal> stop;
  std::filesystem::path socket_path;
  std::function<void()> on_started;  // once listening, or once creating the socket failed
};

// Serves until `stop` fires. Throws Error when the socket cannot be created
// ("creating named pipe {}") or accepting fails ("control pipe accept").
asio::awaitable<void> run_control_server(ControlServerInputs inputs);

}  // namespace corvane::ipc
