/*
 * Asks the running session, over its control pipe, to lock the vault. A failed connection gets an
 * unlocking hint added, and a refusal becomes an error carrying the session's message.
 */
#include <cstdio>

#include "cli/commands/commands.h"
#include "core/base/error.h"
#include "core/ipc/client.h"

namespace corvane::cli {

asio::awaitable<void> run_lock(Lock) {
  ipc::ControlResponse response;
  try {
    response = co_await ipc::send_control_request(ipc::ControlRequest::Lock);
  } catch (Error& e) {
    e.add_context("could not connect to vault control pipe — is the vault unlocked?");
    throw;
  }
  // A refusal without a message reports "unknown error".
  if (!response.ok) throw error("lock failed: {}", response.error.value_or("unknown error"));
  std::fputs("Vault locked.\n", stdout);
}

}  // namespace corvane::cli
