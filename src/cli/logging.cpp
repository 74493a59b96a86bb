/*
 * Maps the CORVANE_LOG text to an spdlog level and installs a coloured standard-output logger as
 * spdlog's default, with colour turned off when NO_COLOR is set and non-empty.
 */
#include "cli/logging.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::cli {

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  std::string lower(text);
  // Casting through unsigned char keeps tolower defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  using spdlog::level::level_enum;
  if (lower == "trace") return level_enum::trace;
  if (lower == "debug") return level_enum::debug;
  if (lower == "info") return level_enum::info;
  if (lower == "warn" || lower == "warning") return level_enum::warn;
  if (lower == "error") return level_enum::err;
  if (lower == "off") return level_enum::off;
  return std::nullopt;
}

void install_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  auto mode = no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  auto logger = std::make_shared<spdlog::logger>(
      "corvane", std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));

  const char* filter = std::getenv("CORVANE_LOG");
  // An unset variable becomes "", which names no level, so the logger falls back to errors only.
  logger->set_level(parse_log_level(filter ? filter : "").value_or(spdlog::level::err));
  // Timestamps are written in UTC with a trailing Z; %^ and %$ mark the span that is coloured by
  // level.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  // Flushing on trace flushes after every message that passes the level filter.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace corvane::cli
