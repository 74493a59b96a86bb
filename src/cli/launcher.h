#pragma once
// Starting the program of `corvane run` with a launch grant: the program is resolved,
// checked against the rule's signature requirement, created held, granted, released
// and waited for. The grant exists before the program's first instruction and is
// removed when the launch ends, however it ends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/secret.h"
#include "core/grants/grants.h"

namespace corvane::cli {

// The variable that tells the program which runtime socket to ask. It carries no secret.
inline constexpr const char* kRuntimeSocketVariable = "CORVANE_RUNTIME_SOCKET";

struct LaunchRequest {
  std::string program;  // as typed
  std::vector<std::string> args;
  std::vector<std::string> allowed_secrets;  // the grant; "*" means every secret
  bool require_signed = false;
  std::string session_id = kNoSessionId;
  // The runtime socket named to the program; empty means the default location.
  std::filesystem::path runtime_socket;
  // Variables placed in the program's environment only (`--inject-env`).
  std::vector<std::pair<std::string, Secret>> environment;
};

// The executable `program` names, as an absolute path with every link resolved. A
// text without "/" is looked up in the absolute directories of PATH only (never the
// current directory), taking the first regular, executable file; a text with "/" is
// taken relative to the current directory. Errors: "could not find '{}' in PATH",
// "canonicalizing '{}'" over the system's reason.
std::filesystem::path resolve_program(std::string_view program);

// Runs the program to completion on the calling thread and returns its exit code
// (128 + N for a program ended by signal N), recording its grant in `grants`.
// Errors: those of resolve_program; "signature_invalid: {path}" when the rule needs a
// signed executable and the resolved one is not (nothing is started); "starting
// '{path}'" when it cannot be executed.
std::uint32_t launch_blocking(const LaunchRequest& request, GrantTable& grants = GrantTable::global());

// launch_blocking on the runtime's blocking pool, into the process-wide grant table.
asio::awaitable<std::uint32_t> launch(LaunchRequest request);

}  // namespace corvane::cli
