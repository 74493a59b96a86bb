#pragma once
// UTF-8 checks for text that goes into or comes out of TOML files.

#include <string>
#include <string_view>

namespace corvane::config_detail {

bool is_valid_utf8(std::string_view bytes);
// `bytes` with each maximal invalid sequence replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace corvane::config_detail
