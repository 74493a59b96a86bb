/*
 * Joins an Error's chain into one "Error: ..." line and writes it to a stream, returning status 1.
 */
#include "cli/report.h"

namespace corvane::cli {

std::string error_line(const Error& error) {
  std::string line = "Error: ";
  const auto& chain = error.chain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) line += ": ";
    line += chain[i];
  }
  return line;
}

int report_error(const Error& error, std::FILE* out) {
  std::string line = error_line(error) + "\n";
  // Flushing standard output first keeps earlier output ahead of the error line.
  std::fflush(stdout);
  std::fputs(line.c_str(), out);
  std::fflush(out);
  return 1;
}

}  // namespace corvane::cli
