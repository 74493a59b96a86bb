#pragma once
// Where corvane keeps its per-user and machine-wide files on this platform.

#include <filesystem>
#include <optional>

namespace corvane::platform {

// The per-user data folder "Corvane": $APPDATA/Corvane when APPDATA is set and
// non-empty, else $XDG_DATA_HOME/Corvane when that is absolute, else
// $HOME/.local/share/Corvane. Throws "APPDATA env var not set" when none applies.
std::filesystem::path data_dir();
// The same, or nullopt instead of the error.
std::optional<std::filesystem::path> data_dir_if_known();

// The machine-wide policy file: $ProgramData/Corvane/policy.toml when ProgramData
// is set, else /etc/corvane/policy.toml.
std::filesystem::path system_policy_path();

// The folder of the broker's sockets: $XDG_RUNTIME_DIR/corvane when XDG_RUNTIME_DIR
// is set, else /tmp/corvane-<uid>. Only builds the path.
std::filesystem::path runtime_dir();
// $CORVANE_RUNTIME_SOCKET / $CORVANE_CONTROL_SOCKET when set, else the socket of
// that name in runtime_dir().
std::filesystem::path runtime_socket_path();
std::filesystem::path control_socket_path();

}  // namespace corvane::platform
