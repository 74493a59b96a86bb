#pragma once
// The controlling terminal, reached directly rather than through standard input
// and output, so that prompts work (and passwords stay off pipes) when those are
// redirected.

#include <string_view>

#include "core/base/secret.h"

namespace corvane::platform {

// Writes `prompt` to the controlling terminal, reads one line with echo off and
// returns it without "\n" or "\r\n". The terminal's settings are restored on every
// path, also when a terminating signal (Ctrl+C, SIGTERM, SIGHUP, SIGQUIT) arrives
// while the prompt waits; the signal then takes its usual effect. Throws Error when
// there is no controlling terminal or the input ends without a line terminator.
Secret read_hidden_line(std::string_view prompt);

// Whether standard output is a terminal.
bool stdout_is_terminal();

}  // namespace corvane::platform
