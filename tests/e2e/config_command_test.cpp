// `corvane config validate` and `corvane config migrate` end to end.

#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/config/project_config.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

// Runs `corvane config validate` and `corvane config migrate` in a Sandbox against hand-written
// corvane.toml text built on kHead, checking exact stdout, stderr and exit status. Validation
// tests show that every problem is reported and that the file is left untouched. Migration tests
// check several things: legacy allow-list rules become process rules after an interactive wildcard
// question, an owner-only backup of the previous file is written first, and a second run, an empty
// rule set or a failed backup leaves the files as they were. read wraps the shared text-file
// helper.
std::string read(const fs::path& p) { return corvane::testing::read_text(p); }

// Project identity plus empty session and security tables; on its own it holds no rules of either
// kind.
const std::string kHead = R"([project]
name = "app"
vault_name = "app-vault"
created_at = "2025-06-01T09:30:00+00:00"
[session]
[security]
)";

// The validator's exact message for a wildcard process rule without allow_all_secrets, reused in
// the expected output.
const std::string kWildcard =
    "secrets = [\"*\"] requires allow_all_secrets = true (explicit opt-in for wildcard access)";

TEST(ConfigValidate, ValidFileIsSummarised) {
  Sandbox sb;
  // The empty bin/app makes the ${PROJECT_ROOT} executable check pass for rule 'app'.
  sb.write("bin/app", "");
  sb.write("corvane.toml", kHead + R"(
[[process]]
name = "app"
executable = "${PROJECT_ROOT}/bin/app"
secrets = ["*"]
allow_all_secrets = true
[[process]]
name = "node"
executable = '**\node.exe'
secrets = ["A"]
[[allow_list.rules]]
name = "r"
exe_path = "x"
secrets = ["B"]
)");
  auto r = sb.run({"config", "validate"});
  EXPECT_EQ(r.status, 0) << r;
  // The summary counts two process rules and one allow-list rule.
  EXPECT_EQ(r.out, "corvane.toml is valid\n  Vault: app-vault\n  Process rules: 2\n  Allow-list rules: 1\n");
  EXPECT_EQ(r.err, "");
}

TEST(ConfigValidate, ListsEveryProblemThenFails) {
  Sandbox sb;
  sb.write("corvane.toml", kHead + R"(
[[process]]
name = "web"
executable = "${PROJECT_ROOT}/bin/web"
secrets = ["*"]
[[process]]
name = ""
executable = "/bin/sh"
secrets = []
[[allow_list.rules]]
name = "ok"
exe_path = "x"
secrets = ["A"]
[[allow_list.rules]]
name = ""
exe_path = "x"
secrets = []
)");
  const std::string before = read(sb.project() / "corvane.toml");
  auto r = sb.run({"config", "validate"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "");
  // Messages come per rule in file order, process rules before allow-list rules. A nameless rule
  // is named by position (#2) for the name error and by '' for the rest. The final line totals all
  // six.
  EXPECT_EQ(r.err, "  process rule 'web': " + kWildcard + "\n"
                   "  process rule 'web': executable not found: " + sb.project().string() + "/bin/web\n"
                   "  process rule #2: name is required\n"
                   "  process rule '': secrets list is empty \xE2\x80\x94 process will have no access\n"
                   "  allow-list rule #2: name is required\n"
                   "  allow-list rule '': secrets list is empty\n"
                   "Error: 6 validation error(s) in corvane.toml\n");
  // Validation leaves the file byte for byte unchanged even when it fails.
  EXPECT_EQ(read(sb.project() / "corvane.toml"), before);
}

TEST(ConfigCommand, UnloadableFileIsReportedAsLoadingFailure) {
  struct Case {
    std::optional<std::string> file;
    std::string err_start;
  };
  // "{}" in err_start is replaced by the absolute config path. Only the start of stderr is
  // compared, because the parser's wording follows.
  const Case cases[] = {
      {std::nullopt, "Error: loading corvane.toml: reading {}: No such file or directory\n"},
      {kHead + "[[process]]\nname = \"p\"\nexecutable = \"e\"\nsecrets = []\nsigned_ = true\n",
       "Error: loading corvane.toml: parsing {}: unknown field `signed_`, expected one of `name`, "},
      {"not toml", "Error: loading corvane.toml: parsing {}: "},
  };
  for (const Case& c : cases) {
    for (const char* action : {"validate", "migrate"}) {
      Sandbox sb;
      if (c.file) sb.write("corvane.toml", *c.file);
      auto r = sb.run({"config", action});
      std::string want = c.err_start;
      want.replace(want.find("{}"), 2, (sb.project() / "corvane.toml").string());
      EXPECT_EQ(r.status, 1) << r;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << r;
      // A load failure stops migrate before any backup is made.
      EXPECT_FALSE(fs::exists(sb.project() / "corvane.toml.bak"));
    }
  }
}

// One existing process rule and two allow-list rules: 'uvicorn', with a wildcard plus parent and
// working-dir conditions, and 'api', with signed = false and two secrets.
const std::string kLegacy = kHead + R"(# a comment that migration drops
[[process]]
name = "kept"
executable = "/bin/sh"
command = ["-c"]
secrets = ["K"]
[[allow_list.rules]]
name = "uvicorn"
exe_path = '**\uvicorn.exe'
parent_not = ["claude.exe", "cursor.exe"]
working_dir = "${PROJECT_ROOT}"
secrets = ["*"]
[[allow_list.rules]]
name = "api"
exe_path = "/usr/bin/api"
signed = false
secrets = ["DB", "KEY"]
)";

const std::string kDone =
    "Migration complete. Review corvane.toml and run `corvane config validate`.\n"
    "  The original allow-list rules were preserved \xE2\x80\x94 remove them manually once verified.\n";
const std::string kQuestion =
    "Rule 'uvicorn' has wildcard secret access (*). Allow all secrets? [y/N]: ";

TEST(ConfigMigrate, ConvertsRulesAfterTheWildcardQuestion) {
  // The expected process rules. The existing 'kept' comes first, then the converted rules in file
  // order.
  const ProcessRule kept{"kept", "/bin/sh", std::nullopt, {"-c"}, true, false, {"K"}, false};
  const ProcessRule uvicorn{"uvicorn", "**\\uvicorn.exe", "${PROJECT_ROOT}", {}, true, true, {"*"}, true};
  const ProcessRule api{"api", "/usr/bin/api", std::nullopt, {}, true, false, {"DB", "KEY"}, false};
  struct Case {
    std::optional<std::string> input;  // nullopt: standard input is empty
    std::string progress;
    std::vector<ProcessRule> rules;
  };
  // " Y " confirms, so blanks are trimmed and case is ignored. "yes" and empty input both skip
  // uvicorn.
  const Case cases[] = {
      {" Y \n", "Converting 2 rule(s) (0 skipped)...\n", {kept, uvicorn, api}},
      {"yes\n", "Skipping rule 'uvicorn' (wildcard not confirmed)\nConverting 1 rule(s) (1 skipped)...\n",
       {kept, api}},
      {std::nullopt,
       "Skipping rule 'uvicorn' (wildcard not confirmed)\nConverting 1 rule(s) (1 skipped)...\n",
       {kept, api}},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    sb.write("corvane.toml", kLegacy);
    auto r = sb.run({"config", "migrate"}, {.input = c.input.value_or("")});
    ASSERT_EQ(r.status, 0) << r;
    const fs::path backup = sb.project() / "corvane.toml.bak";
    EXPECT_EQ(r.out, "Backup saved to corvane.toml.bak\n" + c.progress + kDone +
                         "  Backup: " + backup.string() + "\n");
    // The question goes to stderr and is asked whatever the answer.
    EXPECT_EQ(r.err, kQuestion);

    EXPECT_EQ(read(backup), kLegacy);
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    // The backup must be owner read/write only (0600).
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ProjectConfig before = ProjectConfig::parse(kLegacy);
    ProjectConfig after = ProjectConfig::load(sb.project());
    EXPECT_EQ(after.process, c.rules);
    // Copying the parsed process rules back lets the comparison cover every other section, so it
    // shows migration changed nothing else.
    after.process = before.process;
    EXPECT_EQ(after, before) << "everything but the process rules is kept";
    // The written file equals the canonical to_toml of what it loads, which is why kLegacy's
    // comment line is gone.
    EXPECT_EQ(read(sb.project() / "corvane.toml"), ProjectConfig::load(sb.project()).to_toml());
  }
}

TEST(ConfigMigrate, SecondRunKeepsEarlierRulesWithoutDuplicates) {
  Sandbox sb;
  sb.write("corvane.toml", kLegacy);
  ASSERT_EQ(sb.run({"config", "migrate"}, {.input = "y\n"}).status, 0);
  // A hand edit of a migrated rule survives the next migration.
  ProjectConfig edited = ProjectConfig::load(sb.project());
  // process[2] is the migrated 'api' rule. Changing its command must survive the second run.
  edited.process[2].command = {"serve"};
  edited.save(sb.project());
  const std::string first = read(sb.project() / "corvane.toml");

  auto r = sb.run({"config", "migrate"}, {.input = "y\n"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "Backup saved to corvane.toml.bak\n"
                   "Skipping rule 'uvicorn' (a process rule with this name already exists)\n"
                   "Skipping rule 'api' (a process rule with this name already exists)\n"
                   "Converting 0 rule(s) (2 skipped)...\n" + kDone +
                   "  Backup: " + (sb.project() / "corvane.toml.bak").string() + "\n");
  // Both allow-list rules are skipped by name before any question, so stderr stays empty.
  EXPECT_EQ(r.err, "") << "no question for a rule that is not converted";
  EXPECT_EQ(read(sb.project() / "corvane.toml"), first);
  // The backup is rewritten from the file as it stood before this run, which here equals the
  // result.
  EXPECT_EQ(read(sb.project() / "corvane.toml.bak"), first);
}

TEST(ConfigMigrate, NothingToMigrateOrNoBackupWritesNothing) {
  Sandbox sb;
  sb.write("corvane.toml", kHead);
  auto before = sb.snapshot();
  auto r = sb.run({"config", "migrate"});
  EXPECT_EQ(r.status, 0) << r;
  // With no allow-list rules, migrate prints a message and the sandbox snapshot stays identical,
  // so no backup is written.
  EXPECT_EQ(r.out, "No allow-list rules to migrate.\n");
  EXPECT_EQ(sb.snapshot(), before);

  // A backup that cannot be written stops the migration before anything changes.
  sb.write("corvane.toml", kLegacy);
  // A directory at the backup path makes creating the backup fail.
  fs::create_directory(sb.project() / "corvane.toml.bak");
  r = sb.run({"config", "migrate"}, {.input = "y\n"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: creating backup corvane.toml.bak: ", 0), 0u) << r;
  EXPECT_EQ(read(sb.project() / "corvane.toml"), kLegacy);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(sb.project())) left.insert(entry.path().filename());
  // Only the original file and the directory remain, and the config still holds kLegacy.
  EXPECT_EQ(left, (std::set<std::string>{"corvane.toml", "corvane.toml.bak"})) << "no temporary file left";
}

}  // namespace
}  // namespace corvane::e2e
