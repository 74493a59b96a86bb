#pragma once
// The program's own clients of a running broker. Each call uses a fresh connection
// for exactly one request and one response, and never retries.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc/messages.h"

namespace corvane::ipc {

// Sends `request` on the control socket and returns the broker's answer, which may
// itself say `ok` false. Throws Error when there is no broker or the exchange fails.
asio::awaitable<ControlResponse> send_control_request(ControlRequest request);

// The secret names the running session serves to this process. Throws Error for any
// refusal or absence.
asio::awaitable<std::vector<std::string>> query_names();

}  // namespace corvane::ipc
