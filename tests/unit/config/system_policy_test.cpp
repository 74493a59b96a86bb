/*
 * Tests for SystemPolicy, a machine-wide layer over a project's config. apply changes only the two
 * security checks the policy sets, and appends its extra deny names to the project's deny list.
 * load reads Corvane/policy.toml under the ProgramData directory, and on any read or parse failure
 * it returns the empty default and logs exactly one warning. CapturedLog swaps spdlog's default
 * logger for one that writes "level message" lines into a string, so the tests can assert the
 * exact warning text; its destructor puts the previous logger back.
 */
#include "core/config/system_policy.h"

#include <sys/stat.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Routes spdlog's default logger into a string for the life of the object.
class CapturedLog {
 public:
  // The previous logger is taken before the swap so the destructor can restore it; the %l %v
  // pattern yields lines such as "warning failed to parse ...".
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  // Declared first, so the stream exists before the constructor body builds the sink that writes
  // into it.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Both checks start as true so that a policy value of false shows up as a change.
ProjectConfig project() {
  ProjectConfig c = ProjectConfig::new_project("p", "v");
  c.security.require_identity_check = true;
  c.security.require_signature_check = true;
  return c;
}

TEST(SystemPolicyApply, OverridesOnlyWhatIsSetAndAppendsDenyNames) {
  struct Case {
    SystemPolicy policy;
    bool identity, signature;
    std::vector<std::string> extra;
  };
  // SystemPolicy fields in order: identity override, signature override, extra deny names; nullopt
  // keeps the project's value.
  const Case cases[] = {
      {{}, true, true, {}},
      {{std::nullopt, false, {}}, true, false, {}},
      {{false, std::nullopt, {"agent.exe", "bot"}}, false, true, {"agent.exe", "bot"}},
  };
  for (const Case& c : cases) {
    ProjectConfig config = project();
    ProjectConfig untouched = config;
    c.policy.apply(config);
    EXPECT_EQ(config.security.require_identity_check, c.identity);
    EXPECT_EQ(config.security.require_signature_check, c.signature);
    std::vector<std::string> deny = default_deny_list();
    deny.insert(deny.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(config.deny_list.always_deny, deny);
    // The fields the policy may touch are reset, so the comparison proves nothing else was
    // altered.
    config.security.require_identity_check = untouched.security.require_identity_check;
    config.security.require_signature_check = untouched.security.require_signature_check;
    config.deny_list = untouched.deny_list;
    EXPECT_EQ(config, untouched) << "nothing else changes";
  }
  // A policy may also tighten a project that switched a check off.
  ProjectConfig loose = project();
  loose.security.require_signature_check = false;
  // A true override switches a disabled check back on.
  SystemPolicy{std::nullopt, true, {}}.apply(loose);
  EXPECT_TRUE(loose.security.require_signature_check);
}

TEST(SystemPolicyLoad, FileContentsGivePolicyOrDefaultWithOneWarning) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    SystemPolicy want;
    std::string warning;  // "" when none is expected
  };
  // An empty file and unknown keys give a valid policy. Syntax errors and wrong types give a parse
  // warning, while invalid UTF-8 gives a read warning.
  const Case cases[] = {
      {std::nullopt, {}, ""},
      {"", {}, ""},
      {"require_signature_check = false\nextra_deny_list = [\"a.exe\"]\nother = 1\n",
       {std::nullopt, false, {"a.exe"}}, ""},
      {"require_identity_check = true\n", {true, std::nullopt, {}}, ""},
      {"require_signature_check = [", {}, "warning failed to parse system policy "},
      {"require_signature_check = \"false\"\n", {}, "warning failed to parse system policy "},
      {"extra_deny_list = \"a.exe\"\n", {}, "warning failed to parse system policy "},
      {"extra_deny_list = [\"caf\xE9\"]\n", {}, "warning failed to read system policy "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // load finds its file through ProgramData, which is pointed at the temp dir here.
    ScopedEnv program_data("ProgramData", dir.path().string());
    std::filesystem::path file = dir / "Corvane" / "policy.toml";
    if (c.content) {
      std::filesystem::create_directories(file.parent_path());
      write_text(file, *c.content);
    }
    CapturedLog log;
    EXPECT_EQ(SystemPolicy::load(), c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      // The warning starts with fixed text, then the file path and ": ", and is exactly one line.
      EXPECT_EQ(log.text().rfind(c.warning + file.string() + ": ", 0), 0u) << log.text();
      std::string text = log.text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
}

TEST(SystemPolicyLoad, UnreadableFileWarnsAndGivesDefault) {
  TempDir dir;
  std::filesystem::path file = dir / "policy.toml";
  write_text(file, "require_signature_check = false\n");
  ::chmod(file.c_str(), 0);
  // A process whose privileges let it read a mode-0 file cannot produce the failure, so the test
  // is skipped.
  if (::access(file.c_str(), R_OK) == 0) GTEST_SKIP() << "running with privileges that ignore modes";
  CapturedLog log;
  // load_from takes an explicit path; the OS error text follows the path in the warning.
  EXPECT_EQ(SystemPolicy::load_from(file), SystemPolicy{});
  EXPECT_EQ(log.text(), "warning failed to read system policy " + file.string() +
                            ": Permission denied\n");
}

}  // namespace
}  // namespace corvane
