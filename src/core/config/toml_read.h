#pragma once
// Typed access to a parsed TOML table with error messages that name the key and its
// position in the file. Used by the project file and the system policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace corvane::config_detail {

// Parses TOML text; the parser's failure becomes "{description} at line L, column C".
toml::table parse_toml(std::string_view text);

class TableReader {
 public:
  // `name` is the table's dotted key ("" for the document), used in messages.
  TableReader(const toml::table& table, std::string name) : table_(table), name_(std::move(name)) {}

  const toml::node* find(std::string_view key) const { return table_.get(key); }

  std::string required_string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_string_list(std::string_view key) const;
  std::vector<std::string> required_string_list(std::string_view key) const;
  // The sub-table under `key`, nullptr when absent.
  const toml::table* optional_table(std::string_view key) const;
  const toml::table& required_table(std::string_view key) const;
  // An array whose elements are all tables (`[[key]]` or inline tables).
  std::optional<std::vector<const toml::table*>> optional_table_list(std::string_view key) const;

  // Fails on the first key not in `allowed`, with "unknown field `k`, expected one of ...".
  void reject_unknown_keys(std::span<const std::string_view> allowed) const;

  [[noreturn]] void fail_missing(std::string_view key) const;
  [[noreturn]] void fail_at(const toml::node& node, std::string message) const;
  std::string key_name(std::string_view key) const;

 private:
  [[noreturn]] void fail_type(std::string_view key, const toml::node& node, std::string_view expected) const;

  const toml::table& table_;
  std::string name_;
};

// "`a`, `b` or `c`"-style lists for messages.
std::string expected_one_of(std::span<const std::string_view> names);

}  // namespace corvane::config_detail
