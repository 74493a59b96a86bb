// `corvane export` and `corvane import` end to end: exports that import back
// unchanged, the export password rules, .gitignore handling and import failures.

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/config/project_config.h"
#include "core/vault/store.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

// Each helper vault is created and unlocked with kVaultPassword, which is also the answer to every
// "Vault password: " prompt; kExportPassword is 9 characters long, which clears the 8-character
// minimum tested below.
constexpr const char* kVaultPassword = "vault password 1";
constexpr const char* kExportPassword = "export-pw";

using Values = std::map<std::string, std::string>;

// The helpers create and read vaults in this folder directly through the store rather than through
// the binary, so setup and checks do not depend on the commands being tested.
fs::path vaults(const Sandbox& sb) { return sb.data_dir() / "vaults"; }

// A project whose vault "project" holds `values`.
void make_project(const Sandbox& sb, const Values& values) {
  // Writes the config first and then a vault with the same name; set_secrets is skipped for an
  // empty map, so `make_project(sb, {})` leaves an empty vault.
  ProjectConfig::new_project("project", "project").save(sb.project());
  create_vault(vaults(sb), "project", kVaultPassword);
  SecretMap map;
  for (const auto& [k, v] : values) map.emplace(k, Secret(v));
  if (!map.empty()) set_secrets(vaults(sb), "project", kVaultPassword, map);
}

// Turns every Secret back into a plain string, so a whole vault can be compared against a Values
// map with one EXPECT_EQ.
Values read_vault(const Sandbox& sb, const std::string& vault) {
  Values out;
  for (const auto& [k, v] : read_all_secrets(vaults(sb), vault, kVaultPassword)) out[k] = std::string(v.view());
  return out;
}

// The answers are listed in the order the export asks for them, and they are matched in that
// order. Passing two different passwords drives the mismatch path. If the export stops early,
// later answers are never typed.
RunOptions export_answers(const std::string& export_password = kExportPassword,
                          const std::string& confirmation = kExportPassword) {
  return {.tty = true,
          .answers = {{"Vault password: ", kVaultPassword},
                      {"Encryption password (for export): ", export_password},
                      {"Confirm password: ", confirmation}}};
}

// The file decryption prompt comes before the vault password. It applies only to encrypted inputs;
// a plain .env file takes import_answers(false).
RunOptions import_answers(bool file_password) {
  RunOptions o{.tty = true};
  if (file_password) o.answers.push_back({"File decryption password: ", kExportPassword});
  o.answers.push_back({"Vault password: ", kVaultPassword});
  return o;
}

// Opens the audit database directly and counts the secret_added rows for `vault`. It returns -1
// when the step yields no row, so a failed query can never equal an expected count.
int count_added_events(const Sandbox& sb, const std::string& vault) {
  sqlite3* db = nullptr;
  sqlite3_open((sb.data_dir() / "audit.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM audit_events WHERE event_type = 'secret_added' AND vault_name = ?1",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, vault.c_str(), -1, SQLITE_TRANSIENT);
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(Exchange, BundleExportImportsBackExactly) {
  Sandbox sb;
  // The values hold a line break, CRLF, quotes and a trailing space. The .env.cnenc warning names
  // these kinds of value, so the test shows the cnx bundle keeps them byte for byte.
  const Values values = {{"MULTI", "line1\nline2\r\n"}, {"QUOTED", "\"q\" "}, {"PLAIN", "abc"}};
  make_project(sb, values);

  auto ex = sb.run({"export", "--format", "cnx"}, export_answers());
  ASSERT_EQ(ex.status, 0) << ex;
  EXPECT_EQ(ex.out, "Unlocking vault 'project' to read secrets…\nExported 3 secret(s) to project.cnx.\n");
  EXPECT_EQ(ex.err, "");
  struct stat st {};
  ASSERT_EQ(::stat((sb.project() / "project.cnx").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so the check requires exactly owner read and write
  // and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The import goes into a separate empty vault, so equality shows that the import wrote the
  // values. A count of 3 shows one secret_added event per imported secret.
  create_vault(vaults(sb), "fresh", kVaultPassword);
  auto im = sb.run({"import", "project.cnx", "--vault", "fresh"}, import_answers(true));
  ASSERT_EQ(im.status, 0) << im;
  EXPECT_EQ(im.out,
            "Found 3 secret(s) in project.cnx. Importing into vault 'fresh'…\n"
            "Enter vault password to store secrets:\n"
            "Imported and verified 3 secret(s) into vault 'fresh'.\n");
  EXPECT_EQ(read_vault(sb, "fresh"), values);
  EXPECT_EQ(count_added_events(sb, "fresh"), 3);
}

TEST(Exchange, EncryptedEnvExportImportsBackAndWarnsAboutValuesItWouldChange) {
  Sandbox sb;
  // A URL with punctuation, inner runs of spaces and non-ASCII text all come back unchanged from
  // .env.cnenc, so this export must print no warning.
  const Values values = {{"URL", "postgres://u:p@h/db?a=1#frag"}, {"SPACED", "a b  c"}, {"UNI", "héllo ✓"}};
  make_project(sb, values);

  auto ex = sb.run({"export"}, export_answers());
  ASSERT_EQ(ex.status, 0) << ex;
  EXPECT_EQ(ex.out, "Unlocking vault 'project' to read secrets…\nExported 3 secret(s) to project.env.cnenc.\n");
  EXPECT_EQ(ex.err, "") << "no value needs a warning";

  create_vault(vaults(sb), "fresh", kVaultPassword);
  auto im = sb.run({"import", "project.env.cnenc", "--vault", "fresh"}, import_answers(true));
  ASSERT_EQ(im.status, 0) << im;
  EXPECT_EQ(read_vault(sb, "fresh"), values);

  // A value the format cannot carry is named before the export password is asked.
  SecretMap multi;
  multi.emplace("MULTI", Secret(std::string_view("a\nb")));
  set_secrets(vaults(sb), "project", kVaultPassword, multi);
  // "-o" sends the lossy export to its own file. The export still succeeds with status 0, and the
  // warning goes only to standard error.
  auto lossy = sb.run({"export", "-o", "lossy.env.cnenc"}, export_answers());
  ASSERT_EQ(lossy.status, 0) << lossy;
  EXPECT_EQ(lossy.err,
            "Warning: 'MULTI' will not come back unchanged from a .env.cnenc file (line break, or leading or "
            "trailing quote or white space).\nUse --format cnx to keep every value exactly.\n");
}

TEST(Exchange, ExportPasswordRulesAndEmptyVaultWriteNothing) {
  Sandbox sb;
  make_project(sb, {});
  // Only the vault password is scripted. The tty check shows that the encryption prompt never
  // appeared, so an empty vault ends before any password rules apply.
  auto empty = sb.run({"export"}, {.tty = true, .answers = {{"Vault password: ", kVaultPassword}}});
  ASSERT_EQ(empty.status, 0) << empty;
  EXPECT_EQ(empty.out, "Unlocking vault 'project' to read secrets…\nVault 'project' has no secrets — nothing to export.\n");
  EXPECT_EQ(empty.tty.find("Encryption password"), std::string::npos);

  make_project(sb, {{"A", "1"}});
  // "1234567" is one character under the minimum. It is rejected at once, which is why only two
  // answers get typed.
  auto short_pw = sb.run({"export"}, export_answers("1234567"));
  EXPECT_EQ(short_pw.status, 1) << short_pw;
  EXPECT_EQ(short_pw.err, "Error: Encryption password must be at least 8 characters\n");
  EXPECT_EQ(short_pw.answered, 2u) << "no confirmation asked";

  // Both passwords are 8 characters long, so the length check passes and the mismatch check is
  // reached; no export file may be left behind.
  auto mismatch = sb.run({"export"}, export_answers("12345678", "12345679"));
  EXPECT_EQ(mismatch.status, 1) << mismatch;
  EXPECT_EQ(mismatch.err, "Error: Passwords do not match\n");
  EXPECT_FALSE(fs::exists(sb.project() / "project.env.cnenc"));
}

TEST(Exchange, EnvExportsAreAddedToGitignoreOnce) {
  Sandbox sb;
  make_project(sb, {{"A", "1"}});
  // A .git folder makes the project look like a repository. The .gitignore has no trailing
  // newline, and the expected end state shows a newline added before the new entry.
  fs::create_directory(sb.project() / ".git");
  sb.write(".gitignore", "node_modules/");

  auto first = sb.run({"export"}, export_answers());
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_EQ(first.err, "Added 'project.env.cnenc' to .gitignore.\n");
  auto again = sb.run({"export"}, export_answers());
  ASSERT_EQ(again.status, 0) << again;
  EXPECT_EQ(again.err, "");
  // The cnx export adds nothing to .gitignore, and the repeated .env export does not add its entry
  // a second time.
  auto bundle = sb.run({"export", "--format", "cnx"}, export_answers());
  ASSERT_EQ(bundle.status, 0) << bundle;
  EXPECT_EQ(bundle.err, "");
  EXPECT_EQ(corvane::testing::read_text(sb.project() / ".gitignore"), "node_modules/\nproject.env.cnenc\n");
}

TEST(Exchange, ImportOfAMissingFileFailsBeforeAnyPrompt) {
  Sandbox sb;
  // No project exists here, and an empty tty shows the missing file is reported before anything is
  // written to the terminal.
  auto r = sb.run({"import", "missing.cnx"}, {.tty = true});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "Error: File not found: missing.cnx\n");
  EXPECT_EQ(r.tty, "");
}

TEST(Exchange, DuplicateNamesKeepTheLaterValueAndFailVerification) {
  Sandbox sb;
  make_project(sb, {});
  // Three lines with A twice: the count reports 3 entries, and the vault keeps the later A.
  // Verification then fails on A, so status is 1 even though the values were stored.
  sb.write("dup.env", "A=first\nB=b\nA=second\n");
  auto r = sb.run({"import", "dup.env"}, import_answers(false));
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out,
            "Found 3 secret(s) in dup.env. Importing into vault 'project'…\n"
            "Enter vault password to store secrets:\n");
  EXPECT_EQ(r.err, "Error: Import verification failed — vault may be corrupted (mismatch on 'A')\n");
  EXPECT_EQ(read_vault(sb, "project"), (Values{{"A", "second"}, {"B", "b"}}));
}

}  // namespace
}  // namespace corvane::e2e
