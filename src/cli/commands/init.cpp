#include "cli/commands/commands.h"
#include "core/base/error.h"

namespace corvane::cli {

void run_init(Init) {
  throw Error("'init' is not available in this build yet");
}

}  // namespace corvane::cli
