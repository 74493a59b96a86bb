// `corvane init` end to end: prompts and retries on a terminal, the vault and project
// file it leaves, and the cases where it must write nothing.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/project_config.h"
#include "core/vault/store.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

constexpr const char* kPassword = "twelve chars";  // exactly 12 bytes

std::string read(const fs::path& p) { return corvane::testing::read_text(p); }

TEST(Init, CreatesVaultAndProjectFile) {
  Sandbox sb;
  auto r = sb.run({"init"}, {.tty = true, .answers = {{"Password: ", kPassword}, {"Confirm:  ", kPassword}}});
  ASSERT_EQ(r.status, 0) << r;
  const std::string root = sb.project().string();
  EXPECT_EQ(r.out, "Initializing Corvane for project: project\n"
                   "Project root: " + root + "\n"
                   "\nSet master password for vault 'project':\n"
                   "Creating vault 'project'... done\n"
                   "\nSetup complete!\n"
                   "  Vault:   project\n"
                   "  Config:  " + root + "/corvane.toml\n"
                   "\nNext steps:\n"
                   "  corvane add DATABASE_URL    # add your first secret\n"
                   "  corvane unlock              # start a session\n"
                   "  corvane run <your-server>   # run with secrets available via named pipe\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.tty.find(kPassword), std::string::npos) << "password echoed";

  const fs::path vault = sb.data_dir() / "vaults" / "project.cnvault";
  struct stat st {};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(unlock_vault(vault.parent_path(), "project", kPassword).names().empty());

  auto config = ProjectConfig::load(sb.project());
  EXPECT_EQ(config.project.name, "project");
  EXPECT_EQ(config.project.vault_name, "project");

  // The project file now exists: a second init is refused, prints nothing and changes nothing.
  const std::string toml = read(sb.project() / "corvane.toml");
  const auto before = sb.snapshot();
  auto again = sb.run({"init"});
  EXPECT_EQ(again.status, 1) << again;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: corvane.toml already exists in " + root + ". Run `corvane add` to add secrets.\n");
  EXPECT_EQ(read(sb.project() / "corvane.toml"), toml);
  EXPECT_EQ(sb.snapshot(), before);

  // Without the project file, the existing vault is adopted: no password is asked
  // (there is no terminal to ask on) and the project file is written again.
  fs::remove(sb.project() / "corvane.toml");
  auto adopt = sb.run({"init"});
  ASSERT_EQ(adopt.status, 0) << adopt;
  EXPECT_NE(adopt.out.find("Vault 'project' already exists — reusing it.\n"), std::string::npos) << adopt;
  EXPECT_EQ(adopt.out.find("Set master password"), std::string::npos);
  EXPECT_TRUE(fs::exists(sb.project() / "corvane.toml"));
}

TEST(Init, RetriesTooShortAndMismatchedPasswords) {
  Sandbox sb;
  auto r = sb.run({"init", "--vault-dir", "."},
                  {.tty = true,
                   .answers = {{"Password: ", "eleven char"},  // 11 bytes
                               {"Password: ", kPassword},
                               {"Confirm:  ", "twelve chars "},  // differs by a trailing space
                               {"Password: ", "ééééé\xE2\x82\xAC"},  // 12 bytes in 6 characters
                               {"Confirm:  ", "ééééé\xE2\x82\xAC"}}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.answered, 5u);
  EXPECT_EQ(r.err, "Password must be at least 12 characters. Try again.\n"
                   "Passwords do not match. Try again.\n");
  // "." has no last component: the vault is MyVault.
  EXPECT_NE(r.out.find("Initializing Corvane for project: MyVault\nProject root: .\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("  Config:  ./corvane.toml\n"), std::string::npos) << r;
  EXPECT_NO_THROW(unlock_vault(sb.data_dir() / "vaults", "MyVault", "ééééé\xE2\x82\xAC"));
}

TEST(Init, EmptyNameFailsAndWritesNothing) {
  Sandbox sb;
  const auto before = sb.snapshot();
  auto r = sb.run({"init", "--name", ""});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "Initializing Corvane for project: \nProject root: " + sb.project().string() + "\n");
  EXPECT_EQ(r.err, "Error: vault name cannot be empty\n");
  EXPECT_EQ(sb.snapshot(), before);
}

TEST(Init, PromptWithoutTerminalFails) {
  Sandbox sb;
  const auto before = sb.snapshot();
  auto r = sb.run({"init"}, {.input = std::string(kPassword) + "\n" + kPassword + "\n"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(r.err.starts_with("Error: reading password: ")) << r;
  EXPECT_EQ(sb.snapshot(), before);
}

}  // namespace
}  // namespace corvane::e2e
