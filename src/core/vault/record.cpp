/*
 * Parses JSON text while recording, per object, every member name that occurs more than once, then
 * lets Record read typed fields from one object by name. A parser callback keeps a stack of open
 * objects and arrays to build each object's path. Record carries the same kind of path, so it can
 * refuse a field the parser saw twice before it looks the field up.
 */
#include "core/vault/record.h"

#include <vector>

#include "core/base/error.h"

namespace corvane {

namespace {

using json = nlohmann::json;

// The library's name for the type, such as "array" or "null", used in the type errors below.
std::string type_name(const json& v) { return v.type_name(); }

}  // namespace

JsonDocument parse_json_document(std::string_view text) {
  JsonDocument doc;
  // One frame per open object or array: its path, the member names seen so far and
  // the name of the member being parsed.
  struct Frame {
    std::string path;
    std::set<std::string, std::less<>> seen;
    std::string current;
  };
  std::vector<Frame> stack;
  auto child_path = [&] {
    if (stack.empty()) return std::string();
    const Frame& top = stack.back();
    return top.path.empty() ? top.current : top.path + "/" + top.current;
  };
  // Returning true keeps every value, so the parsed result is unchanged and the callback only
  // records paths and repeats.
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // A top-level object gets the empty path; one under member "a" gets "a", and one under "b"
        // inside that gets "a/b".
        stack.push_back({child_path(), {}, {}});
        break;
      case json::parse_event_t::array_start:
        // Objects inside the array get the path "<array path>/[]".
        stack.push_back({child_path(), {}, "[]"});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& top = stack.back();
        top.current = parsed.get<std::string>();
        // A failed insert means the name was already seen in this object; the pair lets
        // Record::find refuse the field instead of using the last value.
        if (!top.seen.insert(top.current).second) doc.duplicates.emplace(top.path, top.current);
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    doc.value = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  return doc;
}

// Only pointers to doc and value are stored, so the JsonDocument must outlive this Record and
// every Record made from it.
Record::Record(const JsonDocument& doc, const json& value, std::string path)
    : doc_(&doc), value_(&value), path_(std::move(path)) {
  if (!value.is_object()) throw error("invalid type: {}, expected a JSON object", type_name(value));
}

const json* Record::find(std::string_view field) const {
  // Checked before the lookup, so a repeated field throws even though the parsed object holds a
  // value for it.
  if (doc_->duplicates.count({path_, std::string(field)})) throw error("duplicate field `{}`", field);
  auto it = value_->find(field);
  return it == value_->end() ? nullptr : &*it;
}

const json& Record::require(std::string_view field) const {
  const json* v = find(field);
  if (!v) throw error("missing field `{}`", field);
  return *v;
}

std::string Record::string(std::string_view field) const {
  const json& v = require(field);
  if (!v.is_string()) throw error("invalid type for field `{}`: {}, expected a string", field, type_name(v));
  return v.get<std::string>();
}

std::optional<std::string> Record::optional_string(std::string_view field) const {
  // A field that is present but not a string, such as null, does not count as absent: string()
  // throws its type error.
  if (!find(field)) return std::nullopt;
  return string(field);
}

std::uint32_t Record::u32(std::string_view field) const {
  const json& v = require(field);
  // Negative numbers and fractions are not unsigned, so -1 and 1.5 fail here, as does 4294967296.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) {
    throw error("invalid value for field `{}`: {}, expected an unsigned 32-bit integer", field, v.dump());
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

std::optional<std::uint32_t> Record::optional_u32(std::string_view field) const {
  if (!find(field)) return std::nullopt;
  return u32(field);
}

std::optional<std::uint8_t> Record::optional_u8(std::string_view field) const {
  if (!find(field)) return std::nullopt;
  std::uint32_t v = u32(field);
  if (v > UINT8_MAX) throw error("invalid value for field `{}`: {}, expected an unsigned 8-bit integer", field, v);
  return static_cast<std::uint8_t>(v);
}

Record Record::object(std::string_view field) const {
  const json& v = require(field);
  try {
    return Record(*doc_, v, path_.empty() ? std::string(field) : path_ + "/" + std::string(field));
  } catch (Error& e) {
    throw e.add_context(fmt::format("field `{}`", field));
  }
}

std::string to_pretty_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace corvane
