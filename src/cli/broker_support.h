#pragma once
// What the two commands that act as a session broker (`unlock` and a standalone
// `run`) share: progress lines, the check for a running broker, and the session's
// audit events.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/audit/audit.h"

namespace corvane::cli {

// Writes a progress line to standard output at once (it may precede a prompt).
void say(std::string_view text);

// Whether a broker answers on the control socket with an active session. No broker,
// or one that cannot answer, counts as no.
asio::awaitable<bool> session_already_active();

// The audit log on the runtime's blocking pool, which lives as long as the runtime:
// the command ends right after its last insert, and a pool outliving the runtime
// could still be releasing its hold on it. Failure: "opening audit log".
asio::awaitable<AuditLog> open_audit_log();

AuditEvent session_event(AuditEventType type, const std::string& vault_name, const std::string& session_id);

}  // namespace corvane::cli
