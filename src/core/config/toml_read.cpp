/*
 * Turns parser and lookup failures into Error exceptions whose text names the dotted key, what was
 * expected and what was found, and the line and column. parse_toml produces the document table,
 * and a TableReader wraps one table by reference. Each optional_ getter returns empty for an
 * absent key and throws for a present key of the wrong type. Each required_ getter builds on the
 * matching optional_ one and adds a missing-field error.
 */
#include "core/config/toml_read.h"

#include <fmt/format.h>

#include "core/base/error.h"

namespace corvane::config_detail {

namespace {

std::string at(const toml::source_region& where) {
  if (where.begin.line == 0) return {};
  return fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    // node_type::none and any other type fall here.
    default: return "nothing";
  }
}

}  // namespace

toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("{}{}", e.description(), at(e.source())));
  }
}

std::string TableReader::key_name(std::string_view key) const {
  // Example: name_ "session" and key "expiry_hours" give "session.expiry_hours".
  return name_.empty() ? std::string(key) : fmt::format("{}.{}", name_, key);
}

void TableReader::fail_at(const toml::node& node, std::string message) const {
  throw Error(message + at(node.source()));
}

void TableReader::fail_missing(std::string_view key) const {
  // Document-level keys get no position suffix; keys in nested tables get the table's position.
  if (name_.empty()) throw error("missing field `{}`", key);
  throw Error(fmt::format("missing field `{}` in `{}`{}", key, name_, at(table_.source())));
}

void TableReader::fail_type(std::string_view key, const toml::node& node,
                            std::string_view expected) const {
  fail_at(node, fmt::format("invalid type for `{}`: expected {}, found {}", key_name(key), expected,
                            type_name(node)));
}

std::string TableReader::required_string(std::string_view key) const {
  auto value = optional_string(key);
  if (!value) fail_missing(key);
  // fail_missing never returns, so value holds a string here.
  return std::move(*value);
}

std::optional<std::string> TableReader::optional_string(std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return std::nullopt;
  // fail_type is noreturn, so the as_string dereference below only runs for strings.
  if (!node->is_string()) fail_type(key, *node, "a string");
  return node->as_string()->get();
}

std::optional<bool> TableReader::optional_bool(std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_boolean()) fail_type(key, *node, "a boolean");
  return node->as_boolean()->get();
}

std::optional<std::int64_t> TableReader::optional_integer(std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_integer()) fail_type(key, *node, "an integer");
  return node->as_integer()->get();
}

std::optional<std::vector<std::string>> TableReader::optional_string_list(std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_array()) fail_type(key, *node, "an array of strings");
  std::vector<std::string> out;
  for (const toml::node& element : *node->as_array()) {
    // The first non-string element throws with its own position, so a partly filled list is never
    // returned.
    if (!element.is_string()) fail_type(key, element, "a string in the array");
    out.push_back(element.as_string()->get());
  }
  return out;
}

std::vector<std::string> TableReader::required_string_list(std::string_view key) const {
  auto value = optional_string_list(key);
  if (!value) fail_missing(key);
  return std::move(*value);
}

const toml::table* TableReader::optional_table(std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) fail_type(key, *node, "a table");
  return node->as_table();
}

const toml::table& TableReader::required_table(std::string_view key) const {
  const toml::table* table = optional_table(key);
  if (table == nullptr) fail_missing(key);
  return *table;
}

std::optional<std::vector<const toml::table*>> TableReader::optional_table_list(
    std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_array()) fail_type(key, *node, "an array of tables");
  std::vector<const toml::table*> out;
  for (const toml::node& element : *node->as_array()) {
    // Inline tables and [[key]] entries both arrive here as table elements of the array.
    if (!element.is_table()) fail_type(key, element, "a table in the array");
    out.push_back(element.as_table());
  }
  return out;
}

void TableReader::reject_unknown_keys(std::span<const std::string_view> allowed) const {
  // Keys are checked in the table's iteration order, and only the first unknown one is reported.
  for (const auto& [key, node] : table_) {
    bool known = false;
    // Keys compare exactly, by case and spelling.
    for (std::string_view name : allowed) known = known || key.str() == name;
    if (!known) {
      std::string names;
      // The message lists every allowed name, e.g. "`a`, `b`", and points at the unknown key's
      // position.
      for (std::string_view name : allowed) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
      throw Error(fmt::format("unknown field `{}`, expected one of {}{}", key.str(), names,
                              at(key.source())));
    }
  }
}

std::string expected_one_of(std::span<const std::string_view> names) {
  // Example: {"terminal", "time"} gives "`terminal` or `time`"; three names give "one of `a`, `b`,
  // `c`"; no names give just "one of ".
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

}  // namespace corvane::config_detail
