/*
 * Renders values as TOML text for TomlWriter, which appends lines to one buffer until take() moves
 * it out. toml_string picks the string form: single-quoted literal text for values with
 * backslashes, such as Windows paths, and otherwise an escaped basic string.
 */
#include "core/config/toml_write.h"

#include <fmt/format.h>

namespace corvane::config_detail {

namespace {

bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  // Tab may appear raw in both string forms, so it is not treated as a control byte; bytes 0x80
  // and up count as text.
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

bool can_be_literal(std::string_view text) {
  for (char c : text)
    if (is_control(c)) return false;
  // A closing ''' must not follow a trailing quote, and ''' cannot appear inside literal text.
  return text.find("'''") == std::string_view::npos && (text.empty() || text.back() != '\'');
}

std::string basic_string(std::string_view text) {
  bool multi_line = text.find('\n') != std::string_view::npos;
  // A line break right after the opening delimiter is dropped by readers, so the
  // content starts on the next line and keeps a leading "\n" of its own.
  std::string out = multi_line ? "\"\"\"\n" : "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += multi_line ? "\n" : "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;  // escaped so that no reader can fold "\r\n" into "\n"
      default:
        if (is_control(c))
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += multi_line ? "\"\"\"" : "\"";
  return out;
}

}  // namespace

std::string toml_string(std::string_view text) {
  if (text.find('\\') != std::string_view::npos && can_be_literal(text)) {
    // A single-quoted literal cannot hold a quote, so the triple form is used; e.g. a\b's gives
    // '''a\b's'''.
    if (text.find('\'') != std::string_view::npos) return fmt::format("'''{}'''", text);
    return fmt::format("'{}'", text);
  }
  return basic_string(text);
}

void TomlWriter::line(std::string_view text) {
  out_.append(text);
  out_.push_back('\n');
}

void TomlWriter::header(std::string_view name) {
  // The empty-buffer check keeps the file from starting with a blank line.
  if (!out_.empty()) line("");
  line(fmt::format("[{}]", name));
}

void TomlWriter::array_table_header(std::string_view name) {
  if (!out_.empty()) line("");
  line(fmt::format("[[{}]]", name));
}

void TomlWriter::text(std::string_view key, std::string_view value) {
  line(fmt::format("{} = {}", key, toml_string(value)));
}

void TomlWriter::flag(std::string_view key, bool value) {
  line(fmt::format("{} = {}", key, value ? "true" : "false"));
}

void TomlWriter::number(std::string_view key, std::uint64_t value) {
  line(fmt::format("{} = {}", key, value));
}

void TomlWriter::list(std::string_view key, const std::vector<std::string>& values) {
  // Example: [] gives key = [], ["a"] gives key = ["a"], and two or more values go one per line,
  // each with a trailing comma.
  if (values.size() <= 1) {
    line(fmt::format("{} = [{}]", key, values.empty() ? "" : toml_string(values.front())));
    return;
  }
  line(fmt::format("{} = [", key));
  for (const std::string& value : values) line(fmt::format("    {},", toml_string(value)));
  line("]");
}

}  // namespace corvane::config_detail
