/*
 * Serves the control socket. Each accepted connection goes through admit_peer, then its process
 * identity is captured, pinned by the peer's handle when one exists. Callers whose executable is
 * not a management exe get one refusal line and a drained close. Admitted callers may send many
 * lines. Each non-blank line is decoded and answered with one line, until end of stream, an
 * oversized line or an error. run_control_server puts the inputs behind a shared_ptr that every
 * connection handler shares, and hands the accept loop to accept_until_stopped.
 */
#include "core/ipc/control_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <spdlog/spdlog.h>

#include "core/base/error.h"
#include "core/identity/identity.h"
#include "core/ipc/framing.h"
#include "core/ipc/listen.h"
#include "core/ipc/messages.h"
#include "core/ipc/socket.h"
#include "core/policy/policy.h"

namespace corvane::ipc {

namespace {

// Makes awaited writes return their error code as a value instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Discards what the caller already sent before closing: closing with unread data
// would make the caller see a reset instead of the end of the stream.
void close_cleanly(Socket& socket) {
  // Shutting down the send side first lets the caller read the refusal followed by end of stream.
  // The non-blocking drain then ends at the first read that returns 0, whether at end of stream,
  // on would-block or on any other error.
  asio::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.non_blocking(true, ignored);
  char sink[4096];
  while (socket.read_some(asio::buffer(sink), ignored) > 0) {
  }
  socket.close(ignored);
}

asio::awaitable<ControlResponse> answer(const ControlServerInputs& in, ControlRequest request) {
  ControlResponse response;
  response.ok = true;
  // Lock only reports ok once the send returns; it carries no status fields.
  if (request == ControlRequest::Lock) {
    co_await in.lock_signal->send();  // a closed channel means the stop has begun: fine
    co_return response;
  }
  // Status is read under the session state's read lock. With no session, vault_name stays unset
  // and active is false.
  auto lock = co_await in.state->read();
  if (const Session* session = lock.session()) {
    response.vault_name = session->vault_name;
    response.active = session->is_active();
  } else {
    response.active = false;
  }
  co_return response;
}

asio::awaitable<void> serve_connection(std::shared_ptr<const ControlServerInputs> in, Socket socket) {
  auto peer = admit_peer(socket, "control pipe");
  // An empty result from admit_peer drops the connection without any reply.
  if (!peer) co_return;
  ProcessIdentity identity = with_context("recording control grant", [&] {
    return peer->handle ? ProcessIdentity::capture(std::move(*peer->handle)) : ProcessIdentity::capture(peer->pid);
  });
  if (!is_management_exe(identity.exe_path)) {
    std::string_view refusal = "{\"ok\":false,\"error\":\"unauthorized\"}\n";
    // The result of the refusal write is ignored; the connection is closed either way.
    co_await asio::async_write(socket, asio::buffer(refusal), kAsTuple);
    spdlog::warn("control pipe: rejected caller PID {} (not in management exe list)", identity.pid);
    close_cleanly(socket);
    co_return;
  }

  LineReader reader(socket);
  for (;;) {
    // The +2 lets a line at the limit still carry "\r\n". A longer line is returned cut at limit+2
    // bytes; for a 70000-byte line that is 65538 bytes, and 65538 > 65536 drops the connection.
    LineRead read = co_await reader.read_line(kMaxControlLineLength + 2);
    if (read.status == LineRead::Status::End) co_return;
    if (read.status == LineRead::Status::Failed)
      throw Error::from_os(read.error.value()).with_context("control pipe read");
    // Invalid UTF-8 ends the connection by throwing; the accept loop only logs it at debug level.
    if (!is_valid_utf8(read.line)) throw Error("stream did not contain valid UTF-8").with_context("control pipe read");
    if (std::size_t length = request_length(read.line); length > kMaxControlLineLength) {
      spdlog::warn("oversized control request ({} bytes) from pid {} — dropping connection", length, identity.pid);
      co_return;
    }
    std::string_view text = trim_unicode_whitespace(read.line);
    // Blank or whitespace-only lines get no reply.
    if (text.empty()) continue;

    ControlResponse response;
    // An undecodable line is still answered, with error "invalid_request", and the connection
    // stays open.
    if (auto request = decode_control_request(text)) response = co_await answer(*in, *request);
    else response.error = "invalid_request";

    std::string line;
    try {
      line = encode_control_response(response);
    } catch (const std::exception&) {
      line.clear();  // an unencodable response goes out as an empty line
    }
    line.push_back('\n');
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kAsTuple);
    if (ec) throw Error::from_os(ec.value()).with_context("control pipe write");
  }
}

}  // namespace

bool is_management_exe(const std::filesystem::path& exe_path) {
  auto name = exe_file_name(exe_path);
  if (!name) return false;
  // A path with no file name fails; otherwise each listed name is tried with exe_name_matches.
  for (auto exe : kManagementExes)
    if (exe_name_matches(exe, *name)) return true;
  return false;
}

asio::awaitable<void> run_control_server(ControlServerInputs inputs) {
  auto in = std::make_shared<const ControlServerInputs>(std::move(inputs));
  AcceptLoop texts{fmt::format("creating named pipe {}", in->socket_path.string()),
                   "Corvane control pipe listening on {}", "control pipe server stopped", "control pipe accept",
                   "control client error: {}", in->on_started};
  // Named and moved rather than built inside the co_await (see the runtime server).
  ConnectionHandler serve = [in](Socket socket) { return serve_connection(in, std::move(socket)); };
  // Copies the stop pointer so that `in`, which the handler still shares, keeps its own.
  auto stop = in->stop;
  co_await accept_until_stopped(texts, in->socket_path, std::move(stop), std::move(serve));
}

}  // namespace corvane::ipc
