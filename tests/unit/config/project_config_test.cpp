/*
 * Tests for ProjectConfig. They cover parsing TOML text into the typed record with its defaults,
 * error messages that name the failing key and position, loading corvane.toml from a directory,
 * the exact layout written on save, and save/load round trips. Three helpers supply the inputs:
 * kMinimal is the smallest valid document, sample_new_project is a new project with a fixed
 * timestamp, and awkward_config is filled with hard-to-quote strings. The round-trip test checks
 * awkward_config with this parser, and another test checks it with Python's tomllib. The last
 * tests cover ${PROJECT_ROOT} substitution in process rules and the lossy UTF-8 conversion of
 * paths.
 */
#include "core/config/project_config.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/base/error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The three required tables with only the project keys filled in; [session] and [security] must
// appear even when empty, because a missing table is an error.
constexpr const char* kMinimal = R"(
[project]
name = "app"
vault_name = "app-vault"
created_at = "2025-06-01T09:30:00+00:00"

[session]

[security]
)";

// Extra tables can be appended after kMinimal because TOML allows any table to follow the empty
// [security] header.
std::string minimal_plus(const std::string& more) { return std::string(kMinimal) + more; }

// What a failed parse says, or "" when it parsed.
std::string parse_error(const std::string& text) {
  // Only Error is caught; any other exception escapes and fails the calling test.
  try {
    ProjectConfig::parse(text);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(ProjectConfigParse, MinimalFileTakesEveryDefault) {
  ProjectConfig c = ProjectConfig::parse(kMinimal);
  EXPECT_EQ(c.project, (ProjectMeta{"app", "app-vault", "2025-06-01T09:30:00+00:00"}));
  EXPECT_EQ(c.session, SessionConfig{});
  // Defaults visible here: expiry mode Both with 8 hours, unknown processes denied and logged, all
  // four checks required, and CLI reveal off.
  EXPECT_EQ(c.session.expiry_mode, ExpiryMode::Both);
  EXPECT_EQ(c.session.expiry_hours, 8u);
  EXPECT_EQ(c.security.unknown_process_mode, UnknownProcessMode::DenyAndLog);
  EXPECT_TRUE(c.security.require_identity_check && c.security.require_signature_check &&
              c.security.require_parent_check && c.security.require_working_dir_check);
  EXPECT_FALSE(c.security.allow_cli_reveal);
  EXPECT_TRUE(c.allow_list.rules.empty());
  // A missing deny_list falls back to the built-in names, unlike an explicitly empty one.
  EXPECT_EQ(c.deny_list.always_deny, default_deny_list());
  EXPECT_TRUE(c.process.empty());
}

TEST(ProjectConfigParse, RuleDefaultsAndOptionalKeys) {
  // The unknown key inside an allow rule is tolerated, whereas the same kind of key inside a
  // process entry is rejected.
  ProjectConfig c = ProjectConfig::parse(minimal_plus(R"(
[[allow_list.rules]]
name = "web"
exe_path = "/usr/bin/node"
secrets = ["DB"]
unknown_allow_key = 1

[[process]]
name = "api"
executable = "${PROJECT_ROOT}/bin/api"
secrets = ["DB", "KEY"]
)"));
  ASSERT_EQ(c.allow_list.rules.size(), 1u);
  // AllowRule fields in order: name, exe_path, parent_not, working_dir, signed, secrets; signed
  // defaults to true when absent.
  EXPECT_EQ(c.allow_list.rules[0], (AllowRule{"web", "/usr/bin/node", {}, std::nullopt, true, {"DB"}}));
  ASSERT_EQ(c.process.size(), 1u);
  const ProcessRule& p = c.process[0];
  // Process defaults: launch_only true, signed false, allow_all_secrets false, and no command or
  // working_dir.
  EXPECT_TRUE(p.launch_only);
  EXPECT_FALSE(p.signed_);
  EXPECT_FALSE(p.allow_all_secrets);
  EXPECT_TRUE(p.command.empty());
  EXPECT_FALSE(p.working_dir.has_value());
  EXPECT_EQ(p.secrets, (std::vector<std::string>{"DB", "KEY"}));
}

// A missing always_deny key gives the defaults, an empty array stays empty, and a given list
// replaces the defaults rather than adding to them.
TEST(ProjectConfigParse, DenyListAbsentEmptyOrGiven) {
  EXPECT_EQ(ProjectConfig::parse(minimal_plus("[deny_list]\n")).deny_list.always_deny,
            default_deny_list());
  EXPECT_TRUE(
      ProjectConfig::parse(minimal_plus("[deny_list]\nalways_deny = []\n")).deny_list.always_deny.empty());
  EXPECT_EQ(ProjectConfig::parse(minimal_plus("[deny_list]\nalways_deny = [\"x.exe\"]\n"))
                .deny_list.always_deny,
            std::vector<std::string>{"x.exe"});
}

TEST(ProjectConfigParse, AcceptsAnyTomlLayoutAndIgnoresUnknownKeysOutsideProcess) {
  // Inline tables, dotted keys and inline-table arrays must reach the same fields as ordinary
  // tables. The largest u32 value is accepted for expiry_hours. The misspelled allow_all_secret is
  // ignored under [security] but would be rejected inside [[process]].
  ProjectConfig c = ProjectConfig::parse(R"(
top_level_extra = 1
project = { name = "n", vault_name = "v", created_at = "t" }
session.expiry_mode = "time"
session.expiry_hours = 4294967295
[security]
allow_all_secret = true
unknown_process_mode = "lock_all"
allow_cli_reveal = true
[allow_list]
rules = [{ name = "r", exe_path = "e", secrets = ["*"], signed = false, working_dir = "w" }]
[[process]]
name = "p"
executable = "e"
command = ["serve", "--port"]
secrets = ["*"]
allow_all_secrets = true
signed = true
launch_only = false
working_dir = "${PROJECT_ROOT}"
)");
  EXPECT_EQ(c.project.name, "n");
  EXPECT_EQ(c.session.expiry_mode, ExpiryMode::Time);
  EXPECT_EQ(c.session.expiry_hours, 4294967295u);
  EXPECT_EQ(c.security.unknown_process_mode, UnknownProcessMode::LockAll);
  EXPECT_TRUE(c.security.allow_cli_reveal);
  EXPECT_EQ(c.allow_list.rules.at(0), (AllowRule{"r", "e", {}, "w", false, {"*"}}));
  // ProcessRule fields in order: name, executable, working_dir, command, launch_only, signed,
  // secrets, allow_all_secrets.
  EXPECT_EQ(c.process.at(0), (ProcessRule{"p", "e", "${PROJECT_ROOT}", {"serve", "--port"}, false,
                                          true, {"*"}, true}));
}

TEST(ProjectConfigParse, RejectsBadFilesWithMessageNamingTheProblem) {
  // A valid project block and the two empty tables; each case reuses them and changes one part.
  const std::string project = "[project]\nname = \"a\"\nvault_name = \"v\"\ncreated_at = \"t\"\n";
  const std::string rest = "[session]\n[security]\n";
  struct Case {
    std::string text;
    std::string message;  // expected at the start of the error
  };
  const Case cases[] = {
      {"[session]\n[security]\n", "missing field `project`"},
      {project + "[security]\n", "missing field `session`"},
      {project + "[session]\n", "missing field `security`"},
      {"[project]\nname = \"a\"\ncreated_at = \"t\"\n" + rest,
       "missing field `vault_name` in `project` at line 1, column 1"},
      {"[project]\nname = 5\nvault_name = \"v\"\ncreated_at = \"t\"\n" + rest,
       "invalid type for `project.name`: expected a string, found an integer at line 2, column 8"},
      {"[project]\nname = \"a\"\nvault_name = \"v\"\ncreated_at = 2025-06-01T09:30:00Z\n" + rest,
       "invalid type for `project.created_at`: expected a string, found a date-time"},
      {project + rest + "allow_cli_reveal = \"true\"\n",
       "invalid type for `security.allow_cli_reveal`: expected a boolean, found a string"},
      {"security = 5\n" + project + "[session]\n", "invalid type for `security`: expected a table"},
      {project + "[session]\nexpiry_hours = -1\n[security]\n",
       "invalid value for `session.expiry_hours`: -1, expected an integer from 0 to 4294967295"},
      {project + "[session]\nexpiry_hours = 4294967296\n[security]\n",
       "invalid value for `session.expiry_hours`: 4294967296"},
      {project + "[session]\nexpiry_hours = 8.0\n[security]\n",
       "invalid type for `session.expiry_hours`: expected an integer, found a float"},
      {project + "[session]\nexpiry_mode = \"never\"\n[security]\n",
       "unknown variant `never`, expected one of `terminal`, `time`, `both` at line"},
      {project + rest + "unknown_process_mode = \"Lock_All\"\n",
       "unknown variant `Lock_All`, expected `deny_and_log` or `lock_all`"},
      {project + rest + "[[process]]\nname = \"p\"\nexecutable = \"e\"\nsecrets = []\nallow_all_secret = true\n",
       "unknown field `allow_all_secret`, expected one of `name`, `executable`, `working_dir`, "
       "`command`, `launch_only`, `signed`, `secrets`, `allow_all_secrets` at line 11, column 1"},
      {project + rest + "[[process]]\nname = \"p\"\nexecutable = \"e\"\n",
       "missing field `secrets` in `process`"},
      {project + rest + "[[process]]\nname = \"p\"\nexecutable = \"e\"\nsecrets = [\"a\", 1]\n",
       "invalid type for `process.secrets`: expected a string in the array, found an integer"},
      {project + rest + "[[allow_list.rules]]\nname = \"r\"\nexe_path = \"e\"\n",
       "missing field `secrets` in `allow_list.rules`"},
      {"process = \"x\"\n" + project + rest, "invalid type for `process`: expected an array of tables"},
      {"process = [1]\n" + project + rest,
       "invalid type for `process`: expected a table in the array, found an integer"},
      {project + "name = \"b\"\n" + rest, ""},  // duplicate key: the reader's own wording
      {project + rest + "x = \n", ""},           // syntax error: the reader's own wording
  };
  for (const Case& c : cases) {
    std::string got = parse_error(c.text);
    EXPECT_FALSE(got.empty()) << c.text;
    // Every message must fit on one line.
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    // An empty expected message means the wording comes from the TOML reader itself; only the
    // presence of a position is checked.
    if (c.message.empty())
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    else
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << "got: " << got << "\nfor:\n" << c.text;
  }
}

TEST(ProjectConfigLoad, ReportsReadAndParseFailuresWithThePath) {
  TempDir dir;
  std::string path = (dir / "corvane.toml").string();
  struct Case {
    std::optional<std::string> content;
    std::string message;
  };
  // UTF-8 is checked while reading, so an invalid byte is reported as a read failure rather than a
  // parse failure; only the path prefix of the parse message is fixed.
  const Case cases[] = {
      {std::nullopt, "reading " + path + ": No such file or directory"},
      {std::string(kMinimal) + "# caf\xE9\n", "reading " + path + ": stream did not contain valid UTF-8"},
      {"[project", "parsing " + path + ": "},
  };
  for (const Case& c : cases) {
    // Each case starts with no file, so the missing-file case holds regardless of order; removing
    // a file that does not exist does not throw.
    std::filesystem::remove(path);
    if (c.content) write_text(path, *c.content);
    try {
      ProjectConfig::load(dir.path());
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  write_text(path, kMinimal);
  // A good file loads to exactly what parse gives for the same text.
  EXPECT_EQ(ProjectConfig::load(dir.path()), ProjectConfig::parse(kMinimal));
}

ProjectConfig sample_new_project() {
  // created_at is pinned so the serialized text can be compared literally.
  ProjectConfig c = ProjectConfig::new_project("my-app", "my-app");
  c.project.created_at = "2025-06-01T09:30:00+00:00";
  return c;
}

TEST(ProjectConfigSave, NewProjectLayoutIsExact) {
  // A bare top-level key like process = [] must come before the first table header, or it would
  // belong to that table. Strings containing backslashes are written as single-quoted literals.
  // Arrays with one element stay on one line, while longer ones go one item per line with a
  // trailing comma.
  EXPECT_EQ(sample_new_project().to_toml(), R"(process = []

[project]
name = "my-app"
vault_name = "my-app"
created_at = "2025-06-01T09:30:00+00:00"

[session]
expiry_mode = "both"
expiry_hours = 8

[security]
unknown_process_mode = "deny_and_log"
require_identity_check = true
require_signature_check = true
require_parent_check = true
require_working_dir_check = true
allow_cli_reveal = false

[[allow_list.rules]]
name = "uvicorn"
exe_path = '**\uvicorn.exe'
parent_not = [
    "claude.exe",
    "cursor.exe",
    "windsurf.exe",
    "copilot.exe",
]
working_dir = "${PROJECT_ROOT}"
signed = true
secrets = ["*"]

[[allow_list.rules]]
name = "node"
exe_path = '**\node.exe'
parent_not = [
    "claude.exe",
    "cursor.exe",
    "windsurf.exe",
]
working_dir = "${PROJECT_ROOT}"
signed = true
secrets = ["*"]

[deny_list]
always_deny = [
    "claude.exe",
    "claude-code.exe",
    "copilot.exe",
    "cursor.exe",
    "windsurf.exe",
    "codeium.exe",
    "github-copilot.exe",
]
)");
}

TEST(ProjectConfigSave, RulesLayoutIsExact) {
  ProjectConfig c = sample_new_project();
  c.allow_list.rules.clear();
  c.deny_list.always_deny = {};
  // SessionConfig takes expiry_mode, then expiry_hours.
  c.session = {ExpiryMode::Terminal, 0};
  c.process = {{"api", "${PROJECT_ROOT}/bin/api", std::nullopt, {}, true, false, {"DB"}, false},
               {"web", "C:\\it's\\web.exe", "${PROJECT_ROOT}", {"serve", "--port"}, false, true,
                {"*"}, true}};
  // always_deny = [] must be written out, since a missing key would reload as the default list. A
  // missing working_dir is omitted. Process entries come after every other table. A path holding
  // both a backslash and an apostrophe uses a triple-quoted literal.
  EXPECT_EQ(c.to_toml(), R"([project]
name = "my-app"
vault_name = "my-app"
created_at = "2025-06-01T09:30:00+00:00"

[session]
expiry_mode = "terminal"
expiry_hours = 0

[security]
unknown_process_mode = "deny_and_log"
require_identity_check = true
require_signature_check = true
require_parent_check = true
require_working_dir_check = true
allow_cli_reveal = false

[allow_list]
rules = []

[deny_list]
always_deny = []

[[process]]
name = "api"
executable = "${PROJECT_ROOT}/bin/api"
command = []
launch_only = true
signed = false
secrets = ["DB"]
allow_all_secrets = false

[[process]]
name = "web"
executable = '''C:\it's\web.exe'''
working_dir = "${PROJECT_ROOT}"
command = [
    "serve",
    "--port",
]
launch_only = false
signed = true
secrets = ["*"]
allow_all_secrets = true
)");
}

// Texts that stress the string writer: each must survive save/load unchanged.
const std::vector<std::string> kAwkwardTexts = {
    "plain",
    "",
    "C:\\work\\app",
    "it's C:\\x",
    "'starts with quote \\",
    "ends with backslash\\",
    "ends with quote\\'",
    "three '''quotes\\",
    "say \"hi\"",
    "tab\there",
    "line\nbreak",
    "\nleading newline",
    "trailing newline\n",
    "crlf\r\nline",
    "lone\rcr",
    "ctrl\x01\x1f and del\x7f",
    "back\\slash\nand newline",
    "\"\"\" triple double",
    "ends with dquote\"",
    "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91",
    std::string("nul\0inside", 10),
};

// Each awkward text fills every string slot of one process and one allow rule, and the deny list
// holds them all; project.name gets the text that mixes an apostrophe with a backslash.
ProjectConfig awkward_config() {
  ProjectConfig c = sample_new_project();
  for (const std::string& text : kAwkwardTexts) {
    c.process.push_back({text, text, text, {text}, true, false, {text, "x"}, false});
    c.allow_list.rules.push_back({text, text, {text}, text, true, {text}});
  }
  c.project.name = kAwkwardTexts[3];
  c.deny_list.always_deny = kAwkwardTexts;
  return c;
}

TEST(ProjectConfigSave, EveryTextRoundTripsAndSecondSaveIsIdentical) {
  TempDir dir;
  ProjectConfig original = awkward_config();
  // Loading must give an equal record, and saving that record again must reproduce the file byte
  // for byte.
  original.save(dir.path());
  std::string first = read_text(dir / "corvane.toml");
  ProjectConfig loaded = ProjectConfig::load(dir.path());
  EXPECT_EQ(loaded, original);
  loaded.save(dir.path());
  EXPECT_EQ(read_text(dir / "corvane.toml"), first);
}

// Every string of the document as hex, one per line, in document order, as an
// independent TOML reader sees it.
std::optional<std::string> strings_seen_by_python(const std::filesystem::path& file) {
  // Each string is printed as hex of its UTF-8 bytes so control characters and NUL compare
  // exactly; dict values are visited in file order because Python dicts keep insertion order.
  const char* script =
      "import sys, tomllib\n"
      "def walk(v):\n"
      "    if isinstance(v, str): print(v.encode().hex())\n"
      "    elif isinstance(v, dict): [walk(x) for x in v.values()]\n"
      "    elif isinstance(v, list): [walk(x) for x in v]\n"
      "walk(tomllib.load(open(sys.argv[1], 'rb')))\n";
  // The script comes from an environment variable expanded inside double quotes, so it need not be
  // quoted into the command. Merging stderr makes import errors show up in the captured output.
  std::string cmd = "python3 -c \"$CV_SCRIPT\" '" + file.string() + "' 2>&1";
  testing::ScopedEnv env("CV_SCRIPT", script);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;  // no python3
  // A python3 without tomllib counts as unavailable, not as a failure.
  if (out.find("No module named 'tomllib'") != std::string::npos) return std::nullopt;
  return out;
}

std::string hex(const std::string& text) {
  std::string out;
  // Two lowercase hex digits per byte, the same form Python's bytes.hex produces.
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

TEST(ProjectConfigSave, OutputIsValidTomlForAnotherReader) {
  TempDir dir;
  ProjectConfig c = awkward_config();
  c.save(dir.path());
  auto seen = strings_seen_by_python(dir / "corvane.toml");
  if (!seen) GTEST_SKIP() << "python3 with tomllib is not available";
  // The same walk over our own record, in the file's key order.
  std::string expected;
  auto add = [&](const std::string& s) { expected += hex(s) + "\n"; };
  add(c.project.name), add(c.project.vault_name), add(c.project.created_at);
  // The string values of expiry_mode and unknown_process_mode; the numbers and booleans in those
  // tables are not strings and are not printed.
  add("both"), add("deny_and_log");
  for (const AllowRule& r : c.allow_list.rules) {
    add(r.name), add(r.exe_path);
    for (auto& p : r.parent_not) add(p);
    // awkward_config always sets working_dir, so the dereference holds for every rule here.
    add(*r.working_dir);
    for (auto& s : r.secrets) add(s);
  }
  for (auto& d : c.deny_list.always_deny) add(d);
  // Process tables are written last, so they come after the deny list in the walk.
  for (const ProcessRule& r : c.process) {
    add(r.name), add(r.executable), add(*r.working_dir);
    for (auto& a : r.command) add(a);
    for (auto& s : r.secrets) add(s);
  }
  EXPECT_EQ(*seen, expected);
}

TEST(ProjectConfigSave, ReplacesAtomicallyKeepingModeAndRefusesBadText) {
  TempDir dir;
  ProjectConfig c = sample_new_project();
  c.save(dir.path());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "corvane.toml").c_str(), &st), 0);
  // A newly created file gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod((dir / "corvane.toml").c_str(), 0644);
  c.project.name = "renamed";
  // Saving over an existing file keeps the mode set on it. The directory keeps exactly one entry
  // afterwards, so no temporary file is left behind.
  c.save(dir.path());
  ASSERT_EQ(::stat((dir / "corvane.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ProjectConfig::load(dir.path()).project.name, "renamed");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  std::string before = read_text(dir / "corvane.toml");
  // Serialization fails before anything is written, so the earlier file content survives
  // unchanged.
  c.project.name = "bad \xFF byte";
  try {
    c.save(dir.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "serializing project config: text is not valid UTF-8");
  }
  EXPECT_EQ(read_text(dir / "corvane.toml"), before);

  try {
    // A missing target directory is reported with the full file path and the OS error.
    sample_new_project().save(dir / "missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "writing " + (dir / "missing" / "corvane.toml").string() +
                                         ": No such file or directory");
  }
}

TEST(ProjectConfigNew, CreatedAtIsCurrentRfc3339Utc) {
  std::string at = ProjectConfig::new_project("a", "b").project.created_at;
  // Only the shape is checked: a T at index 10 after the date part, and a +00:00 offset rather
  // than Z.
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00") << at;
  EXPECT_EQ(at[10], 'T') << at;
}

TEST(ProcessRuleResolve, ReplacesOnlyTheExactPlaceholder) {
  struct Case {
    std::string root;
    std::string executable;
    std::optional<std::string> working_dir;
    std::string want_executable;
    std::optional<std::string> want_working_dir;
  };
  // Every exact ${PROJECT_ROOT} is replaced, and other casings, unbraced or unclosed forms are
  // left alone. A root that itself contains the placeholder is not expanded again. Invalid bytes
  // in the root become replacement characters, as path_to_lossy_utf8 does.
  const Case cases[] = {
      {"/work/app", "${PROJECT_ROOT}/x/${PROJECT_ROOT}", std::nullopt,
       "/work/app/x//work/app", std::nullopt},
      {"C:\\work\\app", "${PROJECT_ROOT}\\bin\\app.exe", "${PROJECT_ROOT}",
       "C:\\work\\app\\bin\\app.exe", "C:\\work\\app"},
      {"/w", "${project_root}/a ${PROJECT_ROOT ${HOME}", "$PROJECT_ROOT",
       "${project_root}/a ${PROJECT_ROOT ${HOME}", "$PROJECT_ROOT"},
      {"/w/${PROJECT_ROOT}", "${PROJECT_ROOT}", std::nullopt, "/w/${PROJECT_ROOT}", std::nullopt},
      {"/bad\xFF/dir", "${PROJECT_ROOT}/a", std::nullopt, "/bad\xEF\xBF\xBD/dir/a", std::nullopt},
  };
  for (const Case& c : cases) {
    ProcessRule rule{"n", c.executable, c.working_dir, {"arg"}, false, true, {"S"}, true};
    ProcessRule resolved = rule.resolve(c.root);
    EXPECT_EQ(resolved.executable, c.want_executable);
    EXPECT_EQ(resolved.working_dir, c.want_working_dir);
    // Restoring the two resolved fields and comparing shows that every other field was copied
    // unchanged.
    ProcessRule rest = resolved;
    rest.executable = rule.executable;
    rest.working_dir = rule.working_dir;
    EXPECT_EQ(rest, rule) << "only executable and working_dir change";
  }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/\xC3\xA9", "plain/\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x9C", "\xEF\xBF\xBD"},                            // truncated 3-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  // The number of replacements per case shows the rule: a truncated sequence gives one, while
  // overlong, surrogate and out-of-range forms give one per byte (2, 3 and 4).
  for (const auto& [in, want] : cases) EXPECT_EQ(path_to_lossy_utf8(in), want) << in;
}

}  // namespace
}  // namespace corvane
