#pragma once
// The accept loop shared by both servers.

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/ipc/socket.h"
#include "core/session/stop.h"

namespace corvane::ipc {

// Serves one accepted connection.
using ConnectionHandler = std::function<asio::awaitable<void>(Socket)>;

struct AcceptLoop {
  std::string create_context;   // context of a failure to create the socket
  std::string listening_text;   // info line, "{}" is the socket path
  std::string stopped_text;     // info line when the stop signal ends the loop
  std::string accept_context;   // context of an accept failure
  std::string client_error_text;  // debug line for a failed connection, "{}" is the error
  std::function<void()> on_started;  // once listening, or once creating the socket failed
};

// Listens on `path` until `stop` fires, starting `serve` for every connection on a
// strand of its own. Errors escaping `serve` end only that connection.
asio::awaitable<void> accept_until_stopped(const AcceptLoop& texts, const std::filesystem::path& path,
                                           std::shared_ptr<ShutdownSignal> stop,
                                           ConnectionHandler serve);

}  // namespace corvane::ipc
