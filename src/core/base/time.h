#pragma once
// RFC 3339 timestamps in UTC, written with the offset "+00:00" (never "Z") and a
// fraction of 0, 3, 6 or 9 digits: the fewest that show the value exactly.

#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string format_rfc3339(SystemTime t);
// The current time, formatted.
std::string now_rfc3339();
// Parses an RFC 3339 date-time with any offset ("Z", "z" or ±hh:mm) and up to nine
// fraction digits; throws Error on anything else.
SystemTime parse_rfc3339(std::string_view text);

}  // namespace corvane
