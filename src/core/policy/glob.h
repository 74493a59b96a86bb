#pragma once
// Glob patterns over whole texts (executable paths with "/" separators):
//   ?       one character (a "/" included)
//   *       any run of characters, "/" included
//   **      as a whole path component ("**/", "/**" or the whole pattern): any
//           number of directories, none included
//   [a-z]   one character of a class, with ranges; [!a-z] negates it; a "]" right
//           after "[" or "[!" belongs to the class
// Matching is case-sensitive, by Unicode character, and takes time proportional to
// pattern length times text length, whatever the pattern.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class GlobPattern {
 public:
  // nullopt for a malformed pattern: "***", a "**" that is not a whole component,
  // an unclosed or empty class, or a reversed range.
  static std::optional<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;

 private:
  enum class Kind : std::uint8_t { Literal, AnyChar, Class, Star, Fork };
  struct Token {
    Kind kind;
    bool negated = false;      // Class; for Literal: the "/" that ends a "**/"
    char32_t ch = 0;           // Literal
    std::uint32_t first = 0;   // Class: ranges_[first, first + count); Fork: skip target
    std::uint32_t count = 0;
  };
  struct Range {
    char32_t lo, hi;
  };

  void find_fixed_ends();
  bool in_class(const Token& token, char32_t c) const;
  void close_over(char* states) const;

  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
  // The literal text every match starts and ends with (UTF-8), a cheap first test.
  std::string prefix_, suffix_;
  bool all_literal_ = false;
  bool byte_test_ = false;
};

// Whether `text` matches `pattern` as a whole; a malformed pattern never matches.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace corvane
