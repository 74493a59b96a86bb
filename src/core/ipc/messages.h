#pragma once
// The records exchanged on the broker's two sockets, and their JSON forms.
// Decoding is strict (types, ranges, duplicate fields); encoding is compact, with
// fields in a fixed order and absent fields omitted. No I/O here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/secret.h"

namespace corvane::ipc {

using Uuid = std::array<std::uint8_t, 16>;

// Accepts the hyphenated 8-4-4-4-12 form, 32 plain hex digits, either of them in
// braces, and either of them after "urn:uuid:"; hex digits in any case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated form, 36 characters.
std::string format_uuid(const Uuid& id);

struct ListSecrets {};
struct GetSecret {
  std::string name;
};
using Operation = std::variant<ListSecrets, GetSecret>;

struct IpcRequest {
  std::uint16_t protocol_version = 1;
  std::optional<Uuid> request_id;
  Operation op;
};

struct IpcResponse {
  bool ok = false;
  std::optional<Uuid> request_id;
  std::optional<Secret> value;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> error;
  std::optional<std::string> reason;

  static IpcResponse failure(std::string error, std::optional<std::string> reason = {});
};

enum class ControlRequest { Status, Lock };

struct ControlResponse {
  bool ok = false;
  std::optional<std::string> vault_name;
  std::optional<bool> active;
  std::optional<std::string> error;
};

// The highest protocol version the broker serves.
inline constexpr std::uint16_t kProtocolVersion = 1;

// nullopt is the one "malformed" outcome.
std::optional<IpcRequest> decode_request(std::string_view line);
// Compact JSON without the line feed, in wiped memory since it may carry a value.
// Throws Error when a text field is not valid UTF-8.
Secret encode_response(const IpcResponse& response);

std::optional<ControlRequest> decode_control_request(std::string_view line);
std::string encode_control_response(const ControlResponse& response);
std::string encode_control_request(ControlRequest request);
// Throws Error when `ok` is missing or a field has the wrong type.
ControlResponse decode_control_response(std::string_view line);

}  // namespace corvane::ipc
