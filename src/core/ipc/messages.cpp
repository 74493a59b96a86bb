/*
 * Decodes request lines from the broker's two sockets and encodes their replies by hand. Each
 * decoder first runs parse_fields, which feeds the line through the nlohmann SAX parser into
 * TopLevelFields. That handler keeps only the top-level members, with their kind and scalar value,
 * and refuses a root that is not an object or a top-level key given twice. The decoders then look
 * members up by name and check their kinds and ranges. The encoders write compact JSON through
 * append_key and append_json_string, with fields in a fixed order and every empty optional left
 * out.
 */
#include "core/ipc/messages.h"

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/ipc/framing.h"

namespace corvane::ipc {

namespace {

// One member of the top-level object, as far as the decoders care. Nested objects and
// arrays are validated by the parser but not kept.
struct Field {
  // Compound marks a nested object or array; only its kind is recorded, never its contents.
  enum class Kind { Null, Bool, Integer, Float, String, Compound };
  std::string key;
  Kind kind = Kind::Null;
  bool boolean = false;
  bool negative = false;
  // Absolute value of an integer member; the sign lives in negative, so -5 is stored as magnitude
  // 5 with negative set.
  std::uint64_t magnitude = 0;
  std::string text;
};

// SAX handler that collects the top-level members without building a document, and
// refuses a root that is not an object or a member given twice.
class TopLevelFields {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Field::Kind::Null); }
  bool boolean(bool v) {
    if (depth_ == 1) current().boolean = v;
    return scalar(Field::Kind::Bool);
  }
  // Only values at depth 1 belong to a top-level member; deeper values just pass through scalar or
  // open. The unsigned subtraction gives the magnitude without signed overflow, even for the most
  // negative int64, whose magnitude 2^63 still fits in uint64.
  bool number_integer(json::number_integer_t v) {
    if (depth_ == 1) {
      current().negative = v < 0;
      current().magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    }
    return scalar(Field::Kind::Integer);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 1) current().magnitude = v;
    return scalar(Field::Kind::Integer);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Field::Kind::Float); }
  bool string(json::string_t& v) {
    if (depth_ == 1) current().text = std::move(v);
    return scalar(Field::Kind::String);
  }
  // Returning false aborts the parse, so a binary value refuses the whole line.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  // An array as the root is refused here; a root object goes through open and raises the depth to
  // 1.
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_array() { return close(); }
  // Keys of nested objects are accepted unchecked. A repeated top-level key aborts the parse, so
  // {"op":"a","op":"b"} decodes to nothing rather than to either value. Each accepted key appends
  // a Field, which the following value callback fills through current().
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    for (const auto& f : fields_)
      if (f.key == k) return false;
    fields_.push_back(Field{std::move(k)});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const Field* find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.key == key) return &f;
    return nullptr;
  }

 private:
  // Used only at depth 1, where the parser reports a key before each value, so fields_ already
  // holds the member being filled.
  Field& current() { return fields_.back(); }
  bool scalar(Field::Kind kind) {
    if (depth_ == 0) return false;  // the root must be an object
    if (depth_ == 1) current().kind = kind;
    return true;
  }
  // A nested value is recorded as Compound on the member that holds it before the depth rises, so
  // its own keys and values arrive at depth 2 or more and are ignored.
  bool open() {
    if (depth_ == 1) current().kind = Field::Kind::Compound;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::vector<Field> fields_;
};

// sax_parse returns false when a callback refuses or parse_error runs; exceptions are folded into
// the same nullopt, so callers see a single failure outcome.
std::optional<TopLevelFields> parse_fields(std::string_view line) {
  TopLevelFields fields;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(line, &fields);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return fields;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only text is folded to lower case, so prefix must already be lower case; "URN:UUID:" then
// matches "urn:uuid:".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

template <typename Out>
void append_json_string(Out& out, std::string_view text) {
  if (!is_valid_utf8(text)) throw Error("string is not valid UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    if (end > run) out.append(text.substr(run, end - run));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    flush(i);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  flush(text.size());
  out.push_back('"');
}

// The key is written without escaping, so it must be a plain name; first decides whether a comma
// goes before it.
template <typename Out>
void append_key(Out& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The prefix and the braces are alternatives: only one of them is stripped.
  if (starts_with_ci(text, "urn:uuid:")) text.remove_prefix(9);
  else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);

  // With 36 characters, hyphens are required at positions 8, 13, 18 and 23; otherwise exactly 32
  // hex digits are required.
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid id{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // id starts zeroed, so OR-ing in each nibble is enough: even digits fill the high nibble, odd
    // digits the low one, so "ab" at the start gives byte 0 the value 0xab.
    id[digit / 2] = static_cast<std::uint8_t>(id[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return id;
}

std::string format_uuid(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

IpcResponse IpcResponse::failure(std::string error, std::optional<std::string> reason) {
  IpcResponse r;
  r.error = std::move(error);
  r.reason = std::move(reason);
  return r;
}

std::optional<IpcRequest> decode_request(std::string_view line) {
  auto fields = parse_fields(line);
  if (!fields) return std::nullopt;
  using Kind = Field::Kind;
  IpcRequest request;

  // protocol_version is optional and keeps its default of 1 when absent. A negative value, a
  // non-integer, or a value above 65535 such as 70000 makes the whole request malformed.
  if (const Field* v = fields->find("protocol_version")) {
    if (v->kind != Kind::Integer || v->negative || v->magnitude > 0xFFFF) return std::nullopt;
    request.protocol_version = static_cast<std::uint16_t>(v->magnitude);
  }
  // A null request_id counts as absent. Any other non-string value, or a string that is not a
  // UUID, rejects the request.
  if (const Field* id = fields->find("request_id"); id && id->kind != Kind::Null) {
    if (id->kind != Kind::String) return std::nullopt;
    request.request_id = parse_uuid(id->text);
    if (!request.request_id) return std::nullopt;
  }
  const Field* op = fields->find("op");
  if (op == nullptr || op->kind != Kind::String) return std::nullopt;
  // Members other than those read here are ignored. get_secret needs a string name; list_secrets
  // needs nothing else.
  if (op->text == "list_secrets") {
    request.op = ListSecrets{};
  } else if (op->text == "get_secret") {
    const Field* name = fields->find("name");
    if (name == nullptr || name->kind != Kind::String) return std::nullopt;
    request.op = GetSecret{name->text};
  } else {
    return std::nullopt;
  }
  return request;
}

Secret encode_response(const IpcResponse& r) {
  Secret out;
  out.reserve(64 + (r.value ? r.value->size() : 0));
  bool first = true;
  out.push_back('{');
  // Fields go out in the order ok, request_id, value, names, error, reason.
  append_key(out, first, "ok");
  out.append(r.ok ? "true" : "false");
  if (r.request_id) {
    append_key(out, first, "request_id");
    append_json_string(out, format_uuid(*r.request_id));
  }
  if (r.value) {
    append_key(out, first, "value");
    // Invalid UTF-8 in any text field throws out of append_json_string, so no partial response is
    // returned.
    append_json_string(out, r.value->view());
  }
  if (r.names) {
    append_key(out, first, "names");
    out.push_back('[');
    for (std::size_t i = 0; i < r.names->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, (*r.names)[i]);
    }
    out.push_back(']');
  }
  if (r.error) {
    append_key(out, first, "error");
    append_json_string(out, *r.error);
  }
  if (r.reason) {
    append_key(out, first, "reason");
    append_json_string(out, *r.reason);
  }
  out.push_back('}');
  return out;
}

std::optional<ControlRequest> decode_control_request(std::string_view line) {
  auto fields = parse_fields(line);
  if (!fields) return std::nullopt;
  const Field* op = fields->find("op");
  if (op == nullptr || op->kind != Field::Kind::String) return std::nullopt;
  // Only "status" and "lock" are known; other members of the line are not examined.
  if (op->text == "status") return ControlRequest::Status;
  if (op->text == "lock") return ControlRequest::Lock;
  return std::nullopt;
}

std::string encode_control_response(const ControlResponse& r) {
  std::string out;
  bool first = true;
  out.push_back('{');
  append_key(out, first, "ok");
  out.append(r.ok ? "true" : "false");
  if (r.vault_name) {
    append_key(out, first, "vault_name");
    append_json_string(out, *r.vault_name);
  }
  if (r.active) {
    append_key(out, first, "active");
    out.append(*r.active ? "true" : "false");
  }
  if (r.error) {
    append_key(out, first, "error");
    append_json_string(out, *r.error);
  }
  out.push_back('}');
  return out;
}

std::string encode_control_request(ControlRequest request) {
  // Any value other than Status encodes as the lock request.
  return request == ControlRequest::Status ? R"({"op":"status"})" : R"({"op":"lock"})";
}

ControlResponse decode_control_response(std::string_view line) {
  auto fields = parse_fields(line);
  if (!fields) throw Error("not a JSON object");
  using Kind = Field::Kind;
  // A member given as null is treated as absent; a member of another kind throws, naming the key.
  auto typed = [&](std::string_view key, Kind kind) -> const Field* {
    const Field* f = fields->find(key);
    if (f == nullptr || f->kind == Kind::Null) return nullptr;
    if (f->kind != kind) throw error("field `{}` has the wrong type", key);
    return f;
  };
  ControlResponse r;
  const Field* ok = typed("ok", Kind::Bool);
  // ok is the one required member; the others stay empty when absent.
  if (ok == nullptr) throw Error("missing field `ok`");
  r.ok = ok->boolean;
  if (const Field* f = typed("vault_name", Kind::String)) r.vault_name = f->text;
  if (const Field* f = typed("active", Kind::Bool)) r.active = f->boolean;
  if (const Field* f = typed("error", Kind::String)) r.error = f->text;
  return r;
}

}  // namespace corvane::ipc
