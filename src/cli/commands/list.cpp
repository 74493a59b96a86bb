#include "cli/commands/commands.h"
#include "core/base/error.h"

namespace corvane::cli {

asio::awaitable<void> run_list(List) {
  throw Error("'list' is not available in this build yet");
}

}  // namespace corvane::cli
