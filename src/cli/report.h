#pragma once
// The one place where a failed command is reported to the user.

#include <cstdio>
#include <string>

#include "core/base/error.h"

namespace corvane::cli {

// "Error: " + the message + ": " + each cause, outermost first.
std::string error_line(const Error& error);

// Thrown by a handler that has already told the user what went wrong, to end the
// process with `status` and no "Error:" line. Deliberately not a std::exception, so
// that no layer wraps it into an Error.
struct ExitStatus {
  int status;
};

// Writes error_line and a newline to `out` (standard error by default) and returns
// the failure status, 1.
int report_error(const Error& error, std::FILE* out = stderr);

}  // namespace corvane::cli
