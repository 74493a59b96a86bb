#include "core/policy/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct Case {
  const char* pattern;
  std::string text;
  bool matches;
};

TEST(Glob, MatchesWholeTextsCaseSensitively) {
  const Case cases[] = {
      {"**/node.exe", "C:/Program Files/nodejs/node.exe", true},
      {"**/node.exe", "C:/Program Files/nodejs/Node.exe", false},
      {"**/node.exe", "node.exe", true},
      {"**/node.exe", "/usr/bin/xnode.exe", false},
      {"/usr/**/bin/node", "/usr/bin/node", true},
      {"/usr/**/bin/node", "/usr/local/lib/bin/node", true},
      {"/usr/**/bin/node", "/usr/localbin/node", false},
      {"/opt/**", "/opt/a/b/c", true},
      {"**", "", true},
      {"**", "/anything/at/all", true},
      {"*", "/usr/bin/node", true},  // a single star crosses separators
      {"*/node", "/usr/bin/node", true},
      {"*/node", "node", false},
      {"/usr/bin/?ode", "/usr/bin/node", true},
      {"/usr/bin/?ode", "/usr/bin/ode", false},
      {"/a?b", "/a/b", true},
      {"/usr/bin/node", "/usr/bin/node2", false},
      {"/usr/bin/node", "/usr/bin/nod", false},
      {"/usr/bin/py*3", "/usr/bin/python3", true},
      {"/usr/bin/py*3", "/usr/bin/python3.11", false},
      {"a*a", "a", false},  // fixed start and end may not overlap
      {"a*a", "aa", true},
      {"/bin/\xef\xbf\xbd", "/bin/\xff", true},  // an invalid byte reads as U+FFFD
      {"", "", true},
      {"", "x", false},
      // Classes: ranges, negation, a leading "]" as a member, Unicode characters.
      {"/bin/[a-c]at", "/bin/bat", true},
      {"/bin/[a-c]at", "/bin/rat", false},
      {"/bin/[!a-c]at", "/bin/rat", true},
      {"/bin/[!a-c]at", "/bin/cat", false},
      {"/bin/[]x]", "/bin/]", true},
      {"/bin/[!]]", "/bin/]", false},
      {"/bin/[!]]", "/bin/a", true},
      {"/bin/[*?]", "/bin/?", true},
      {"/bin/[*?]", "/bin/a", false},
      {"/bin/[a-]", "/bin/-", true},
      {"/bin/é?", "/bin/éü", true},
      {"/bin/?", "/bin/ü", true},  // one character, however many bytes
      {"/bin/[à-ï]", "/bin/é", true},
      // Malformed patterns never match, not even their own text.
      {"***", "***", false},
      {"a**", "a**", false},
      {"a/**b", "a/xb", false},
      {"/bin/[abc", "/bin/[abc", false},
      {"/bin/[]", "/bin/[]", false},
      {"/bin/[!]", "/bin/[!]", false},
      {"/bin/[z-a]", "/bin/m", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

TEST(Glob, MalformedPatternsDoNotCompile) {
  for (const char* pattern : {"***", "a**", "**a", "a/**b", "[abc", "[]", "[!]", "[z-a]"})
    EXPECT_FALSE(GlobPattern::compile(pattern)) << pattern;
}

TEST(Glob, AdversarialPatternsStayLinear) {
  // A backtracking matcher tries billions of splits here; the state set does 31 x 40 steps.
  std::string pattern;
  for (int i = 0; i < 15; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(glob_matches(pattern, std::string(40, 'a')));
  EXPECT_TRUE(glob_matches(pattern, std::string(40, 'a') + "b"));
}

}  // namespace
}  // namespace corvane
