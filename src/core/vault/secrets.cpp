/*
 * Reads and writes the flat JSON object that holds a vault's secrets. Reader walks the text once,
 * decoding each member's name into a std::string and its value into a Secret, and hands both to a
 * callback. parse_secrets and find_secret differ only in what that callback keeps. Every reader
 * failure throws Error with the byte offset reached. Writing goes through write_string, which
 * escapes only what JSON requires.
 */
#include "core/vault/secrets.h"

#include <cstdint>

#include "core/base/error.h"

// A small reader and writer for exactly one shape of JSON, the secrets plaintext. It
// decodes strings straight into wiped buffers; a general JSON library would leave
// copies of values in scratch buffers that are freed without being wiped.

namespace corvane {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  // Calls on_member(name, value) for each member in order; `value` may be moved from.
  template <typename OnMember>
  void members(OnMember&& on_member) {
    skip_ws();
    // Empty or non-object input fails here; for example "[]" gives "expected a JSON object at
    // offset 0".
    if (!take('{')) fail("expected a JSON object");
    // Both buffers are reused for every member and cleared before each one is decoded, so a value
    // moved out by on_member is reset before the next value.
    std::string name;
    Secret value;
    skip_ws();
    if (!take('}')) {
      for (;;) {
        skip_ws();
        if (peek() != '"') fail("expected a string name");
        name.clear();
        string(name);
        skip_ws();
        if (!take(':')) fail("expected ':'");
        skip_ws();
        // Numbers, null, arrays and nested objects are all rejected as values, and the message
        // names the member.
        if (peek() != '"') fail(fmt::format("value of '{}' is not a string", name));
        value.clear();
        string(value);
        on_member(std::string_view(name), value);
        skip_ws();
        if (take('}')) break;
        if (!take(',')) fail("expected ',' or '}'");
      }
    }
    skip_ws();
    if (pos_ != in_.size()) fail("trailing characters");
  }

 private:
  [[noreturn]] void fail(std::string_view why) const { throw error("{} at offset {}", why, pos_); }
  // At the end of input this returns '\0', which matches no expected token, so truncated text
  // fails with the ordinary message.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) return ++pos_, true;
    return false;
  }
  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
  }

  // Reads exactly four hex digits in either case; for example "00e9" gives 0xE9.
  unsigned hex4() {
    if (in_.size() - pos_ < 4) fail("truncated \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("invalid \\u escape");
    }
    return v;
  }

  // Encodes a code point in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98
  // 80.
  template <typename Out>
  static void put_utf8(Out& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the well-formed UTF-8 sequence at pos_, or 0.
  std::size_t utf8_length() const {
    // Bytes past the end read as 0, which is not a continuation byte, so a sequence cut off by the
    // end of input gets length 0.
    auto b = [&](std::size_t i) { return pos_ + i < in_.size() ? static_cast<unsigned char>(in_[pos_ + i]) : 0u; };
    auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
    unsigned c = b(0);
    // Lead bytes 0xC0, 0xC1, 0x80 to 0xBF, and 0xF5 and above match no branch and give 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c == 0xED && b(1) > 0x9F) return 0;   // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
      if (c == 0xF4 && b(1) > 0x8F) return 0;   // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  template <typename Out>
  void string(Out& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= in_.size()) fail("unterminated string");
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      // JSON requires raw control bytes to be escaped; 0x7F is not below 0x20 and is accepted.
      if (c < 0x20) fail("control character in string");
      if (c == '\\') {
        ++pos_;
        escape(out);
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      std::size_t n = utf8_length();
      if (n == 0) fail("invalid UTF-8");
      // Validated multi-byte sequences are copied unchanged, so the decoded bytes equal the input
      // bytes.
      for (std::size_t i = 0; i < n; ++i) out.push_back(in_[pos_++]);
    }
  }

  template <typename Out>
  void escape(Out& out) {
    char e = pos_ < in_.size() ? in_[pos_++] : '\0';
    switch (e) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail("invalid escape");
    }
    std::uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate in \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!take('\\') || !take('u')) fail("lone high surrogate in \\u escape");
      std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("invalid low surrogate in \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    put_utf8(out, cp);
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

void write_string(Secret& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Secret serialize_secrets(const SecretMap& secrets) {
  // Counts two braces plus, per member, the name, the value and six bytes for four quotes, a colon
  // and a comma, then adds an eighth for escapes. For {"a":"b"} that is 2 + 1 + 1 + 6 = 10, and 11
  // bytes are reserved for the 9 written.
  std::size_t estimate = 2;
  for (const auto& [name, value] : secrets) estimate += name.size() + value.size() + 6;
  Secret out;
  out.reserve(estimate + estimate / 8);
  out.push_back('{');
  bool first = true;
  // The map iterates in ascending name order, so the same map gives the same bytes.
  for (const auto& [name, value] : secrets) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, name);
    out.push_back(':');
    write_string(out, value.view());
  }
  out.push_back('}');
  return out;
}

SecretMap parse_secrets(std::string_view json) {
  SecretMap map;
  Reader(json).members([&](std::string_view name, Secret& value) {
    // Looking up by string_view first avoids building a std::string for a repeated name, whose
    // later value replaces the earlier one.
    auto it = map.find(name);
    if (it == map.end()) {
      map.emplace(std::string(name), std::move(value));
    } else {
      it->second = std::move(value);
    }
  });
  return map;
}

std::optional<Secret> find_secret(std::string_view json, std::string_view name) {
  std::optional<Secret> found;
  Reader(json).members([&](std::string_view member, Secret& value) {
    // Parsing continues after a match, so malformed text later on still throws, and for a repeated
    // name the last value is returned.
    if (member == name) found = std::move(value);
  });
  return found;
}

}  // namespace corvane
