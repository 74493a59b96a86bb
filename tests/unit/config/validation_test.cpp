/*
 * Checks that validate_config returns every problem in a project config as one message string, in
 * a fixed order, and that convert_allow_rule turns an allow-list rule into a process rule. Each
 * case installs its rules into a fresh project whose root is a temporary directory holding
 * bin/app, so only ${PROJECT_ROOT}/bin/app names a real file there.
 */
#include "core/config/validation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

// Leaves every other field at one fixed value, so cases differ only in name, executable, secret
// list and the wildcard opt-in passed as allow_all.
ProcessRule rule(std::string name, std::string executable, std::vector<std::string> secrets,
                 bool allow_all = false) {
  return {std::move(name), std::move(executable), std::nullopt, {}, true, false, std::move(secrets),
          allow_all};
}

TEST(ValidateConfig, ReportsEachProblemInOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  testing::write_text(dir / "bin" / "app", "");
  const std::string root = dir.path().string();
  struct Case {
    std::vector<ProcessRule> process;
    std::vector<AllowRule> allow;
    std::vector<std::string> want;
  };
  // The fourth case shows the order: for the nameless second process rule come the name, the empty
  // executable, the empty secret list and the missing file, then the allow-list rules; rule
  // numbers are 1-based and later messages quote the empty name.
  const Case cases[] = {
      {{rule("ok", "${PROJECT_ROOT}/bin/app", {"A"}), rule("rel", "bin/app", {"*"}, true),
        rule("pattern", "**\\node.exe", {"A"}), rule("var", "${HOME}/x", {"A"})},
       {{"r", "**", {}, std::nullopt, true, {"A"}}},
       {}},
      {{rule("w", "${PROJECT_ROOT}/bin/app", {"*", "B", "*"})},
       {},
       {"process rule 'w': secrets = [\"*\"] requires allow_all_secrets = true (explicit opt-in "
        "for wildcard access)"}},
      {{rule("w", "${PROJECT_ROOT}/nope", {"*"})},
       {},
       {"process rule 'w': secrets = [\"*\"] requires allow_all_secrets = true (explicit opt-in "
        "for wildcard access)",
        "process rule 'w': executable not found: " + root + "/nope"}},
      {{rule("a", "bin/app", {"A"}), rule("", "", {})},
       {{"x", "e", {}, std::nullopt, true, {"A"}}, {"", "e", {}, std::nullopt, true, {}}},
       {"process rule #2: name is required", "process rule '': executable is required",
        "process rule '': secrets list is empty \xE2\x80\x94 process will have no access",
        "process rule '': executable not found: ", "allow-list rule #2: name is required",
        "allow-list rule '': secrets list is empty"}},
      {{rule("win", "${PROJECT_ROOT}\\bin\\app.exe", {"A"})},
       {},
       {"process rule 'win': executable not found: " + root + "\\bin\\app.exe"}},
  };
  // The doubled "*" of the second case yields a single message, and the last case shows the root
  // substituted as text while the backslashes stay.
  for (const Case& c : cases) {
    ProjectConfig config = ProjectConfig::new_project("p", "v");
    config.process = c.process;
    config.allow_list.rules = c.allow;
    EXPECT_EQ(validate_config(config, dir.path()), c.want);
  }
}

// The third member of the allow rule is not carried over, so the process rule gets an empty list
// there; name, executable, working directory, signed flag and secrets are copied, and the second
// argument sets the wildcard opt-in.
TEST(ConvertAllowRule, KeepsTextsAndDropsParentNot) {
  AllowRule allow{"uvicorn", "**\\uvicorn.exe", {"claude.exe"}, "${PROJECT_ROOT}", false, {"*", "DB"}};
  EXPECT_EQ(convert_allow_rule(allow, true),
            (ProcessRule{"uvicorn", "**\\uvicorn.exe", "${PROJECT_ROOT}", {}, true, false,
                         {"*", "DB"}, true}));
  allow.working_dir.reset();
  allow.signed_ = true;
  EXPECT_EQ(convert_allow_rule(allow, false),
            (ProcessRule{"uvicorn", "**\\uvicorn.exe", std::nullopt, {}, true, true, {"*", "DB"},
                         false}));
}

}  // namespace
}  // namespace corvane
