/*
 * Tests for Secret's move and shrink, and for the random helpers. UUIDs must match the version 4
 * layout in lower case and not repeat in 100 draws, and random_below(n) must stay below n.
 */
#include "core/base/secret.h"
#include "core/base/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvane {
namespace {

TEST(Secret, MoveLeavesSourceEmptyAndShrinkKeepsPrefix) {
  Secret a("password123");
  Secret b = std::move(a);
  // A moved-from Secret must be empty rather than keep a copy of the value.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "password123");
  b.resize(4);
  EXPECT_EQ(b.view(), "pass");
  b.pop_back();
  EXPECT_EQ(b.view(), "pas");
}

TEST(Random, UuidsAreVersion4LowerCaseAndDistinct) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, BelowStaysInRange) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random_below(70), 70u);
}

}  // namespace
}  // namespace corvane
