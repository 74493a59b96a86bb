#pragma once
// The command-line grammar: turns the words of the command line into a Cli, or into
// the text and status the process ends with instead (help, version, usage errors).
// Parsing touches nothing outside the process.

#include <string>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace corvane::cli {

// Help, version or a usage error: what to print and the exit status.
struct ParseExit {
  int status = 0;   // 0 for help and version, 2 for a command line that does not parse
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using ParseResult = std::variant<Cli, ParseExit>;

// `words` are the arguments after the program name.
ParseResult parse_command_line(const std::vector<std::string>& words);
ParseResult parse_command_line(int argc, const char* const* argv);

}  // namespace corvane::cli
