#pragma once
// One handler per command. Blocking handlers run on the main task's thread; the
// others are awaited on the runtime. A handler reports failure by throwing Error;
// `verify` returns its own exit status.

#include <asio/awaitable.hpp>

#include "cli/command.h"

namespace corvane::cli {

void run_init(Init args);
asio::awaitable<void> run_unlock(Unlock args);
asio::awaitable<void> run_lock(Lock args);
asio::awaitable<void> run_status(Status args);
asio::awaitable<void> run_doctor(Doctor args);
asio::awaitable<void> run_run(Run args);
asio::awaitable<void> run_add(Add args);
asio::awaitable<void> run_list(List args);
asio::awaitable<void> run_log(Log args);
asio::awaitable<void> run_export(Export args);
asio::awaitable<void> run_import(Import args);
int run_verify(Verify args);
asio::awaitable<void> run_get(Get args);
void run_config(Config args);

}  // namespace corvane::cli
