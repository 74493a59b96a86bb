#pragma once
// Minimal UTF-8 decoding for the policy's name and pattern handling.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `i` and advances past it. An invalid sequence yields
// U+FFFD, advances by one byte and returns false.
bool next(std::string_view text, std::size_t& i, char32_t& out);

bool is_valid(std::string_view text);

std::string encode(std::u32string_view code_points);

}  // namespace corvane::utf8
