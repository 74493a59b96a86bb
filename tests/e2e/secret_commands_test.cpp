// add, get, verify and list against a real vault in a sandbox.

#include <csignal>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/audit/audit.h"
#include "core/config/project_config.h"
#include "core/vault/store.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

constexpr const char* kPassword = "correct horse";
constexpr const char* kVault = "demo";
// The answer to the vault-password prompt that most runs here give.
const Answer kUnlock{"Vault password: ", kPassword};

// Each test gets its own Sandbox member, built before SetUp creates the project and vault.
class SecretCommands : public ::testing::Test {
 protected:
  void SetUp() override { make_project(false); }

  // Rewrites corvane.toml on every call but creates the vault only once, so stored secrets survive
  // a later call that switches allow_cli_reveal.
  void make_project(bool allow_reveal) {
    auto config = ProjectConfig::new_project("demo", kVault);
    config.security.allow_cli_reveal = allow_reveal;
    config.save(sb.project());
    if (!vault_exists(vaults(), kVault)) create_vault(vaults(), kVault, kPassword);
  }

  fs::path vaults() const { return sb.data_dir() / "vaults"; }

  // Reads every secret with the password directly, without going through the CLI, and copies them
  // into a SecretMap.
  SecretMap stored() const {
    SecretMap map;
    for (auto& [name, value] : read_all_secrets(vaults(), kVault, kPassword)) map.emplace(name, value);
    return map;
  }

  // Writes through the vault store directly. Tests that call events() right after store expect no
  // audit row from it.
  void store(const std::string& name, const std::string& value) const {
    set_secret(vaults(), kVault, kPassword, name, value);
  }

  // The audit log's rows, oldest first.
  std::vector<AuditRecord> events() const {
    if (!fs::exists(sb.data_dir() / "audit.db")) return {};
    asio::io_context io;
    std::vector<AuditRecord> rows;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto log = co_await AuditLog::open(sb.data_dir() / "audit.db");
          rows = co_await log.recent();
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return {rows.rbegin(), rows.rend()};
  }

  Sandbox sb;
};

// "<absent>" tells a missing name apart from a stored empty value.
std::string value_of(const SecretMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? "<absent>" : std::string(it->second.view());
}

// A generated value is 40 characters from the listed set. It never appears on stdout, and the
// value prompt never appears on the terminal. The single audit event has no reason.
TEST_F(SecretCommands, AddGeneratedSecretNeverAsksForAValue) {
  auto r = sb.run({"add", "API_KEY", "--generate"}, {.tty = true, .answers = {kUnlock}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "Secret 'API_KEY' added to vault 'demo'.\n");
  EXPECT_EQ(r.err, "Generated secret for 'API_KEY' (value not shown)\n");
  EXPECT_EQ(r.tty.find("Value for"), std::string::npos) << r;

  std::string value = value_of(stored(), "API_KEY");
  EXPECT_EQ(value.size(), 40u);
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*"),
            std::string::npos)
      << value;
  EXPECT_EQ(r.out.find(value), std::string::npos);

  auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event_type, "secret_added");
  EXPECT_EQ(log[0].secret_name, "API_KEY");
  EXPECT_EQ(log[0].vault_name, "demo");
  EXPECT_FALSE(log[0].reason);
}

// The name comes from standard input and is trimmed, so "  DB_URL  " becomes DB_URL. The value
// typed at the hidden prompt is kept byte for byte, leading and trailing spaces included. A name
// made only of spaces fails right after the name prompt on stderr.
TEST_F(SecretCommands, AddAsksForNameOnStandardInputAndValueHidden) {
  auto r = sb.run({"add"}, {.tty = true,
                            .answers = {kUnlock, {"Value for 'DB_URL': ", " postgres://u:p@h/db "}},
                            .input = "  DB_URL  \n"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.err.find("Secret name: "), std::string::npos) << r;
  EXPECT_EQ(r.tty.find("postgres"), std::string::npos) << "the value was echoed" << r;
  EXPECT_EQ(value_of(stored(), "DB_URL"), " postgres://u:p@h/db ");

  auto blank = sb.run({"add"}, {.tty = true, .answers = {kUnlock}, .input = "   \n"});
  EXPECT_EQ(blank.status, 1) << blank;
  EXPECT_EQ(blank.err, "Secret name: Error: Secret name cannot be empty\n");
}

// A wrong password leaves neither a secret nor an audit row. An empty password is refused before
// the value prompt, which is why no answer is given for it.
TEST_F(SecretCommands, AddWithWrongPasswordStoresNothing) {
  auto r = sb.run({"add", "K"}, {.tty = true, .answers = {{"Vault password: ", "wrong"}, {"Value for 'K': ", "v"}}});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err.rfind("Error: storing 'K': ", 0), 0u) << r;
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(events().empty());

  auto empty = sb.run({"add", "K"}, {.tty = true, .answers = {{"Vault password: ", ""}}});
  EXPECT_EQ(empty.status, 1) << empty;
  EXPECT_EQ(empty.err, "Error: Password cannot be empty\n");
}

// Eight lines have an '=', each imported in file order with one event, so the duplicate A gives
// two events and its last value wins. CRLF endings, comments, blank lines and the line without '='
// are dropped. An empty name is accepted, and " # " inside a value is kept. The name argument and
// --generate are ignored.
TEST_F(SecretCommands, AddFromDotenvStoresEveryEntryWithOneEventEach) {
  sb.write("app.env",
           "# comment\r\n"
           "\n"
           "A=1\r\n"
           "A=2\n"
           "  SPACED  =  \" x \"  \n"
           "SQ=\"'x'\"\n"
           "DQ='\"x\"'\n"
           "=nameless\n"
           "no equals sign\n"
           "URL=postgres://h/db?x=1 # not a comment\n"
           "LAST=end");
  auto r = sb.run({"add", "IGNORED", "--generate", "--from-env", "app.env"}, {.tty = true, .answers = {kUnlock}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "Imported 8 secret(s) from app.env into vault 'demo'.\n");

  auto map = stored();
  // Seven distinct names remain from eight imports, because A appears twice. Quoting decides the
  // values: SPACED keeps the spaces inside its quotes, SQ ends as x, and DQ keeps its inner double
  // quotes.
  const std::pair<const char*, const char*> expected[] = {
      {"A", "2"}, {"SPACED", " x "}, {"SQ", "x"}, {"DQ", "\"x\""}, {"", "nameless"},
      {"URL", "postgres://h/db?x=1 # not a comment"}, {"LAST", "end"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(value_of(map, name), value) << name;
  EXPECT_EQ(map.size(), std::size(expected));
  EXPECT_EQ(map.count("IGNORED"), 0u);

  auto log = events();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].secret_name, "A");
  EXPECT_EQ(log[1].secret_name, "A");
  EXPECT_EQ(log[7].secret_name, "LAST");
}

TEST_F(SecretCommands, AddFromDotenvWithoutEntriesOrValidTextLeavesTheVaultAlone) {
  sb.write("empty.env", "# only a comment\n\n   \n");
  sb.write("bad.env", "A=\xff\xfe\n");
  auto before = sb.snapshot();

  // An empty import still asks for the password first, then exits 0 with a notice.
  auto empty = sb.run({"add", "--from-env", "empty.env"}, {.tty = true, .answers = {kUnlock}});
  EXPECT_EQ(empty.status, 0) << empty;
  EXPECT_EQ(empty.out, "No key=value entries found in empty.env.\n");
  EXPECT_NE(empty.tty.find("Vault password: "), std::string::npos);

  // Bytes that are not valid UTF-8 fail the read with the same message prefix as a missing file.
  auto bad = sb.run({"add", "--from-env", "bad.env"}, {.tty = true, .answers = {kUnlock}});
  EXPECT_EQ(bad.status, 1) << bad;
  EXPECT_EQ(bad.err.rfind("Error: reading bad.env: ", 0), 0u) << bad;

  auto missing = sb.run({"add", "--from-env", "nope.env"}, {.tty = true, .answers = {kUnlock}});
  EXPECT_EQ(missing.status, 1) << missing;
  EXPECT_EQ(missing.err.rfind("Error: reading nope.env: ", 0), 0u) << missing;

  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(events().empty());
  // The vault files are untouched (the audit database, opened first, may have appeared).
  auto after = sb.snapshot();
  // Only paths under the vaults folder are compared, and each one present before must still be
  // present after.
  for (const auto& entry : before) {
    if (entry.starts_with(vaults().string())) {
      EXPECT_EQ(after.count(entry), 1u) << entry;
    }
  }
}

// Three gates apply. Without --reveal, a hint goes to stderr with status 0. If stdout is not a
// terminal, the request is refused before the password prompt. If revealing is off in the project,
// the run gets status 1. No path reveals anything, so the audit log stays empty.
TEST_F(SecretCommands, GetRevealsOnlyBehindEveryGate) {
  store("TOKEN", "tok-123");

  // Without --reveal: a hint, no prompt, nothing secret, even where revealing is allowed.
  make_project(true);
  auto hint = sb.run({"get", "TOKEN"}, {.tty = true, .stdout_to_tty = true});
  EXPECT_EQ(hint.status, 0) << hint;
  EXPECT_EQ(hint.err,
            "Use `corvane get TOKEN --reveal` to display the value.\n"
            "Requires [security] allow_cli_reveal = true in corvane.toml.\n");
  EXPECT_EQ(hint.tty.find("tok-123"), std::string::npos) << hint;

  // Standard output redirected: refused before the password is asked.
  auto piped = sb.run({"get", "TOKEN", "--reveal"}, {.tty = true});
  EXPECT_EQ(piped.status, 1) << piped;
  EXPECT_EQ(piped.err, "Error: stdout is not a terminal \xe2\x80\x94 refusing to reveal secret to a pipe or file\n");
  EXPECT_EQ(piped.tty.find("Vault password"), std::string::npos) << piped;

  // Revealing switched off in the project: its own message, status 1, no "Error:" line.
  make_project(false);
  auto disabled = sb.run({"get", "TOKEN", "--reveal"}, {.tty = true, .stdout_to_tty = true});
  EXPECT_EQ(disabled.status, 1) << disabled;
  EXPECT_EQ(disabled.err, "Reveal is disabled. Set [security] allow_cli_reveal = true in corvane.toml to enable it.\n");
  EXPECT_TRUE(events().empty());
}

// A full "yes" is declined, while " Y " is accepted. The terminal shows the value followed by CR
// LF pairs. Only the shown value is audited, as "allowed" with reason cli_reveal. An unknown name
// is reported with both the retrieval context and the store's not-found message.
TEST_F(SecretCommands, GetShowsTheValueOnlyAfterAYes) {
  store("TOKEN", "tok-123");
  make_project(true);
  const char* question = "Continue? [y/N]: ";

  auto declined = sb.run({"get", "TOKEN", "--reveal"},
                         {.tty = true, .answers = {kUnlock, {question, "yes"}}, .stdout_to_tty = true});
  EXPECT_EQ(declined.status, 0) << declined;
  EXPECT_NE(declined.err.find("This will display TOKEN in your terminal.\n"), std::string::npos) << declined;
  EXPECT_NE(declined.tty.find("Aborted."), std::string::npos) << declined;
  EXPECT_EQ(declined.tty.find("tok-123"), std::string::npos) << declined;
  EXPECT_TRUE(events().empty());

  auto shown = sb.run({"get", "TOKEN", "--reveal"},
                      {.tty = true, .answers = {kUnlock, {question, " Y "}}, .stdout_to_tty = true});
  EXPECT_EQ(shown.status, 0) << shown;
  EXPECT_NE(shown.tty.find("tok-123\r\n\r\n"), std::string::npos) << shown;
  auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event_type, "allowed");
  EXPECT_EQ(log[0].secret_name, "TOKEN");
  EXPECT_EQ(log[0].reason, "cli_reveal");

  auto unknown = sb.run({"get", "NOPE", "--reveal"}, {.tty = true, .answers = {kUnlock}, .stdout_to_tty = true});
  EXPECT_EQ(unknown.status, 1) << unknown;
  EXPECT_EQ(unknown.err,
            "Error: retrieving secret 'NOPE' from vault 'demo': secret 'NOPE' not found in vault 'demo'\n");
}

// One trailing "\n" or "\r\n" is removed from the file before comparing. "line\r\n\r\n" matches
// the stored "line\r\n" because only one terminator is stripped. Status is 0 on a match, 1 on a
// mismatch, and 2 on any error, with nothing on stdout.
TEST_F(SecretCommands, VerifyComparesBytesAndReportsThroughItsStatus) {
  store("KEY", "s3cret");
  store("CRLF", "line\r\n");
  sb.write("exact", "s3cret");
  sb.write("newline", "s3cret\n");
  sb.write("crlf", "s3cret\r\n");
  sb.write("two", "line\r\n\r\n");
  sb.write("other", "s3cre");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"verify", "KEY", "--from-file", "exact"}, 0, "\xe2\x9c\x93 KEY matches\n"},
      {{"verify", "KEY", "--from-file", "newline"}, 0, "\xe2\x9c\x93 KEY matches\n"},
      {{"verify", "KEY", "--from-file", "crlf"}, 0, "\xe2\x9c\x93 KEY matches\n"},
      {{"verify", "CRLF", "--from-file", "two"}, 0, "\xe2\x9c\x93 CRLF matches\n"},
      {{"verify", "KEY", "--from-file", "two"}, 1, "\xe2\x9c\x97 KEY does not match\n"},
      {{"verify", "KEY", "--from-file", "other"}, 1, "\xe2\x9c\x97 KEY does not match\n"},
      {{"verify", "NOPE", "--from-file", "exact"}, 2, ""},
      {{"verify", "KEY", "--from-file", "missing"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = sb.run(c.args, {.tty = true, .answers = {kUnlock}});
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out) << r;
  }

  auto missing = sb.run({"verify", "KEY", "--from-file", "missing"}, {.tty = true, .answers = {kUnlock}});
  // The file error is wrapped twice, first by the command and then by the read.
  EXPECT_EQ(missing.err.rfind("Error: reading file 'missing': reading 'missing': ", 0), 0u) << missing;

  auto typed = sb.run({"verify", "KEY"}, {.tty = true, .answers = {kUnlock, {"Expected value: ", "s3cret"}}});
  EXPECT_EQ(typed.status, 0) << typed;
  EXPECT_EQ(typed.tty.find("s3cret"), std::string::npos) << "the value was echoed" << typed;

  // Starting outside the project finds no corvane.toml and gives status 2.
  auto no_project = sb.run({"verify", "KEY"}, {.cwd = "..", .timeout = 30s});
  EXPECT_EQ(no_project.status, 2) << no_project;
  EXPECT_EQ(no_project.err.rfind("Error: no corvane.toml found \xe2\x80\x94 run `corvane init` first: ", 0), 0u)
      << no_project;
}

TEST_F(SecretCommands, PromptsNeedATerminalAndCompleteLines) {
  store("KEY", "s3cret");
  // Without a terminal the password is not taken from standard input, even when the input holds
  // the correct line.
  auto no_tty = sb.run({"verify", "KEY"}, {.input = std::string(kPassword) + "\n"});
  EXPECT_EQ(no_tty.status, 2) << no_tty;
  EXPECT_EQ(no_tty.err.rfind("Error: reading vault password: ", 0), 0u) << no_tty;

  auto cut = sb.start({"verify", "KEY"}, {.tty = true});
  ASSERT_TRUE(cut->wait_for_tty("Vault password: "));
  // In canonical terminal mode, the first end-of-file character hands over "abc" with no newline
  // and the second ends the input. A partial line is refused rather than used.
  cut->send("abc\x04\x04");  // end of input after a partial line
  auto r = cut->wait();
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "Error: reading vault password: the input ended without a line terminator\n");
}

// Echo is off while the prompt waits. Each signal makes the process exit with 128 + signal and
// leaves echo on again. KEY is never stored here, so the prompt appears before any lookup.
TEST_F(SecretCommands, SignalAtAHiddenPromptRestoresTheTerminal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto p = sb.start({"verify", "KEY"}, {.tty = true});
    ASSERT_TRUE(p->wait_for_tty("Vault password: "));
    EXPECT_FALSE(p->terminal_echo()) << "echo is on while a password is typed";
    auto r = p->stop(sig);
    EXPECT_EQ(r.status, 128 + sig) << r;
    EXPECT_TRUE(p->terminal_echo()) << "signal " << sig << " left echo off";
  }
}

// An empty vault prints two lines of guidance. Names are listed sorted, so ALPHA comes before ZETA
// even though ZETA was stored first. Running from sub with --vault gives the same output, and a
// wrong password fails with the listing context.
TEST_F(SecretCommands, ListFallsBackToTheVaultWithoutASession) {
  auto empty = sb.run({"list"}, {.tty = true, .answers = {kUnlock}});
  EXPECT_EQ(empty.status, 0) << empty;
  EXPECT_EQ(empty.out, "No secrets in vault 'demo'.\nAdd one with: corvane add <NAME>\n");

  store("ZETA", "z");
  store("ALPHA", "a");
  auto r = sb.run({"list"}, {.tty = true, .answers = {kUnlock}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "Vault: demo\nSecrets: 2\n\n\xe2\x9c\x93 ALPHA\n\xe2\x9c\x93 ZETA\n\n"
            "Values are encrypted. Use `corvane verify <NAME>` to validate one.\n");

  // --vault needs no project file.
  fs::create_directories(sb.project() / "sub");
  auto named = sb.run({"list", "--vault", "demo"}, {.tty = true, .answers = {kUnlock}, .cwd = "sub"});
  EXPECT_EQ(named.status, 0) << named;
  EXPECT_EQ(named.out, r.out);

  auto wrong = sb.run({"list"}, {.tty = true, .answers = {{"Vault password: ", "nope"}}});
  EXPECT_EQ(wrong.status, 1) << wrong;
  EXPECT_EQ(wrong.err.rfind("Error: listing secrets in vault 'demo': ", 0), 0u) << wrong;
}

TEST_F(SecretCommands, ListAsksARunningSessionWithoutAPassword) {
  store("ALPHA", "a");
  // The session answers only processes its policy allows: here the corvane binary.
  auto config = ProjectConfig::load(sb.project());
  config.security.require_signature_check = false;
  config.allow_list.rules = {AllowRule{.name = "cli", .exe_path = "**/corvane", .signed_ = false, .secrets = {"*"}}};
  config.save(sb.project());
  auto broker = sb.start({"unlock"}, {.tty = true, .answers = {kUnlock}});
  ASSERT_TRUE(broker->wait_for_stdout("corvane lock"));

  // No terminal: a password prompt would fail the command.
  auto r = sb.run({"list"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "Vault: demo\nSecrets: 1\n\n\xe2\x9c\x93 ALPHA\n\n"
            "Values are encrypted. Use `corvane verify <NAME>` to validate one.\n");
  broker->stop(SIGTERM);
}

}  // namespace
}  // namespace corvane::e2e
