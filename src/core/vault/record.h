#pragma once
// Reading JSON records strictly: a missing field is "missing field `x`", a field
// given twice is "duplicate field `x`", a wrong JSON type names the field, and
// members the record does not know are ignored. Writing: pretty-printed with
// two-space indentation, members in a fixed order, no final newline, non-ASCII text
// as UTF-8 and the solidus unescaped.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane {

// A parsed JSON document that remembers which object members were repeated (the
// parser keeps only the last of them).
struct JsonDocument {
  nlohmann::json value;
  // (path of the object, member name); the path joins the member names leading to
  // the object with "/" ("" for the top level).
  std::set<std::pair<std::string, std::string>> duplicates;
};

// Throws Error with the reader's message when `text` is not JSON.
JsonDocument parse_json_document(std::string_view text);

// The fields of one record (a JSON object) inside a JsonDocument.
class Record {
 public:
  // Throws "invalid type: expected a JSON object" when `value` is not an object.
  Record(const JsonDocument& doc, const nlohmann::json& value, std::string path = "");
  explicit Record(const JsonDocument& doc) : Record(doc, doc.value) {}

  std::string string(std::string_view field) const;
  std::optional<std::string> optional_string(std::string_view field) const;
  std::uint32_t u32(std::string_view field) const;
  std::optional<std::uint32_t> optional_u32(std::string_view field) const;
  std::optional<std::uint8_t> optional_u8(std::string_view field) const;
  Record object(std::string_view field) const;

 private:
  const nlohmann::json* find(std::string_view field) const;
  const nlohmann::json& require(std::string_view field) const;

  const JsonDocument* doc_;
  const nlohmann::json* value_;
  std::string path_;
};

// Pretty-printed text of `value` (two-space indentation, no final newline).
std::string to_pretty_json(const nlohmann::ordered_json& value);

}  // namespace corvane
