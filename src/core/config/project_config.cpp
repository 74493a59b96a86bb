/*
 * Reads, writes and builds the project file. parse turns TOML text into a ProjectConfig section by
 * section through TableReader, filling absent optional keys with defaults; load adds file reading
 * and a UTF-8 check. to_toml validates every string and emits the sections in a fixed order
 * through TomlWriter. save replaces the file atomically through a temporary copy.
 */
#include "core/config/project_config.h"

#include <sys/stat.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/base/error.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/config/toml_read.h"
#include "core/config/toml_write.h"
#include "core/config/utf8.h"
#include "core/platform/fs.h"

namespace corvane {

namespace fs = std::filesystem;
using config_detail::TableReader;

namespace {

// An entry's position is its enum value: read_enum casts the matching index, and to_string indexes
// back by the value. Reordering an array therefore changes the mapping in both directions.
constexpr std::array<std::string_view, 3> kExpiryModes = {"terminal", "time", "both"};
constexpr std::array<std::string_view, 2> kUnknownProcessModes = {"deny_and_log", "lock_all"};
// These are the only keys a [[process]] table may contain; the other sections are read without an
// unknown-key check.
constexpr std::array<std::string_view, 8> kProcessKeys = {
    "name", "executable", "working_dir", "command", "launch_only", "signed", "secrets",
    "allow_all_secrets"};

// An absent key gives nullopt, so the caller keeps its default. A name not in the list is reported
// at that key, together with the accepted names.
template <typename Enum, std::size_t N>
std::optional<Enum> read_enum(const TableReader& table, std::string_view key,
                              const std::array<std::string_view, N>& names) {
  auto text = table.optional_string(key);
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (*text == names[i]) return static_cast<Enum>(i);
  table.fail_at(*table.find(key), fmt::format("unknown variant `{}`, expected {}", *text,
                                              config_detail::expected_one_of(names)));
}

ProjectMeta read_project(const TableReader& t) {
  ProjectMeta meta;
  meta.name = t.required_string("name");
  meta.vault_name = t.required_string("vault_name");
  meta.created_at = t.required_string("created_at");
  return meta;
}

SessionConfig read_session(const TableReader& t) {
  SessionConfig session;
  if (auto mode = read_enum<ExpiryMode>(t, "expiry_mode", kExpiryModes)) session.expiry_mode = *mode;
  if (auto hours = t.optional_integer("expiry_hours")) {
    // Rejects values outside the uint32 range, such as -1 or 4294967296, before the cast instead
    // of wrapping them.
    if (*hours < 0 || *hours > std::numeric_limits<std::uint32_t>::max())
      t.fail_at(*t.find("expiry_hours"),
                fmt::format("invalid value for `{}`: {}, expected an integer from 0 to 4294967295",
                            t.key_name("expiry_hours"), *hours));
    session.expiry_hours = static_cast<std::uint32_t>(*hours);
  }
  return session;
}

SecurityConfig read_security(const TableReader& t) {
  SecurityConfig s;
  if (auto mode = read_enum<UnknownProcessMode>(t, "unknown_process_mode", kUnknownProcessModes))
    s.unknown_process_mode = *mode;
  // Every check defaults to on when its key is missing; only allow_cli_reveal defaults to off.
  s.require_identity_check = t.optional_bool("require_identity_check").value_or(true);
  s.require_signature_check = t.optional_bool("require_signature_check").value_or(true);
  s.require_parent_check = t.optional_bool("require_parent_check").value_or(true);
  s.require_working_dir_check = t.optional_bool("require_working_dir_check").value_or(true);
  s.allow_cli_reveal = t.optional_bool("allow_cli_reveal").value_or(false);
  return s;
}

AllowRule read_allow_rule(const TableReader& t) {
  AllowRule rule;
  rule.name = t.required_string("name");
  rule.exe_path = t.required_string("exe_path");
  rule.parent_not = t.optional_string_list("parent_not").value_or(std::vector<std::string>{});
  rule.working_dir = t.optional_string("working_dir");
  // An allow rule without `signed` gets true here, while a process rule without it gets false
  // below.
  rule.signed_ = t.optional_bool("signed").value_or(true);
  rule.secrets = t.required_string_list("secrets");
  return rule;
}

ProcessRule read_process_rule(const TableReader& t) {
  t.reject_unknown_keys(kProcessKeys);
  ProcessRule rule;
  rule.name = t.required_string("name");
  rule.executable = t.required_string("executable");
  rule.working_dir = t.optional_string("working_dir");
  rule.command = t.optional_string_list("command").value_or(std::vector<std::string>{});
  rule.launch_only = t.optional_bool("launch_only").value_or(true);
  rule.signed_ = t.optional_bool("signed").value_or(false);
  rule.secrets = t.required_string_list("secrets");
  rule.allow_all_secrets = t.optional_bool("allow_all_secrets").value_or(false);
  return rule;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not expanded
  // again. Replacing "{x}" by "a{x}" in "{x}/{x}" gives "a{x}/a{x}".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void require_utf8(std::string_view text) {
  if (!config_detail::is_valid_utf8(text)) throw Error("text is not valid UTF-8");
}

void require_utf8(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) require_utf8(text);
}

// Validates every string that to_toml writes, treating an absent working_dir as empty. A field
// that is not valid UTF-8 is refused before any output is produced.
void check_texts(const ProjectConfig& c) {
  for (std::string_view text : {c.project.name, c.project.vault_name, c.project.created_at})
    require_utf8(text);
  for (const AllowRule& r : c.allow_list.rules) {
    require_utf8(r.name);
    require_utf8(r.exe_path);
    require_utf8(r.parent_not);
    require_utf8(r.working_dir.value_or(""));
    require_utf8(r.secrets);
  }
  require_utf8(c.deny_list.always_deny);
  for (const ProcessRule& r : c.process) {
    require_utf8(r.name);
    require_utf8(r.executable);
    require_utf8(r.working_dir.value_or(""));
    require_utf8(r.command);
    require_utf8(r.secrets);
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw);
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Writes through a temporary file in the same folder so a crash leaves either the old
// or the new file. The replacement keeps the old file's permission bits (a project
// file may be shared with a team); a new file is created 0600.
void write_replacing(const fs::path& path, std::string_view text) {
  struct stat old {};
  bool had_old = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  fs::path temp = path;
  // The temporary name is the target's name plus a random 16-hex-digit infix and ".tmp". It sits
  // in the same folder, so the rename below stays within one file system.
  temp += "." + random_hex(8) + ".tmp";
  platform::File file = platform::File::create_new(temp);
  try {
    file.write_all(text);
    // Syncing before the rename keeps the target name from ever pointing at contents that are not
    // yet on disk.
    file.sync();
    file.close();
    // 07777 copies the permission, setuid, setgid and sticky bits but not the file type. This runs
    // before the rename, so the target name never shows the new-file mode.
    if (had_old && ::chmod(temp.c_str(), old.st_mode & 07777) != 0) throw Error::from_os(errno);
    platform::rename_replace(temp, path);
  } catch (...) {
    // Any failure, including a failed chmod, deletes the temporary and leaves the target untouched
    // before rethrowing.
    platform::remove_quietly(temp);
    throw;
  }
  // Syncs the folder after the rename so that the changed directory entry is flushed as well.
  platform::sync_dir_quietly(path.parent_path());
}

}  // namespace

std::string_view to_string(ExpiryMode mode) { return kExpiryModes[static_cast<std::size_t>(mode)]; }

std::string_view to_string(UnknownProcessMode mode) {
  return kUnknownProcessModes[static_cast<std::size_t>(mode)];
}

// Substitutes the project root for the placeholder in executable and working_dir only. command,
// secrets and this rule itself are left unchanged.
ProcessRule ProcessRule::resolve(const fs::path& project_root) const {
  std::string root = path_to_lossy_utf8(project_root);
  ProcessRule out = *this;
  replace_all(out.executable, kProjectRootPlaceholder, root);
  if (out.working_dir) replace_all(*out.working_dir, kProjectRootPlaceholder, root);
  return out;
}

// project, session and security are required. allow_list and process may be absent, in which case
// they give empty lists.
ProjectConfig ProjectConfig::parse(std::string_view toml_text) {
  toml::table doc = config_detail::parse_toml(toml_text);
  TableReader root(doc, "");
  ProjectConfig config;
  config.project = read_project(TableReader(root.required_table("project"), "project"));
  config.session = read_session(TableReader(root.required_table("session"), "session"));
  config.security = read_security(TableReader(root.required_table("security"), "security"));
  if (const toml::table* allow = root.optional_table("allow_list")) {
    TableReader allow_list(*allow, "allow_list");
    for (const toml::table* rule : allow_list.optional_table_list("rules").value_or(
             std::vector<const toml::table*>{}))
      config.allow_list.rules.push_back(read_allow_rule(TableReader(*rule, "allow_list.rules")));
  }
  const toml::table* deny = root.optional_table("deny_list");
  std::optional<std::vector<std::string>> always_deny;
  if (deny != nullptr) always_deny = TableReader(*deny, "deny_list").optional_string_list("always_deny");
  // An absent deny_list table or always_deny key falls back to the defaults, but an explicit empty
  // list stays empty.
  config.deny_list.always_deny = always_deny ? std::move(*always_deny) : default_deny_list();
  for (const toml::table* rule :
       root.optional_table_list("process").value_or(std::vector<const toml::table*>{}))
    config.process.push_back(read_process_rule(TableReader(*rule, "process")));
  return config;
}

ProjectConfig ProjectConfig::load(const fs::path& project_dir) {
  fs::path path = project_dir / kProjectFileName;
  // Each stage carries its own context, for example "reading <path>: stream did not contain valid
  // UTF-8" or "parsing <path>: " in front of the parser's message.
  std::string text = with_context(fmt::format("reading {}", path.string()), [&] {
    std::string bytes = platform::read_file(path);
    if (!config_detail::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  return with_context(fmt::format("parsing {}", path.string()), [&] { return parse(text); });
}

std::string ProjectConfig::to_toml() const {
  return with_context("serializing project config", [&] {
    // Runs before any output, so a bad field fails as "serializing project config: text is not
    // valid UTF-8".
    check_texts(*this);
    config_detail::TomlWriter w;
    // An empty process list is written as a top-level key before the first header, because in TOML
    // a key after a header belongs to that table.
    if (process.empty()) w.list("process", {});
    w.header("project");
    w.text("name", project.name);
    w.text("vault_name", project.vault_name);
    w.text("created_at", project.created_at);
    w.header("session");
    w.text("expiry_mode", to_string(session.expiry_mode));
    w.number("expiry_hours", session.expiry_hours);
    w.header("security");
    w.text("unknown_process_mode", to_string(security.unknown_process_mode));
    w.flag("require_identity_check", security.require_identity_check);
    w.flag("require_signature_check", security.require_signature_check);
    w.flag("require_parent_check", security.require_parent_check);
    w.flag("require_working_dir_check", security.require_working_dir_check);
    w.flag("allow_cli_reveal", security.allow_cli_reveal);
    // With no rules, no [[allow_list.rules]] header would be written, so an explicit empty list
    // keeps the table present.
    if (allow_list.rules.empty()) {
      w.header("allow_list");
      w.list("rules", {});
    }
    for (const AllowRule& rule : allow_list.rules) {
      w.array_table_header("allow_list.rules");
      w.text("name", rule.name);
      w.text("exe_path", rule.exe_path);
      w.list("parent_not", rule.parent_not);
      // TOML has no null, so an absent working_dir is left out and reads back as nullopt.
      if (rule.working_dir) w.text("working_dir", *rule.working_dir);
      w.flag("signed", rule.signed_);
      w.list("secrets", rule.secrets);
    }
    // Always written, even when empty, so an empty deny list survives a save and load instead of
    // reverting to the defaults.
    w.header("deny_list");
    w.list("always_deny", deny_list.always_deny);
    for (const ProcessRule& rule : process) {
      w.array_table_header("process");
      w.text("name", rule.name);
      w.text("executable", rule.executable);
      if (rule.working_dir) w.text("working_dir", *rule.working_dir);
      w.list("command", rule.command);
      w.flag("launch_only", rule.launch_only);
      w.flag("signed", rule.signed_);
      w.list("secrets", rule.secrets);
      w.flag("allow_all_secrets", rule.allow_all_secrets);
    }
    return w.take();
  });
}

void ProjectConfig::save(const fs::path& project_dir) const {
  // Serializing first means a validation error leaves the file on disk untouched.
  std::string text = to_toml();
  fs::path path = project_dir / kProjectFileName;
  with_context(fmt::format("writing {}", path.string()), [&] { write_replacing(path, text); });
}

// created_at is the current time in the "+00:00" form from now_rfc3339; the allow rules and the
// deny list come from the defaults below.
ProjectConfig ProjectConfig::new_project(std::string name, std::string vault_name) {
  ProjectConfig config;
  config.project = {std::move(name), std::move(vault_name),
                    now_rfc3339()};
  config.allow_list.rules = default_allow_rules();
  config.deny_list.always_deny = default_deny_list();
  return config;
}

// Two rules, each with the project root placeholder as working_dir, signed set to true and the
// secret list "*". Their exe_path patterns use backslash separators.
std::vector<AllowRule> default_allow_rules() {
  return {
      {"uvicorn", "**\\uvicorn.exe", {"claude.exe", "cursor.exe", "windsurf.exe", "copilot.exe"},
       std::string(kProjectRootPlaceholder), true, {"*"}},
      {"node", "**\\node.exe", {"claude.exe", "cursor.exe", "windsurf.exe"},
       std::string(kProjectRootPlaceholder), true, {"*"}},
  };
}

// Used for new projects and whenever a project file gives no always_deny list.
std::vector<std::string> default_deny_list() {
  return {"claude.exe", "claude-code.exe", "copilot.exe",       "cursor.exe",
          "windsurf.exe", "codeium.exe",   "github-copilot.exe"};
}

std::string path_to_lossy_utf8(const fs::path& path) {
  return config_detail::to_lossy_utf8(path.native());
}

}  // namespace corvane
