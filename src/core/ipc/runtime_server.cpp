/*
 * Runs the runtime socket server. run_runtime_server wraps its inputs in one shared Shared object
 * and hands serve_connection to accept_until_stopped. Each connection is checked for the same
 * user, its process identity is captured once, and lines are then read under a per-read timeout,
 * decoded and answered one at a time. decide checks that the peer is still the same process;
 * get_secret and list_secrets then consult the session under the state's read lock, copy out what
 * they need, and read the vault on the blocking executor after the lock is released.
 */
#include "core/ipc/runtime_server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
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

// Completion yields an (error_code, bytes) tuple instead of throwing, so send can add its own
// context to a failure.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kIdentityUnknown = "identity_unknown";

// Held through a shared_ptr that the connection handler and every serve_connection capture, so the
// inputs stay alive while any connection is still open.
struct Shared {
  RuntimeServerInputs in;
};

// What a handler copies out of the session under the read lock.
struct Held {
  std::shared_ptr<const UnlockedVault> vault;
  std::string vault_name;
  std::string session_id;
};

// The session check common to every request: nullopt with `refusal` set when the
// request cannot be served.
std::optional<IpcResponse> session_refusal(const Session* session) {
  // A missing session means the vault is locked; a session that is present but inactive has
  // expired.
  if (session == nullptr) return IpcResponse::failure("vault_locked");
  if (!session->is_active()) return IpcResponse::failure("session_expired");
  return std::nullopt;
}

// The policy's reason for refusing `name` to `pid`, "identity_unknown" when the
// process chain cannot be built, or nothing when allowed.
std::optional<std::string> policy_refusal(const Shared& shared, std::uint32_t pid, std::string_view name,
                                          const Session& session) {
  // With the identity check turned off, every name is allowed to every process.
  if (!shared.in.config->security.require_identity_check) return std::nullopt;
  ProcessChain chain;
  try {
    chain = build_process_chain(pid);
  } catch (const std::exception& e) {
    spdlog::warn("build_process_chain({}): {}", pid, e.what());
    // A chain that cannot be built is reported with this sentinel, which callers turn into an
    // identity_unknown error instead of access_denied.
    return std::string(kIdentityUnknown);
  }
  return evaluate_access(chain, name, *shared.in.config, session.project_root);
}

asio::awaitable<IpcResponse> list_secrets(const Shared& shared, std::uint32_t pid) {
  std::shared_ptr<const UnlockedVault> vault;
  {
    auto lock = co_await shared.in.state->read();
    const Session* session = lock.session();
    if (auto refusal = session_refusal(session)) co_return std::move(*refusal);
    // Listing is checked against the policy with an empty name.
    if (auto reason = policy_refusal(shared, pid, "", *session)) {
      if (*reason == kIdentityUnknown) co_return IpcResponse::failure(kIdentityUnknown);
      co_return IpcResponse::failure("access_denied", std::move(*reason));
    }
    // Copying the shared_ptr keeps the vault alive after the read lock is released.
    vault = session->vault;
  }
  // Listing decrypts the vault file: do it on the blocking pool, outside the lock.
  std::vector<std::string> names;
  try {
    // Named rather than temporary: GCC 12 can destroy temporaries of a co_await
    // expression twice, which would release `vault` early.
    auto list = [vault]() -> asio::awaitable<std::vector<std::string>> { co_return vault->names(); };
    names = co_await asio::co_spawn(shared.in.blocking, std::move(list), asio::use_awaitable);
  } catch (const std::exception&) {
    names.clear();
  }
  IpcResponse response;
  response.ok = true;
  response.names = std::move(names);
  co_return response;
}

asio::awaitable<Secret> read_value(std::shared_ptr<const UnlockedVault> vault, std::string name) {
  co_return vault->get(name);
}

asio::awaitable<IpcResponse> get_secret(const Shared& shared, std::uint32_t pid, const std::string& name) {
  std::optional<LaunchGrant> grant;
  // The grant is looked up by pid together with the process creation time. When that time cannot
  // be read, no grant is used and the policy decides instead.
  if (auto created = process_creation_time(pid)) grant = shared.in.grants->lookup(pid, *created);
  // A grant that exists but does not cover the name refuses before the session is looked at, and
  // this refusal is not audited.
  if (grant && !grant->allows(name))
    co_return IpcResponse::failure("access_denied", fmt::format("secret '{}' not in process grant", name));

  Held held;
  std::optional<std::string> refusal;
  {
    auto lock = co_await shared.in.state->read();
    const Session* session = lock.session();
    if (auto response = session_refusal(session)) co_return std::move(*response);
    // The policy runs only when there is no grant. It runs inside the lock because it needs the
    // session's project root.
    if (!grant) refusal = policy_refusal(shared, pid, name, *session);
    held = {session->vault, session->vault_name, session->session_id};
  }
  // identity_unknown returns without an audit entry. Every other refusal is recorded as Denied,
  // with the policy's reason, before access_denied is returned.
  if (refusal && *refusal == kIdentityUnknown) co_return IpcResponse::failure(kIdentityUnknown);
  if (refusal) {
    AuditLog(shared.in.audit).record(AuditEvent{.event_type = AuditEventType::Denied,
                                      .secret_name = name,
                                      .vault_name = held.vault_name,
                                      .reason = *refusal,
                                      .session_id = held.session_id});
    co_return IpcResponse::failure("access_denied", std::move(*refusal));
  }

  IpcResponse response;
  try {
    // read_value takes its own copies of the vault pointer and the name, so the coroutine on the
    // blocking executor refers to nothing in this frame.
    response.value = co_await asio::co_spawn(shared.in.blocking, read_value(held.vault, name), asio::use_awaitable);
  } catch (const Error&) {
    co_return IpcResponse::failure("secret_not_found", name);
  } catch (const std::exception&) {
    co_return IpcResponse::failure("internal_error");
  }
  // Allowed is recorded only after the value has been read.
  AuditLog(shared.in.audit).record(AuditEvent{.event_type = AuditEventType::Allowed,
                                    .secret_name = name,
                                    .vault_name = held.vault_name,
                                    .session_id = held.session_id});
  response.ok = true;
  co_return response;
}

asio::awaitable<IpcResponse> decide(const Shared& shared, const ProcessIdentity& identity, const IpcRequest& request) {
  // Checked before every request, not just once at connect. When the check fails, no session,
  // grant or policy lookup happens.
  if (!identity.is_same_process()) {
    spdlog::warn("grant verification failed for PID {} — process identity changed", identity.pid);
    co_return IpcResponse::failure("grant_invalid", "process identity changed since connection");
  }
  // Any operation other than GetSecret is served as a listing.
  if (const auto* get = std::get_if<GetSecret>(&request.op)) co_return co_await get_secret(shared, identity.pid, get->name);
  co_return co_await list_secrets(shared, identity.pid);
}

// Encodes and writes one response; false when the connection must end.
asio::awaitable<bool> send(Socket& socket, const IpcResponse& response, std::uint32_t pid) {
  Secret line;
  try {
    line = encode_response(response);
  } catch (const std::exception& e) {
    spdlog::warn("failed to serialize IPC response: {}", e.what());
    co_return false;
  }
  // The limit is checked before the line feed is added, so it covers the JSON alone. Oversized and
  // unencodable responses end the connection without anything being written.
  if (line.size() > kMaxResponseLength) {
    spdlog::warn("response too large ({} bytes) for pid {} — dropping connection", line.size(), pid);
    co_return false;
  }
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line.data(), line.size()), kAsTuple);
  // A write failure throws, which ends only this connection.
  if (ec) throw Error::from_os(ec.value()).with_context("pipe write");
  co_return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<const Shared> shared, Socket socket) {
  // A peer running as another user was already closed inside admit_peer, so there is nothing to
  // serve.
  auto peer = admit_peer(socket, "runtime pipe");
  if (!peer) co_return;
  // Identity is captured once per connection: from the kernel's process handle when there is one,
  // otherwise from the pid. decide compares against it before each request.
  ProcessIdentity identity = with_context("recording process grant", [&] {
    return peer->handle ? ProcessIdentity::capture(std::move(*peer->handle)) : ProcessIdentity::capture(peer->pid);
  });

  LineReader reader(socket);
  // Shared with the timer's handler, which may run after this frame has ended; it
  // only touches the socket while the read it was armed for is still in progress.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::uint64_t reading = 0;
    bool timed_out = false;
  };
  auto deadline = std::make_shared<Deadline>(socket.get_executor());
  for (;;) {
    // Each read gets a fresh number. Because the counter is incremented again after the read, a
    // timer handler armed for read 3 that runs late sees reading at 4 and leaves the socket alone.
    std::uint64_t this_read = ++deadline->reading;
    deadline->timer.expires_after(kRequestTimeout);
    // On expiry the socket's pending operations are cancelled, which makes the read return;
    // timed_out tells that case apart from a real end of stream or a read failure.
    deadline->timer.async_wait([deadline, this_read, &socket](asio::error_code ec) {
      if (ec || this_read != deadline->reading) return;
      deadline->timed_out = true;
      asio::error_code ignored;
      socket.cancel(ignored);
    });
    LineRead read = co_await reader.read_line(kMaxRuntimeLineRead);
    ++deadline->reading;
    deadline->timer.cancel();
    bool timed_out = deadline->timed_out;
    // A timeout or end of stream closes the connection quietly. A read failure or a line that is
    // not UTF-8 throws, which ends this connection.
    if (timed_out || read.status == LineRead::Status::End) co_return;
    if (read.status == LineRead::Status::Failed)
      throw Error::from_os(read.error.value()).with_context("pipe read");
    if (!is_valid_utf8(read.line)) throw Error("stream did not contain valid UTF-8").with_context("pipe read");

    // The length is measured on the untrimmed line, before whitespace is stripped.
    std::size_t length = request_length(read.line);
    if (length > kMaxRequestLength) {
      spdlog::warn("oversized request ({} bytes) from pid {} — dropping connection", length, identity.pid);
      co_return;
    }
    std::string_view text = trim_unicode_whitespace(read.line);
    // Blank lines get no response.
    if (text.empty()) continue;

    IpcResponse response;
    auto request = decode_request(text);
    if (!request) {
      // Parse failures, unknown operations and wrong field types all get the same invalid_request
      // reply, without a request_id.
      response = IpcResponse::failure("invalid_request", "malformed JSON");
    } else {
      if (request->protocol_version > kProtocolVersion)
        response = IpcResponse::failure("protocol_version_unsupported", "server supports version 1");
      else
        response = co_await decide(*shared, identity, *request);
      // The request_id is echoed on every decoded request, including the version refusal.
      response.request_id = request->request_id;
    }
    if (!co_await send(socket, response, identity.pid)) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_runtime_server(RuntimeServerInputs inputs) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(inputs)});
  // The texts are given in the order of AcceptLoop's members.
  AcceptLoop texts{"creating named pipe corvane-runtime", "Corvane runtime pipe listening on {}",
                   "named pipe server stopped", "pipe accept", "ipc client error: {}", shared->in.on_started};
  // Named and moved rather than built inside the co_await: GCC 12 can destroy
  // temporaries of a co_await expression twice, which would drop `shared` early.
  ConnectionHandler serve = [shared](Socket socket) { return serve_connection(shared, std::move(socket)); };
  // Shared is const, so the stop signal is copied out and that copy is moved into the loop.
  auto stop = shared->in.stop;
  co_await accept_until_stopped(texts, shared->in.socket_path, std::move(stop), std::move(serve));
}

}  // namespace corvane::ipc
