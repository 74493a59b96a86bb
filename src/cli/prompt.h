#pragma once
// The console questions every command asks the same way.

#include <string_view>

#include "core/base/secret.h"

namespace corvane::cli {

// Shows `prompt` on the controlling terminal and reads one line with echo off,
// returned without its line terminator. Standard input is never read, so a
// redirected input cannot supply a password. Throws Error when there is no
// terminal or the input ends before a line terminator.
Secret prompt_hidden(std::string_view prompt);

// "Vault password: ", non-empty and unchanged (spaces are part of it). Errors:
// "reading vault password" over the prompt's failure, "Password cannot be empty".
Secret prompt_vault_password();

// Writes `prompt` to standard error and reads one line from standard input; yes
// exactly when the trimmed answer is "y" or "Y". End of input is no; a read error
// throws Error.
bool confirm(std::string_view prompt);

// Whether standard output is a terminal.
bool stdout_is_terminal();

}  // namespace corvane::cli
