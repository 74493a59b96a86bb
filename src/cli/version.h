#pragma once

namespace corvane::cli {

inline constexpr const char* kProgramName = "corvane";
const char* version();
// Where doctor fetches the latest release's manifest (a build setting).
const char* manifest_url();

}  // namespace corvane::cli
