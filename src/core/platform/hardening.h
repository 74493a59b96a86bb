#pragma once
// Keeps the memory of a process that holds secrets out of core files and out of
// reach of debuggers and /proc readers running as the same user.

namespace corvane::platform {

// Marks the process non-dumpable and sets its core-file limit to zero. Throws Error.
void harden_process();

}  // namespace corvane::platform
