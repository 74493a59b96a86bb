/*
 * Tests launch grants, which record a process's pid, creation time and allowed secret names, the
 * table storing them keyed by pid and creation time, and the guard that removes one entry when it
 * goes out of scope.
 */
#include "core/grants/grants.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/error.h"

namespace corvane {
namespace {

// Fixes executable path and session id; only pid, creation time and secrets vary between grants.
LaunchGrant grant(std::uint32_t pid, std::uint64_t created_at, std::set<std::string> secrets) {
  LaunchGrant g;
  g.pid = pid;
  g.process_created_at = created_at;
  g.allowed_secrets = std::move(secrets);
  g.exe_path = "/usr/bin/node";
  g.session_id = kNoSessionId;
  return g;
}

TEST(LaunchGrant, Allows) {
  struct {
    std::set<std::string> secrets;
    const char* name;
    bool allowed;
  } cases[] = {
      {{}, "API_KEY", false},
      {{}, "", false},
      {{"*"}, "ANYTHING", true},
      {{"*"}, "", true},
      {{"API_KEY"}, "API_KEY", true},
      {{"API_KEY"}, "api_key", false},
      {{"API_KEY"}, "API_KEY ", false},
      {{"API_KEY", "DB"}, "DB", true},
  };
  // An empty set allows no name, "*" allows every name including the empty one, and other names
  // must match exactly, with case and spaces counting.
  for (const auto& c : cases) EXPECT_EQ(grant(1, 1, c.secrets).allows(c.name), c.allowed) << c.name;
}

TEST(GrantTable, KeysAreTheProcessInstance) {
  GrantTable table;
  table.insert(grant(42, 1000, {"A"}));
  EXPECT_TRUE(table.lookup(42, 1000));
  EXPECT_FALSE(table.lookup(42, 1001)) << "a reused pid must not inherit the grant";
  EXPECT_FALSE(table.lookup(43, 1000));

  // Inserting under an existing pid and creation time replaces the stored grant.
  table.insert(grant(42, 1000, {"B"}));
  auto replaced = table.lookup(42, 1000);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->allowed_secrets, std::set<std::string>{"B"});

  table.remove(42, 1000);
  table.remove(42, 1000);  // absent: nothing happens
  EXPECT_FALSE(table.lookup(42, 1000));
}

TEST(GrantTable, RefusesAZeroCreationTime) {
  GrantTable table;
  try {
    table.insert(grant(42, 0, {"*"}));
    FAIL() << "inserted a grant without a creation time";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "LaunchGrant.process_created_at must not be zero");
  }
  EXPECT_FALSE(table.lookup(42, 0));
}

TEST(GrantGuard, RemovesItsGrantOnEveryExit) {
  GrantTable table;
  // Ending a guard removes only its own key, and the exception case shows stack unwinding does the
  // same.
  table.insert(grant(7, 70, {"*"}));
  table.insert(grant(8, 80, {"*"}));
  { GrantGuard guard(table, 7, 70); }
  EXPECT_FALSE(table.lookup(7, 70));
  EXPECT_TRUE(table.lookup(8, 80));

  try {
    GrantGuard guard(table, 8, 80);
    throw std::runtime_error("launch failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(table.lookup(8, 80));

  table.insert(grant(9, 90, {"*"}));
  {
    GrantGuard first(table, 9, 90);
    // After the move only the new guard is armed, so the grant is removed once, when that guard
    // ends; disarm leaves the grant in place.
    GrantGuard moved(std::move(first));
    EXPECT_FALSE(first.armed());
    EXPECT_TRUE(table.lookup(9, 90));
  }
  EXPECT_FALSE(table.lookup(9, 90));

  table.insert(grant(10, 100, {"*"}));
  {
    GrantGuard kept(table, 10, 100);
    kept.disarm();
  }
  EXPECT_TRUE(table.lookup(10, 100));
}

}  // namespace
}  // namespace corvane
