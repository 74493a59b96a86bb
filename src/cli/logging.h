#pragma once
// Diagnostic logging: human-readable lines on standard output through spdlog.

#include <optional>
#include <string_view>

#include <spdlog/common.h>

namespace corvane::cli {

// The level named by the CORVANE_LOG text (trace, debug, info, warn, error, off;
// any case); nullopt when the text names none.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// Installs the default logger. Its level comes from CORVANE_LOG (unset, empty or
// unknown: errors only); colours are used on a terminal unless NO_COLOR is non-empty.
void install_logging();

}  // namespace corvane::cli
