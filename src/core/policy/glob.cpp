#include "core/policy/glob.h"

#include <algorithm>
#include <utility>

#include "core/policy/utf8.h"

namespace corvane {
namespace {

// utf8::next advances one byte on an invalid sequence, so each bad byte becomes its own U+FFFD.
// The reserve is an upper bound, since every code point takes at least one byte.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    utf8::next(text, i, cp);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  const std::vector<char32_t> p = decode(pattern);
  const std::size_t n = p.size();
  GlobPattern glob;
  auto& tokens = glob.tokens_;
  for (std::size_t i = 0; i < n;) {
    char32_t c = p[i];
    if (c == U'?') {
      tokens.push_back({Kind::AnyChar});
      ++i;
    } else if (c == U'*') {
      std::size_t run = 0;
      while (i + run < n && p[i + run] == U'*') ++run;
      if (run > 2) return std::nullopt;
      // This reads the character before the run, so "**" at the start or after "/" qualifies. A
      // run like "a**" does not, and the pattern is refused.
      bool starts_component = i == 0 || p[i - 1] == U'/';
      i += run;
      if (run == 1) {
        tokens.push_back({Kind::Star});
      } else if (!starts_component) {
        return std::nullopt;
      } else if (i == n) {
        tokens.push_back({Kind::Star});  // a trailing "**" takes everything below
      } else if (p[i] == U'/') {
        // "**/": nothing, or any run that ends in "/".
        auto fork = static_cast<std::uint32_t>(tokens.size());
        tokens.push_back({Kind::Fork});
        tokens.push_back({Kind::Star});
        tokens.push_back({Kind::Literal, true, U'/'});
        // first is patched to the index just after the "/", so close_over can jump past both the
        // Star and the "/". The "/" carries negated=true, so find_fixed_ends treats it as optional
        // rather than as part of a fixed end.
        tokens[fork].first = static_cast<std::uint32_t>(tokens.size());
        ++i;
      } else {
        return std::nullopt;
      }
    } else if (c == U'[') {
      std::size_t j = i + 1;
      bool negated = j < n && p[j] == U'!';
      if (negated) ++j;
      // The first member may be "]", so the closing bracket is searched after it.
      std::size_t close = j + 1;
      while (close < n && p[close] != U']') ++close;
      if (j >= n || close >= n) return std::nullopt;
      Token token{Kind::Class, negated};
      token.first = static_cast<std::uint32_t>(glob.ranges_.size());
      for (std::size_t k = j; k < close;) {
        // A "-" forms a range only when a member stands on both sides inside the brackets. "[a-c]"
        // is one range from 'a' to 'c', while "[a-]" holds 'a' and '-'.
        if (k + 2 < close && p[k + 1] == U'-') {
          if (p[k] > p[k + 2]) return std::nullopt;
          glob.ranges_.push_back({p[k], p[k + 2]});
          k += 3;
        } else {
          glob.ranges_.push_back({p[k], p[k]});
          ++k;
        }
      }
      token.count = static_cast<std::uint32_t>(glob.ranges_.size()) - token.first;
      tokens.push_back(token);
      i = close + 1;
    } else {
      tokens.push_back({Kind::Literal, false, c});
      ++i;
    }
  }
  glob.find_fixed_ends();
  return glob;
}

void GlobPattern::find_fixed_ends() {
  auto fixed = [&](const Token& t) { return t.kind == Kind::Literal && !t.negated; };
  std::size_t head = 0;
  while (head < tokens_.size() && fixed(tokens_[head])) ++head;
  std::size_t tail = tokens_.size();
  while (tail > head && fixed(tokens_[tail - 1])) --tail;
  all_literal_ = head == tokens_.size();
  std::u32string head_text, tail_text;
  for (std::size_t i = 0; i < head; ++i) head_text.push_back(tokens_[i].ch);
  for (std::size_t i = tail; i < tokens_.size(); ++i) tail_text.push_back(tokens_[i].ch);
  // U+FFFD also stands for invalid bytes in the text, which no byte test can see.
  byte_test_ = head_text.find(utf8::kReplacement) == std::u32string::npos &&
               tail_text.find(utf8::kReplacement) == std::u32string::npos;
  prefix_ = utf8::encode(head_text);
  suffix_ = utf8::encode(tail_text);
}

bool GlobPattern::in_class(const Token& token, char32_t c) const {
  bool found = false;
  // The scan stops at the first range that holds c. negated then flips the answer.
  for (std::uint32_t r = token.first; r < token.first + token.count && !found; ++r)
    found = ranges_[r].lo <= c && c <= ranges_[r].hi;
  return found != token.negated;
}

// Adds every state reachable without consuming a character. All such moves go
// forward, so one ascending pass is enough.
void GlobPattern::close_over(char* states) const {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (!states[i]) continue;
    if (tokens_[i].kind == Kind::Star) {
      states[i + 1] = 1;
    } else if (tokens_[i].kind == Kind::Fork) {
      states[i + 1] = 1;
      states[tokens_[i].first] = 1;
    }
  }
}

bool GlobPattern::matches(std::string_view text) const {
  // The set of pattern positions reachable after each character: no backtracking,
  // so no pattern can make matching slow.
  if (byte_test_) {
    if (all_literal_) return text == prefix_;
    // The length test keeps the head and tail from overlapping. "a*a" has prefix and suffix "a",
    // so the text "a" fails because 1 < 2.
    if (text.size() < prefix_.size() + suffix_.size() || !text.starts_with(prefix_) || !text.ends_with(suffix_))
      return false;
  }
  const std::size_t n = tokens_.size();
  char small[2][128];
  std::vector<char> large;
  char* current = small[0];
  char* next = small[1];
  // The n + 1 flags fit the stack buffers for patterns of up to 127 tokens. Longer patterns use
  // one heap buffer split into two halves.
  if (n + 1 > sizeof small[0]) {
    large.resize(2 * (n + 1));
    current = large.data();
    next = large.data() + n + 1;
  }
  std::fill(current, current + n + 1, 0);
  current[0] = 1;
  close_over(current);
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    utf8::next(text, i, c);
    std::fill(next, next + n + 1, 0);
    bool any = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (!current[s]) continue;
      const Token& t = tokens_[s];
      bool advance = false;
      switch (t.kind) {
        case Kind::Literal: advance = t.ch == c; break;
        case Kind::AnyChar: advance = true; break;
        case Kind::Class: advance = in_class(t, c); break;
        // A Star consumes the character and keeps its own flag. Its move on to s + 1 is added by
        // close_over.
        case Kind::Star: next[s] = 1, any = true; break;
        case Kind::Fork: break;
      }
      if (advance) next[s + 1] = 1, any = true;
    }
    // With no live position left, no match is possible, so the rest of the text is not read.
    if (!any) return false;
    close_over(next);
    std::swap(current, next);
  }
  // Flag n is set only past the last token, so the whole pattern was consumed together with the
  // whole text.
  return current[n] != 0;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  auto glob = GlobPattern::compile(pattern);
  // The pattern is compiled anew on each call.
  return glob && glob->matches(text);
}

}  // namespace corvane
