/*
 * Reads hidden passwords from the terminal and yes/no answers from standard input, writing the
 * yes/no question to standard error.
 */
#include "cli/prompt.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "core/base/error.h"
#include "core/platform/terminal.h"

namespace corvane::cli {

Secret prompt_hidden(std::string_view prompt) { return platform::read_hidden_line(prompt); }

Secret prompt_vault_password() {
  Secret password = with_context("reading vault password", [] { return prompt_hidden("Vault password: "); });
  if (password.empty()) throw Error("Password cannot be empty");
  return password;
}

bool confirm(std::string_view prompt) {
  // Pending standard output is flushed first so that it appears before the question.
  std::fflush(stdout);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);

  std::string answer;
  if (!std::getline(std::cin, answer)) {
    if (std::cin.bad()) throw Error("reading the answer from standard input");
    return false;  // end of input
  }
  const char* space = " \t\r\n\v\f";
  auto first = answer.find_first_not_of(space);
  // An empty or all-whitespace answer is no; " y \r\n" trims to "y" and is yes, while "yes" is no.
  if (first == std::string::npos) return false;
  auto last = answer.find_last_not_of(space);
  std::string_view trimmed(answer.data() + first, last - first + 1);
  return trimmed == "y" || trimmed == "Y";
}

bool stdout_is_terminal() { return platform::stdout_is_terminal(); }

}  // namespace corvane::cli
