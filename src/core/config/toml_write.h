#pragma once
// Writes TOML in the one fixed layout corvane uses for its files: `key = value`
// lines, one empty line before every table header but the file's first line, short
// arrays inline and longer ones one element per line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config_detail {

// `text` as a TOML string: a literal string when it holds a backslash and can be
// written literally, else a basic string with escapes (multi-line when it holds "\n").
std::string toml_string(std::string_view text);

class TomlWriter {
 public:
  void header(std::string_view name);  // "[name]"
  void array_table_header(std::string_view name);  // "[[name]]"
  void text(std::string_view key, std::string_view value);
  void flag(std::string_view key, bool value);
  void number(std::string_view key, std::uint64_t value);
  void list(std::string_view key, const std::vector<std::string>& values);

  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view text);

  std::string out_;
};

}  // namespace corvane::config_detail
