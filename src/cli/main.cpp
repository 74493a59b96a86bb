// The corvane program: parses the command line, runs one command on the runtime and
// turns its outcome into the exit status (0 success, 1 failed command, 2 usage error).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "cli/commands/commands.h"
#include "cli/grammar.h"
#include "cli/logging.h"
#include "cli/report.h"
#include "cli/runtime.h"
#include "core/base/error.h"

namespace corvane::cli {
namespace {

// Calls the command's handler; blocking handlers run right here on the main task's thread.
asio::awaitable<int> dispatch(Command command) {
  // Init and Config return nothing and are called without co_await; every branch except Verify
  // falls through to status 0, so a failure must arrive as an exception.
  if (auto* c = std::get_if<Init>(&command)) run_init(std::move(*c));
  else if (auto* c = std::get_if<Unlock>(&command)) co_await run_unlock(std::move(*c));
  else if (auto* c = std::get_if<Lock>(&command)) co_await run_lock(std::move(*c));
  else if (auto* c = std::get_if<Status>(&command)) co_await run_status(std::move(*c));
  else if (auto* c = std::get_if<Doctor>(&command)) co_await run_doctor(std::move(*c));
  else if (auto* c = std::get_if<Run>(&command)) co_await run_run(std::move(*c));
  else if (auto* c = std::get_if<Add>(&command)) co_await run_add(std::move(*c));
  else if (auto* c = std::get_if<List>(&command)) co_await run_list(std::move(*c));
  else if (auto* c = std::get_if<Log>(&command)) co_await run_log(std::move(*c));
  else if (auto* c = std::get_if<Export>(&command)) co_await run_export(std::move(*c));
  else if (auto* c = std::get_if<Import>(&command)) co_await run_import(std::move(*c));
  else if (auto* c = std::get_if<Verify>(&command)) co_return run_verify(std::move(*c));
  else if (auto* c = std::get_if<Get>(&command)) co_await run_get(std::move(*c));
  else if (auto* c = std::get_if<Config>(&command)) run_config(std::move(*c));
  co_return 0;
}

asio::awaitable<int> main_task(int argc, char** argv) {
  install_logging();

  // Help, version and usage errors never reach dispatch; both texts are written, and an empty one
  // writes nothing.
  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    co_return exit->status;
  }

  std::optional<Error> failure;
  try {
    co_return co_await dispatch(std::move(std::get<Cli>(parsed).command));
  } catch (const ExitStatus& exit) {
    co_return exit.status;
  } catch (const Error& e) {
    failure = e;
  } catch (const std::bad_alloc&) {
    failure = Error("out of memory");
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  // Every caught failure becomes an Error, so all of them are printed by the same report_error
  // call and end with status 1.
  co_return report_error(*failure);
}

}  // namespace
}  // namespace corvane::cli

int main(int argc, char** argv) {
  using namespace corvane::cli;
  // Kept in an optional so that a constructor failure can be caught here and the program aborted
  // with a message.
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  int status = runtime->run([argc, argv] { return main_task(argc, argv); });
  // Flushed explicitly so that buffered output is written before main returns the status.
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
