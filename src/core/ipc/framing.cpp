/*
 * Line framing helpers. Strict UTF-8 validation, request length after removing the line ending,
 * and Unicode whitespace trimming through ICU. LineReader buffers socket reads and hands out one
 * line at a time as views into its own buffer.
 */
#include "core/ipc/framing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::ipc {

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0, C1 and F5 and above are rejected outright, since they can only start overlong
    // or out-of-range sequences.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong 3- and 4-byte forms, values above U+10FFFF and surrogates. For example, E0
    // 80 80 decodes to 0, which is below 0x800, and ED A0 80 decodes to U+D800.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::size_t request_length(std::string_view line) {
  // The order matters: "a\r\n" gives 1, while "a\n\r" gives 2, because only the "\r" is removed.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.size();
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // A negative c marks a malformed sequence, which stops the trim rather than being skipped.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Using begin as the lower bound keeps the backward scan from crossing what the forward scan
    // kept.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

asio::awaitable<LineRead> LineReader::read_line(std::size_t max_bytes) {
  for (;;) {
    std::size_t available = buffer_.size() - start_;
    // The search never looks past max_bytes, and scanned_ skips bytes already searched after a
    // previous short read.
    std::size_t window = std::min(available, max_bytes);
    if (window > scanned_) {
      const char* base = buffer_.data() + start_;
      if (const void* nl = std::memchr(base + scanned_, '\n', window - scanned_)) {
        std::size_t len = static_cast<const char*>(nl) - base + 1;
        LineRead out{LineRead::Status::Line, std::string_view(base, len)};
        start_ += len;
        scanned_ = 0;
        co_return out;
      }
      scanned_ = window;
    }
    // No "\n" within max_bytes returns the first max_bytes bytes as a line; at end of stream the
    // rest is returned without a "\n".
    if (available >= max_bytes || (eof_ && available > 0)) {
      LineRead out{LineRead::Status::Line, std::string_view(buffer_.data() + start_, window)};
      start_ += window;
      scanned_ = 0;
      co_return out;
    }
    if (eof_) co_return LineRead{LineRead::Status::End};

    // Compacting moves data, which invalidates views returned earlier; that is why a line is valid
    // only until the next read.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadBufferSize);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + old, kReadBufferSize),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // Shrinks the buffer back to the bytes actually received.
    buffer_.resize(old + n);
    if (ec == asio::error::eof) {
      // The loop then returns any buffered remainder before reporting End.
      eof_ = true;
    } else if (ec) {
      co_return LineRead{LineRead::Status::Failed, {}, ec};
    }
  }
}

}  // namespace corvane::ipc
