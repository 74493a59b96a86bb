// `corvane run` end to end: the program's launch grant in standalone mode, the
// rule's launch conditions, --inject-env, exit codes, and attached mode.

#include <sqlite3.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "core/config/project_config.h"
#include "core/vault/store.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

constexpr const char* kPassword = "run password";
// The rule's executable is this absolute path, so "run" matches the rule when it is given the same
// path.
constexpr const char* kPython = "/usr/bin/python3";

// Asks the runtime socket for each name given and prints each response line.
constexpr const char* kClient = R"(import json, os, socket, sys
conn = socket.socket(socket.AF_UNIX)
conn.connect(os.environ["CORVANE_RUNTIME_SOCKET"])
stream = conn.makefile("rwb")
for name in sys.argv[1:]:
    stream.write((json.dumps({"op": "get_secret", "name": name}) + "\n").encode())
    stream.flush()
    print(stream.readline().decode().strip())
)";

// A terminal that answers the vault-password prompt once, for runs that unlock the vault
// themselves.
const RunOptions kWithPassword{.tty = true, .answers = {{"Vault password: ", kPassword}}};

// Returns "event secret" strings in id order, or the event alone when the secret is NULL. Opening
// read-only means a missing audit.db yields an empty list and is never created.
std::vector<std::string> audit_events(const Sandbox& sb) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((sb.data_dir() / "audit.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT event_type, ifnull(secret_name, '') FROM audit_events ORDER BY id", -1, &st,
                       nullptr);
    // The check on st skips stepping when prepare failed, for example when the table is missing,
    // and the list stays empty.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string secret = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      rows.push_back(secret.empty() ? row : row + " " + secret);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// A project "demo" whose vault holds API_KEY and DATABASE_URL (plus `extra`), with no
// allow-list rules: only a launch grant lets a program read anything. The rule list
// holds one rule, "app", shaped by `tweak`.
ProcessRule make_project(Sandbox& sb, const std::function<void(ProcessRule&)>& tweak = {},
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Clearing the allow-list rules leaves the process rule's grant as the only route to a secret.
  auto config = ProjectConfig::new_project("demo", "demo");
  config.allow_list.rules.clear();
  ProcessRule rule{.name = "app", .executable = kPython, .secrets = {"API_KEY"}};
  // The tweak runs before save, so corvane.toml holds the changed rule.
  if (tweak) tweak(rule);
  config.process = {rule};
  fs::create_directories(sb.project());
  config.save(sb.project());
  sb.write("client.py", kClient);
  SecretMap secrets;
  secrets.emplace("API_KEY", Secret(std::string_view("sk-test-123")));
  secrets.emplace("DATABASE_URL", Secret(std::string_view("postgres://db")));
  for (const auto& [name, value] : extra) secrets.emplace(name, Secret(std::string_view(value)));
  // The vault must exist before set_secrets writes into it with the same password.
  create_vault(sb.data_dir() / "vaults", "demo", kPassword);
  set_secrets(sb.data_dir() / "vaults", "demo", kPassword, secrets);
  return rule;
}

// An executable shell script in the project.
void write_script(Sandbox& sb, const std::string& name, const std::string& body) {
  auto path = sb.write(name, "#!/bin/sh\n" + body + "\n");
  // fs::perms(0755) replaces all permission bits, so the script can be started directly as ./name.
  fs::permissions(path, fs::perms(0755));
}

// ${PROJECT_ROOT} resolves to the project folder, which lets the rule match "./tool" run from
// there.
void use_script(ProcessRule& rule, const std::string& name) { rule.executable = "${PROJECT_ROOT}/" + name; }

// The exact response line for a name outside the grant, built from raw-string pieces around the
// name.
std::string refusal(const std::string& name) {
  return R"({"ok":false,"error":"access_denied","reason":"secret ')" + name + R"(' not in process grant"})";
}

// No broker is running, so run unlocks the vault itself. "Found 2 secret(s)" counts the vault's
// secrets, while the grant holds only API_KEY.
TEST(Run, StandaloneServesTheGrantAndRecordsTheSession) {
  Sandbox sb;
  make_project(sb);
  auto r = sb.run({"run", kPython, "client.py", "API_KEY", "DATABASE_URL"}, kWithPassword);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "Unlocking vault 'demo'…\nFound 2 secret(s). Starting runtime pipe...\n"
            R"({"ok":true,"value":"sk-test-123"})"
            "\n" +
                refusal("DATABASE_URL") + "\n")
      << r;
  // A refusal by the grant is not audited; the value handed out is.
  EXPECT_EQ(audit_events(sb), (std::vector<std::string>{"session_started", "allowed API_KEY", "session_ended"}));
}

// A lone "*" in secrets grants nothing unless allow_all_secrets is set. Without it, both names get
// the ordinary refusal. Each case gets its own Sandbox.
TEST(Run, WildcardGrantsEverythingOnlyWithAllowAllSecrets) {
  struct Case {
    bool allow_all;
    std::string api_key, database_url;
  } cases[] = {
      {false, refusal("API_KEY"), refusal("DATABASE_URL")},
      {true, R"({"ok":true,"value":"sk-test-123"})", R"({"ok":true,"value":"postgres://db"})"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    make_project(sb, [&](ProcessRule& rule) {
      rule.secrets = {"*"};
      rule.allow_all_secrets = c.allow_all;
    });
    auto r = sb.run({"run", kPython, "client.py", "API_KEY", "DATABASE_URL"}, kWithPassword);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find(c.api_key + "\n" + c.database_url + "\n"), std::string::npos) << r;
  }
}

TEST(Run, ExampleClientGetsItsSecret) {
  Sandbox sb;
  make_project(sb);
  // The macro and the path literal join into one string. The example must report getting the key
  // without printing its value.
  auto r = sb.run({"run", kPython, CORVANE_SOURCE_DIR "/examples/get_secret.py", "API_KEY"}, kWithPassword);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("got API_KEY\n"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("sk-test-123"), std::string::npos) << r;
}

// Any nonzero exit becomes status 1 with the code in the message. A script that kills itself with
// SIGTERM is reported as 143, that is 128 + 15. No secret is asked for, so only the session events
// are recorded.
TEST(Run, ExitCodeOfTheProgram) {
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 1, "Error: './tool' exited with code 3\n"},
      {"kill -TERM $$", 1, "Error: './tool' exited with code 143\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    make_project(sb, [](ProcessRule& rule) { use_script(rule, "tool"); });
    write_script(sb, "tool", c.body);
    auto r = sb.run({"run", "./tool"}, kWithPassword);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err) << r;
    EXPECT_EQ(audit_events(sb), (std::vector<std::string>{"session_started", "session_ended"})) << c.body;
  }
}

// These conditions are checked before any unlock. "command too short" shows that the rule's whole
// argument list must be present. The sibling case sets working_dir to the project path minus its
// last character: that is a text prefix of the working directory, but not a folder that contains
// it.
TEST(Run, LaunchConditionsRefuseBeforeAnythingIsUnlocked) {
  struct Case {
    std::string name;
    std::function<void(ProcessRule&, const Sandbox&)> tweak;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no rule", {}, {"run", "./other"},
       "Error: no process rule matches './other'. Add a [[process]] rule to corvane.toml.\n"},
      {"command", [](ProcessRule& r, const Sandbox&) { r.command = {"serve", "--port"}; },
       {"run", "./tool", "serve", "--host"}, "Error: command arguments do not match rule 'app'\n"},
      {"command too short", [](ProcessRule& r, const Sandbox&) { r.command = {"serve", "--port"}; },
       {"run", "./tool", "serve"}, "Error: command arguments do not match rule 'app'\n"},
      {"working_dir below", [](ProcessRule& r, const Sandbox&) { r.working_dir = "${PROJECT_ROOT}/sub"; },
       {"run", "./tool"}, "Error: working directory '{p}' is outside '{p}/sub' required by rule 'app'\n"},
      // A text prefix that is not a whole folder name does not count as inside.
      {"working_dir sibling",
       [](ProcessRule& r, const Sandbox& sb) {
         auto p = sb.project().string();
         r.working_dir = p.substr(0, p.size() - 1);
       },
       {"run", "./tool"}, "Error: working directory '{p}' is outside '{P}' required by rule 'app'\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    make_project(sb, [&](ProcessRule& rule) {
      use_script(rule, "tool");
      if (c.tweak) c.tweak(rule, sb);
    });
    write_script(sb, "tool", ": > ran");
    // No terminal is attached, so a run that reached the password prompt would fail with a
    // different error than the one expected.
    auto r = sb.run(c.args);  // no terminal: a password prompt would fail differently
    std::string expected = c.err, p = sb.project().string();
    // Replaces every {p} with the project path. The single {P}, a distinct placeholder, then gets
    // the path minus its last character.
    for (auto at = expected.find("{p}"); at != std::string::npos; at = expected.find("{p}")) expected.replace(at, 3, p);
    if (auto at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, p.substr(0, p.size() - 1));
    EXPECT_EQ(r.status, 1) << c.name << r;
    EXPECT_EQ(r.err, expected) << c.name;
    // A missing "ran" file shows the script never started, and a missing audit.db shows no session
    // was opened.
    EXPECT_FALSE(fs::exists(sb.project() / "ran")) << c.name;
    EXPECT_FALSE(fs::exists(sb.data_dir() / "audit.db")) << c.name;
  }
}

// The rule command {"serve"} is matched as a prefix, so extra arguments are allowed. A working_dir
// equal to the project root counts as inside. printf writes each argument followed by "|", which
// shows "two words" arrived as one argument.
TEST(Run, ConditionsThatHoldLetTheProgramRun) {
  Sandbox sb;
  make_project(sb, [](ProcessRule& rule) {
    use_script(rule, "tool");
    rule.command = {"serve"};
    rule.working_dir = "${PROJECT_ROOT}";
  });
  write_script(sb, "tool", "printf '%s|' \"$@\" > ran");
  auto r = sb.run({"run", "./tool", "serve", "two words", "--reload"}, kWithPassword);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(corvane::testing::read_text(sb.project() / "ran"), "serve|two words|--reload|");
}

// signed_ on a shell script is refused only after the session has started, as the audit events
// show. The error names the canonical path, and the script never runs.
TEST(Run, UnsignedProgramIsRefusedWithinTheSession) {
  Sandbox sb;
  make_project(sb, [](ProcessRule& rule) {
    use_script(rule, "tool");
    rule.signed_ = true;
  });
  write_script(sb, "tool", ": > ran");
  auto r = sb.run({"run", "./tool"}, kWithPassword);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: signature_invalid: " + fs::canonical(sb.project() / "tool").string() + "\n");
  EXPECT_FALSE(fs::exists(sb.project() / "ran"));
  EXPECT_EQ(audit_events(sb), (std::vector<std::string>{"session_started", "session_ended"}));
}

// A bare name with no slash is looked up in PATH.
TEST(Run, ProgramNotInPath) {
  Sandbox sb;
  make_project(sb, [](ProcessRule& rule) { rule.executable = "no-such-program-here"; });
  auto r = sb.run({"run", "no-such-program-here"}, kWithPassword);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: could not find 'no-such-program-here' in PATH\n");
}

// Searching for "\nAPI_KEY=...\n" matches a whole line of the env dump. The ungranted DATABASE_URL
// is absent and the socket variable is still set. Injected values add no "allowed" audit event.
TEST(Run, InjectEnvPlacesExactlyTheGrantedSecrets) {
  Sandbox sb;
  make_project(sb, [](ProcessRule& rule) { use_script(rule, "tool"); });
  write_script(sb, "tool", "env > seen");
  auto r = sb.run({"run", "--inject-env", "./tool"}, kWithPassword);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "WARNING --inject-env: secrets will be visible to child sub-processes and in the environment.\n");
  auto seen = corvane::testing::read_text(sb.project() / "seen");
  EXPECT_NE(seen.find("\nAPI_KEY=sk-test-123\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("DATABASE_URL"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CORVANE_RUNTIME_SOCKET=" + (sb.runtime_dir() / "corvane/corvane-runtime.sock").string()),
            std::string::npos)
      << seen;
  EXPECT_EQ(audit_events(sb), (std::vector<std::string>{"session_started", "session_ended"}));
}

// "BAD=NAME" contains '=', so it cannot be a variable name. The whole run is refused before the
// script starts, and the error does not include the value.
TEST(Run, InjectEnvRefusesASecretThatCannotBeAVariable) {
  Sandbox sb;
  make_project(
      sb,
      [](ProcessRule& rule) {
        use_script(rule, "tool");
        rule.secrets = {"*"};
        rule.allow_all_secrets = true;
      },
      {{"BAD=NAME", "hidden-value"}});
  write_script(sb, "tool", ": > ran");
  auto r = sb.run({"run", "--inject-env", "./tool"}, kWithPassword);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("Error: secret 'BAD=NAME' cannot be placed in the environment"), std::string::npos) << r;
  EXPECT_EQ(r.err.find("hidden-value"), std::string::npos);
  EXPECT_FALSE(fs::exists(sb.project() / "ran"));
}

// The broker's ready line must appear before run starts. run then attaches without a terminal,
// prints nothing on stdout, and passes the broker's socket path to the program. Exit code 5
// becomes status 1, and the attached run adds no session events of its own.
TEST(Run, AttachedToARunningBrokerAsksNoPassword) {
  Sandbox sb;
  make_project(sb, [](ProcessRule& rule) { use_script(rule, "tool"); });
  write_script(sb, "tool", "printf '%s' \"$CORVANE_RUNTIME_SOCKET\" > seen; exit 5");
  auto broker = sb.start({"unlock"}, kWithPassword);
  ASSERT_TRUE(broker->wait_for_stdout("Press Ctrl+C or run `corvane lock` to lock the vault.\n"));

  auto r = sb.run({"run", "./tool"});  // no terminal: a prompt would fail the command
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: './tool' exited with code 5\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(corvane::testing::read_text(sb.project() / "seen"),
            (sb.runtime_dir() / "corvane/corvane-runtime.sock").string());
  auto ended = broker->stop(SIGTERM);
  EXPECT_EQ(ended.status, 0) << ended;
  // Only the broker's own session is on record.
  EXPECT_EQ(audit_events(sb), (std::vector<std::string>{"session_started", "session_ended"}));
}

}  // namespace
}  // namespace corvane::e2e
