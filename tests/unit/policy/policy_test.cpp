/*
 * Tests for access evaluation, executable-name matching and launch-secret lookup. Each Case goes
 * through run_cases, which starts from the default allow rules and the default deny list, applies
 * the case's optional tweak, and compares evaluate_access's result with the expected denial
 * reason, where nullopt means allowed. A chain lists the client first and its ancestors after it,
 * so index 0 is the process asking and later entries are its parent and grandparent.
 * JudgesRealProcessChains builds chains from live processes instead of literals. The
 * FindLaunchSecrets fixture writes a corvane.toml into a temporary folder before each test, so
 * find_launch_secrets reads its rules from disk.
 */
#include "core/policy/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/base/error.h"
#include "support/temp_dir.h"
#include "unit/identity/process_line.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The project root handed to evaluate_access; node_chain's client runs here, so the default rules'
// working-directory check passes unless a case moves the client.
const fs::path kRoot = "/home/u/proj";

// Every entry gets the same first field; cases differ only in path, signature flag and working
// directory. The directory defaults to nullopt, which the 'unknown directory passes' case shows is
// accepted.
ProcessChainEntry entry(std::string path, bool is_signed = true, std::optional<fs::path> cwd = std::nullopt) {
  return ProcessChainEntry{1000, fs::path(std::move(path)), is_signed, std::move(cwd)};
}

// A client running node in the project, started from a shell.
ProcessChain node_chain(std::string node = "/usr/bin/node") {
  return {entry(std::move(node), true, kRoot), entry("/usr/bin/bash"), entry("/usr/lib/systemd/systemd")};
}

// Builds an allow rule granting the listed secret names to executables matching the glob exe.
// is_signed becomes the rule's own signed_ requirement, which the 'rule signed' case shows applies
// even with require_signature_check off.
AllowRule rule(std::string name, std::string exe, std::vector<std::string> secrets, bool is_signed = true) {
  AllowRule r;
  r.name = std::move(name);
  r.exe_path = std::move(exe);
  r.secrets = std::move(secrets);
  r.signed_ = is_signed;
  return r;
}

// Every config starts with default_deny_list, so deny cases hold without a tweak. The security
// switches keep their defaults, which the cases show check signature, parent and working
// directory.
ProjectConfig config_with(std::vector<AllowRule> rules) {
  ProjectConfig config;
  config.allow_list.rules = std::move(rules);
  config.deny_list.always_deny = default_deny_list();
  return config;
}

// With all three checks off, only the deny list and the rule match can still refuse a chain.
void all_switches_off(ProjectConfig& c) {
  c.security.require_signature_check = false;
  c.security.require_parent_check = false;
  c.security.require_working_dir_check = false;
}

using Tweak = std::function<void(ProjectConfig&)>;

struct Case {
  const char* what;
  ProcessChain chain;
  std::string secret;
  Tweak tweak;
  std::optional<std::string> denied;  // nullopt: allowed
};

// A fresh config for each case keeps one tweak from leaking into the cases after it.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ProjectConfig config = config_with(default_allow_rules());
    // An empty std::function throws std::bad_function_call when called, so empty tweaks are
    // skipped.
    if (c.tweak) c.tweak(config);
    EXPECT_EQ(evaluate_access(c.chain, c.secret, config, kRoot), c.denied) << c.what;
  }
}

// Default-constructed and therefore empty, so run_cases applies no tweak.
const Tweak kNoTweak;

TEST(EvaluateAccess, DenyListsComeFirstAndSeeEveryAncestor) {
  ProcessChain cursor_grandparent = node_chain();
  cursor_grandparent[2] = entry("/opt/Cursor/Cursor.EXE");
  ProcessChain linux_agents = node_chain();
  // Both agents are unsigned and lack .exe; the expected reason names claude at index 1, the
  // nearest ancestor, not cursor further up.
  linux_agents[1] = entry("/home/u/.local/bin/claude", false);
  linux_agents[2] = entry("/home/u/.local/bin/cursor", false);
  // The client is unsigned, yet the expected reason comes from the deny list rather than
  // signature_invalid, so the deny check runs first.
  ProcessChain unsigned_agent = {entry("/usr/bin/copilot", false), entry("/usr/bin/bash")};

  // Deny names are compared after lower-casing both sides, with .exe optional on the process name.
  // STRASSE lower-cases to strasse, which differs from straße, so that case falls through to the
  // allow list.
  run_cases({
      {"empty chain", {}, "DB", kNoTweak, "empty process chain"},
      {"Cursor.EXE grandparent with a matching rule and every switch off", cursor_grandparent, "DB", all_switches_off,
       "always_deny: Cursor.EXE"},
      {"agents without .exe: the nearest one is named", linux_agents, "DB", kNoTweak, "always_deny: claude"},
      {"the built-in names hold with an empty always_deny", cursor_grandparent, "DB",
       [](ProjectConfig& c) { c.deny_list.always_deny.clear(); }, "always_deny: Cursor.EXE"},
      {"deny list before signature", unsigned_agent, "DB", kNoTweak, "always_deny: copilot"},
      {"always_deny Python.EXE refuses python.exe", {entry("/usr/bin/python.exe"), entry("/usr/bin/bash")}, "DB",
       [](ProjectConfig& c) { c.deny_list.always_deny = {"Python.EXE"}; }, "always_deny: python.exe"},
      {"always_deny Python.EXE refuses python", {entry("/usr/bin/python")}, "DB",
       [](ProjectConfig& c) { c.deny_list.always_deny = {"Python.EXE"}; }, "always_deny: python"},
      {"Unicode lower-casing on both sides", {entry("/opt/ÉDITEUR")}, "DB",
       [](ProjectConfig& c) { c.deny_list.always_deny = {"éditeur.exe"}; }, "always_deny: ÉDITEUR"},
      {"lower-casing, not case folding", {entry("/opt/STRASSE")}, "DB",
       [](ProjectConfig& c) { c.deny_list.always_deny = {"straße"}; }, "not_in_allow_list: STRASSE"},
      {"a name is compared whole", {entry("/usr/bin/cursor-helper", true, kRoot)}, "DB",
       [](ProjectConfig& c) { c.allow_list.rules = {rule("h", "/usr/bin/cursor-helper", {"DB"})}; }, std::nullopt},
  });
}

// Reasons take three forms: signature_invalid with the full path, not_in_allow_list with the file
// name, and the latter prefixed by lock_all: under UnknownProcessMode::LockAll.
TEST(EvaluateAccess, SignatureAndAllowListRules) {
  ProcessChain unsigned_node = node_chain();
  unsigned_node[0].signed_ = false;
  // A one-process chain with no working directory, so only the rule match and the signature
  // decide.
  auto server = [](bool is_signed) { return ProcessChain{entry("/opt/app/bin/server", is_signed)}; };
  auto two_rules = [](ProjectConfig& c) {
    c.allow_list.rules = {rule("db", "/opt/app/bin/server", {"DB_URL"}), rule("api", "/opt/app/**", {"API_KEY"})};
  };
  // The global signature check is off, leaving the rule's signed_ flag as the only signature
  // requirement.
  auto signed_rule = [](bool rule_signed) {
    return [rule_signed](ProjectConfig& c) {
      c.security.require_signature_check = false;
      c.allow_list.rules = {rule("app", "/opt/app/bin/server", {"DB_URL"}, rule_signed)};
    };
  };
  // Replaces the default rules with one rule granting "*", so only the given pattern decides.
  auto node_pattern = [](std::string pattern) {
    return [pattern](ProjectConfig& c) { c.allow_list.rules = {rule("node", pattern, {"*"})}; };
  };
  // The file name is not readable as text, so the expected reason reports it as unknown.
  ProcessChain bad_utf8 = {entry("/opt/app/\xff\xfe", true)};

  // An empty secret name is the listing request; only a "*" grant allows it. Backslash and slash
  // both work as separators in patterns and in Windows paths, while the glob itself stays
  // case-sensitive.
  run_cases({
      {"node in the project under the default rules", node_chain(), "DB", kNoTweak, std::nullopt},
      {"signature required, client unsigned", unsigned_node, "DB", kNoTweak, "signature_invalid: /usr/bin/node"},
      {"first rule grants", server(true), "DB_URL", two_rules, std::nullopt},
      {"second rule grants another secret", server(true), "API_KEY", two_rules, std::nullopt},
      {"no rule grants", server(true), "OTHER", two_rules, "not_in_allow_list: server"},
      {"names are case-sensitive", server(true), "db_url", two_rules, "not_in_allow_list: server"},
      {"lock_all changes the reason only", {entry("/usr/bin/python")}, "DB",
       [](ProjectConfig& c) { c.security.unknown_process_mode = UnknownProcessMode::LockAll; },
       "lock_all: not_in_allow_list: python"},
      {"rule signed refuses an unsigned client", server(false), "DB_URL", signed_rule(true),
       "not_in_allow_list: server"},
      {"rule unsigned admits it", server(false), "DB_URL", signed_rule(false), std::nullopt},
      {"\"*\" allows the listing request", node_chain(), "", kNoTweak, std::nullopt},
      {"named secrets do not allow listing", server(true), "", two_rules, "not_in_allow_list: server"},
      {"an unreadable name is \"unknown\"", bad_utf8, "DB", kNoTweak, "not_in_allow_list: unknown"},
      {"backslash pattern, Windows path", {entry("C:\\Program Files\\nodejs\\node.exe", true, kRoot)}, "DB",
       node_pattern("**\\node.exe"), std::nullopt},
      {"slash pattern, Windows path", {entry("C:\\Program Files\\nodejs\\node.exe", true, kRoot)}, "DB",
       node_pattern("**/node.exe"), std::nullopt},
      {"glob is case-sensitive", {entry("C:/Program Files/nodejs/Node.exe", true, kRoot)}, "DB",
       node_pattern("**\\node.exe"), "not_in_allow_list: Node.exe"},
      {".exe in a pattern is optional", node_chain("/usr/local/bin/node"), "DB", node_pattern("**\\node.EXE"),
       std::nullopt},
      {"a malformed pattern never matches", node_chain(), "DB", node_pattern("***/node"), "not_in_allow_list: node"},
  });
}

TEST(EvaluateAccess, AncestorAndWorkingDirectoryChecks) {
  ProcessChain from_zsh = node_chain();
  from_zsh[2] = entry("/usr/bin/zsh");
  // rules[1] is the default rule that admits node here. ZSH.exe still names /usr/bin/zsh, because
  // the comparison ignores ASCII case and the .exe suffix.
  auto parent_not_zsh = [](ProjectConfig& c) { c.allow_list.rules[1].parent_not = {"ZSH.exe"}; };
  // Changes only the client's working directory. The comparison with kRoot ignores ASCII case but
  // is otherwise exact, so a subfolder fails.
  auto in_dir = [](std::optional<fs::path> cwd) {
    ProcessChain chain = node_chain();
    chain[0].working_dir = std::move(cwd);
    return chain;
  };

  run_cases({
      {"parent_not names an ancestor, ASCII case and .exe aside", from_zsh, "DB", parent_not_zsh,
       "not_in_allow_list: node"},
      {"parent_not ignored with the check off", from_zsh, "DB",
       [&](ProjectConfig& c) {
         parent_not_zsh(c);
         c.security.require_parent_check = false;
       },
       std::nullopt},
      {"the client itself is not its own ancestor", {entry("/usr/bin/zsh", true, kRoot)}, "DB",
       [](ProjectConfig& c) {
         // The chain holds only zsh, so parent_not finds no ancestor named zsh to refuse.
         c.allow_list.rules = {rule("zsh", "/usr/bin/zsh", {"*"})};
         c.allow_list.rules[0].parent_not = {"zsh"};
       },
       std::nullopt},
      {"outside the project", in_dir("/home/u/other"), "DB", kNoTweak, "not_in_allow_list: node"},
      {"a subfolder is not the project", in_dir("/home/u/proj/sub"), "DB", kNoTweak, "not_in_allow_list: node"},
      {"ASCII case aside", in_dir("/HOME/u/Proj"), "DB", kNoTweak, std::nullopt},
      {"unknown directory passes", in_dir(std::nullopt), "DB", kNoTweak, std::nullopt},
      {"check off", in_dir("/home/u/other"), "DB",
       [](ProjectConfig& c) { c.security.require_working_dir_check = false; }, std::nullopt},
      {"placeholder inside a longer path", in_dir("/home/u/proj/web"), "DB",
       [](ProjectConfig& c) { c.allow_list.rules[1].working_dir = "${PROJECT_ROOT}/web"; }, std::nullopt},
  });
}

TEST(EvaluateAccess, JudgesRealProcessChains) {
  testing::TempDir dir;
  // A copy of sleep named claude gives a real process whose name is on the built-in deny list. The
  // rule is unsigned and matches any path, and all switches are off, so only the deny list can
  // refuse it.
  fs::copy_file("/usr/bin/sleep", dir / "claude");
  testing::ProcessLine agent({""}, dir / "claude");
  ProjectConfig config = config_with({rule("any", "**", {"*"}, false)});
  all_switches_off(config);
  EXPECT_EQ(evaluate_access(build_process_chain(agent.leaf()), "DB", config, kRoot), "always_deny: claude");

  // A child of an agent is refused too, however deep below it.
  testing::ProcessLine line({"", dir.path()}, fs::path("/usr/bin/sleep"));
  ProcessChain chain = build_process_chain(line.leaf());
  ProjectConfig sleep_only = config_with({rule("sleep", "/usr/bin/sleep", {"DB"})});
  // The two calls below differ only in the project root, which isolates the rule's
  // working-directory requirement.
  sleep_only.allow_list.rules[0].working_dir = "${PROJECT_ROOT}";
  EXPECT_EQ(evaluate_access(chain, "DB", sleep_only, dir.path()), std::nullopt);
  EXPECT_EQ(evaluate_access(chain, "DB", sleep_only, "/elsewhere"), "not_in_allow_list: sleep");
  // Adds the test binary's own file name to the deny list; the expected reason then names it, so
  // the running test appears among the chain's ancestors.
  sleep_only.deny_list.always_deny.push_back(fs::read_symlink("/proc/self/exe").filename());
  EXPECT_EQ(evaluate_access(chain, "DB", sleep_only, dir.path()),
            "always_deny: " + fs::read_symlink("/proc/self/exe").filename().string());
}

// exe_name_matches ignores ASCII case and lets a configured .exe suffix be absent from the actual
// name, but not the reverse. A bare ".exe" never matches the empty name.
TEST(ExeNames, ConfiguredExeSuffixIsOptional) {
  struct {
    const char* configured;
    const char* actual;
    bool matches;
  } cases[] = {
      {"corvane.exe", "corvane", true},   {"corvane.exe", "CORVANE.EXE", true}, {"Corvane.EXE", "corvane", true},
      {"corvane", "corvane.exe", false},  {"corvane.exe", "corvane.ex", false}, {".exe", "", false},
      {"corvane.exe", "corvane-app", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exe_name_matches(c.configured, c.actual), c.matches) << c.configured << " vs " << c.actual;

  // exe_file_name returns the last path component and keeps a non-path string as is. It yields
  // nullopt when there is no file name or the name is not readable as text.
  EXPECT_EQ(exe_file_name("/usr/bin/node"), "node");
  EXPECT_EQ(exe_file_name("<unknown>"), "<unknown>");
  EXPECT_EQ(exe_file_name("/"), std::nullopt);
  EXPECT_EQ(exe_file_name("/opt/\xff"), std::nullopt);
}

class FindLaunchSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates an empty tools/node.exe and a config with three rules: node by a project-relative
    // path, env by an absolute path with allow_all_secrets, and py by a bare name.
    fs::create_directories(dir / "tools");
    testing::write_text(dir / "tools" / "node.exe", "");
    testing::write_text(dir / "corvane.toml", R"([project]
name = "p"
vault_name = "v"
created_at = "2025-01-01T00:00:00+00:00"

[session]

[security]

[[process]]
name = "node"
executable = "${PROJECT_ROOT}/tools/node.exe"
secrets = ["*", "DB"]

[[process]]
name = "env"
executable = "/usr/bin/env"
secrets = ["*", "DB"]
allow_all_secrets = true

[[process]]
name = "py"
executable = "python3"
secrets = ["API_KEY"]
)");
  }

  testing::TempDir dir;
};

TEST_F(FindLaunchSecrets, ChoosesTheRuleByExecutable) {
  const std::string tools = (dir / "tools").string();
  struct {
    std::string program;
    const char* rule;
    std::vector<std::string> secrets;
  } cases[] = {
      {"NODE.EXE", "node", {}},  // "*" without the opt-in grants nothing
      {"node", "node", {}},
      {tools + "/../tools/node.exe", "node", {}},
      {tools + "/NODE.exe", "node", {}},
      {"env", "env", {"*", "DB"}},
      {"/bin/env", "env", {"*", "DB"}},
      {"python3", "py", {"API_KEY"}},
  };
  // Programs resolve against each rule's executable ignoring case, and relative segments such as
  // ../ are resolved too. Only env, which opts in, gets every listed secret.
  for (const auto& c : cases) {
    LaunchSecrets found = find_launch_secrets(c.program, dir.path());
    EXPECT_EQ(found.rule.name, c.rule) << c.program;
    EXPECT_EQ(found.secrets, c.secrets) << c.program;
  }
  // The returned rule has ${PROJECT_ROOT} expanded to the project folder.
  EXPECT_EQ(find_launch_secrets("node", dir.path()).rule.executable, tools + "/node.exe");
}

TEST_F(FindLaunchSecrets, ReportsWhatIsMissing) {
  // Partial names, a ./ prefix and a path outside the project match no rule. Each failure carries
  // the same message naming the program.
  for (const char* program : {"ruby", "nod", "node.ex", "./python3", "/usr/bin/node"}) {
    try {
      find_launch_secrets(program, dir.path());
      ADD_FAILURE() << program << " matched";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                fmt::format("no process rule matches '{}'. Add a [[process]] rule to corvane.toml.", program));
    }
  }
  // A folder without corvane.toml gives a top-level message plus at least one cause in chain().
  testing::TempDir empty;
  try {
    find_launch_secrets("node", empty.path());
    FAIL() << "loaded a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no corvane.toml found — run `corvane init` first");
    EXPECT_GE(e.chain().size(), 2u);
  }
}

}  // namespace
}  // namespace corvane
