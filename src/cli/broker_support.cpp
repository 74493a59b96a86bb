/*
 * Shared helpers for the broker-running commands that print progress at once, ask the control
 * socket whether a session is active, and open the audit log on the runtime's blocking pool. A
 * broker status failure becomes false, while an audit-open failure is rethrown with added context.
 */
#include "cli/broker_support.h"

#include <cstdio>

#include "cli/runtime.h"
#include "core/base/error.h"
#include "core/ipc/client.h"

namespace corvane::cli {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<bool> session_already_active() {
  try {
    auto status = co_await ipc::send_control_request(ipc::ControlRequest::Status);
    // A reply without an active field counts as no active session.
    co_return status.ok && status.active.value_or(false);
  } catch (const Error&) {
    co_return false;
  }
}

asio::awaitable<AuditLog> open_audit_log() {
  try {
    co_return co_await AuditLog::open(audit_db_path(), runtime().blocking_pool().get_executor());
  } catch (Error& e) {
    e.add_context("opening audit log");
    throw;
  }
}

AuditEvent session_event(AuditEventType type, const std::string& vault_name, const std::string& session_id) {
  return AuditEvent{.event_type = type, .vault_name = vault_name, .session_id = session_id};
}

}  // namespace corvane::cli
