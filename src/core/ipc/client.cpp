/*
 * One-shot clients of a running broker. Each request follows the same steps: connect, adding the
 * caller's context to any failure; write one line ended by "\n"; read one line capped at
 * kMaxClientResponse; then parse it. send_control_request talks to the control socket and decodes
 * with the message codec. query_names talks to the runtime socket and checks the JSON itself.
 */
#include "core/ipc/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/ipc/framing.h"
#include "core/ipc/socket.h"
#include "core/platform/paths.h"

namespace corvane::ipc {

namespace {

// A response line is small; this only stops a confused peer from growing memory.
constexpr std::size_t kMaxClientResponse = kMaxResponseLength + 2;

// Rethrows the same Error object with the caller's context added, rather than wrapping it.
asio::awaitable<Socket> connect_or_throw(const std::filesystem::path& path, std::string_view context) {
  try {
    co_return co_await connect_to(path);
  } catch (Error& e) {
    e.add_context(std::string(context));
    throw;
  }
}

asio::awaitable<void> write_line(Socket& socket, std::string line, std::string_view context) {
  // The line is taken by value, so the "\n" is appended to this call's own copy; async_write
  // either sends the whole buffer or reports an error.
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) throw Error::from_os(ec.value()).with_context(std::string(context));
}

// A fresh reader per call, because only one response is read per connection. End of stream with
// nothing read is not an error here: it yields an empty string, which the parsers then reject.
asio::awaitable<std::string> read_response(Socket& socket, std::string_view context) {
  LineReader reader(socket);
  // A response longer than the cap comes back cut at kMaxClientResponse bytes with no "\n", and
  // parsing then fails.
  LineRead read = co_await reader.read_line(kMaxClientResponse);
  if (read.status == LineRead::Status::Failed)
    throw Error::from_os(read.error.value()).with_context(std::string(context));
  co_return std::string(read.line);
}

}  // namespace

asio::awaitable<ControlResponse> send_control_request(ControlRequest request) {
  Socket socket = co_await connect_or_throw(platform::control_socket_path(),
                                            "connecting to corvane-control (is the vault unlocked?)");
  co_await write_line(socket, encode_control_request(request), "sending control request");
  std::string line = co_await read_response(socket, "reading control response");
  co_return with_context("parsing control response", [&] {
    // UTF-8 is checked first because trim_unicode_whitespace requires valid input.
    if (!is_valid_utf8(line)) throw Error("response is not valid UTF-8");
    std::string_view text = trim_unicode_whitespace(line);
    if (text.empty()) throw Error("empty response");
    return decode_control_response(text);
  });
}

asio::awaitable<std::vector<std::string>> query_names() {
  Socket socket = co_await connect_or_throw(platform::runtime_socket_path(), "connecting to runtime pipe");
  co_await write_line(socket, R"({"op":"list_secrets"})", "sending IPC request to runtime pipe");
  std::string line = co_await read_response(socket, "reading IPC response");
  // Parses with exceptions disabled; a discarded value marks malformed JSON.
  auto response = nlohmann::json::parse(line, nullptr, false);
  if (response.is_discarded()) throw error("invalid JSON").with_context("parsing IPC response");
  auto ok = response.is_object() ? response.find("ok") : response.end();
  auto names = response.is_object() ? response.find("names") : response.end();
  // Every shape other than "ok": true together with a "names" array fails with the same message.
  if (ok == response.end() || *ok != true || names == response.end() || !names->is_array())
    throw Error("vault_locked or no names in response");
  std::vector<std::string> out;
  // Entries in the array that are not strings are skipped without an error.
  for (const auto& n : *names)
    if (n.is_string()) out.push_back(n.get<std::string>());
  co_return out;
}

}  // namespace corvane::ipc
