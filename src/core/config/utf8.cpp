/*
 * Validates and repairs UTF-8 by walking the text one sequence at a time with sequence_length.
 * is_valid_utf8 stops at the first ill-formed sequence, and to_lossy_utf8 replaces each one with a
 * single U+FFFD.
 */
#include "core/config/utf8.h"

#include <cstddef>

namespace corvane::config_detail {

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the well-formed sequence starting at `i`, or, when it is ill-formed,
// minus the length of its maximal invalid prefix (at least one byte).
int sequence_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // Lead bytes 0xE0, 0xED, 0xF0 and 0xF4 narrow the first continuation byte's range, which
  // excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  int need;
  if (in(c, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(c, 0xE0, 0xEF)) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (in(c, 0xF0, 0xF4)) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes 0x80-0xC1 and 0xF5-0xFF cannot start a sequence, so one byte is invalid.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Example: E2 82 at the end of the text returns -2, so both bytes become one U+FFFD.
    if (i + k >= s.size()) return -k;
    auto next = static_cast<unsigned char>(s[i + k]);
    if (!in(next, k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) return -k;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace corvane::config_detail
