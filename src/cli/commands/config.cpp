#include "cli/commands/commands.h"
#include "core/base/error.h"

namespace corvane::cli {

void run_config(Config) {
  throw Error("'config' is not available in this build yet");
}

}  // namespace corvane::cli
