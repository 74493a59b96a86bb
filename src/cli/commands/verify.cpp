#include "cli/commands/commands.h"
#include "core/base/error.h"

namespace corvane::cli {

int run_verify(Verify) {
  throw Error("'verify' is not available in this build yet");
}

}  // namespace corvane::cli
