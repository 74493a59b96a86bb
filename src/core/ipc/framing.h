#pragma once
// Line framing shared by both sockets and both directions: one compact JSON message
// per line, ended by "\n"; a last line without "\n" still counts. Limits below bound
// what one client can make the broker read, hold or write.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/local/stream_protocol.hpp>

namespace corvane::ipc {

using Socket = asio::local::stream_protocol::socket;

// Runtime socket: bytes read for one line, and the request length allowed after
// removing one trailing "\n" and then one "\r".
inline constexpr std::size_t kMaxRuntimeLineRead = 4099;
inline constexpr std::size_t kMaxRequestLength = 4096;
// Time allowed for each next request line on the runtime socket.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Longest runtime response text (without its "\n"): 1 MiB - 1.
inline constexpr std::size_t kMaxResponseLength = 0xFFFFF;
// Control socket lines are small; anything longer is a misbehaving client.
inline constexpr std::size_t kMaxControlLineLength = 64 * 1024;
inline constexpr std::size_t kReadBufferSize = 8 * 1024;

bool is_valid_utf8(std::string_view text);
// The line's length without one trailing "\n", then without one trailing "\r".
std::size_t request_length(std::string_view line);
// `text` without Unicode White_Space characters at both ends; `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

struct LineRead {
  enum class Status { Line, End, Failed };
  Status status = Status::End;
  // Valid until the next read; includes its "\n" when one was read.
  std::string_view line;
  asio::error_code error;
};

// Buffered reader of lines over a connected socket. Requests that arrive together
// are served from the buffer in order.
class LineReader {
 public:
  explicit LineReader(Socket& socket) : socket_(socket) {}

  // Reads up to and including the next "\n", or `max_bytes` bytes without one, or up
  // to end of stream. End: end of stream with nothing read.
  asio::awaitable<LineRead> read_line(std::size_t max_bytes);

 private:
  Socket& socket_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ already searched for "\n"
  bool eof_ = false;
};

}  // namespace corvane::ipc
