/*
 * Decides whether a process chain may read a secret, and which [[process]] rule a launched program
 * falls under. evaluate_access renders the chain once into ChainFacts and refuses when any entry's
 * file name is on the built-in or configured deny list. It then checks the client's signature and
 * grants access on the first allow rule whose path, signature, ancestor, working-directory and
 * secret tests all pass. find_launch_secrets loads the project configuration and returns the first
 * process rule whose resolved executable is the program, by bare name or by canonical path. Name
 * comparisons go through the ASCII-case-insensitive helpers, each also trying the configured name
 * without ".exe".
 */
#include "core/policy/policy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>

#include "core/base/error.h"
#include "core/policy/glob.h"
#include "core/policy/utf8.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExeSuffix = ".exe";

// Only A–Z change, so the bytes of multi-byte UTF-8 sequences pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// `name` without a final ".exe" (any ASCII case); nothing when it has none.
std::optional<std::string_view> without_exe(std::string_view name) {
  // The "<=" leaves a name that is just ".exe" unstripped. "tool.EXE" yields "tool".
  if (name.size() <= kExeSuffix.size() || !ascii_iequal(name.substr(name.size() - kExeSuffix.size()), kExeSuffix))
    return std::nullopt;
  return name.substr(0, name.size() - kExeSuffix.size());
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lower-casing (not case folding) with the root locale.
std::string unicode_lower(std::string_view text) {
  // For pure ASCII input, plain byte lowering gives the same result as the full Unicode lowering
  // below.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string slashes_forward(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not scanned again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Whether `lowered` (already lower-cased) is `name` lower-cased.
bool equals_lowered(std::string_view lowered, std::string_view name) {
  // For ASCII names a case-insensitive compare suffices. Other names are lowered with the same
  // Unicode rule as `lowered` and compared byte for byte.
  return is_ascii(name) ? ascii_iequal(lowered, name) : lowered == unicode_lower(name);
}

bool is_refused(std::string_view lowered, std::string_view name) {
  if (equals_lowered(lowered, name)) return true;
  auto bare = without_exe(name);
  // A denied "tool.exe" therefore also refuses an executable named "tool".
  return bare && equals_lowered(lowered, *bare);
}

// The facts of a chain that several steps read, rendered once per decision.
struct ChainFacts {
  // One entry per chain member, in chain order, so index 0 is the client. nullopt marks a name
  // that is missing or not UTF-8.
  std::vector<std::optional<std::string>> names;  // executable file names
  std::string client_path;                        // lossy, with "/" separators
  std::optional<std::string> client_dir;

  explicit ChainFacts(const ProcessChain& chain) {
    names.reserve(chain.size());
    for (const auto& entry : chain) names.push_back(exe_file_name(entry.exe_path));
    // Reads chain.front(), so the chain must not be empty; evaluate_access rules that out before
    // constructing this.
    client_path = slashes_forward(path_to_lossy_utf8(chain.front().exe_path));
    if (chain.front().working_dir) client_dir = path_to_lossy_utf8(*chain.front().working_dir);
  }
};

std::optional<std::string> find_denied_entry(const ChainFacts& facts, const ProjectConfig& config) {
  // Built once, on the first call, and shared by all later decisions.
  static const std::vector<std::string> built_in = default_deny_list();
  for (const auto& name : facts.names) {
    // A missing or non-UTF-8 name counts as the empty text.
    std::string lowered = unicode_lower(name.value_or(""));
    auto refused = [&](const std::string& denied) { return is_refused(lowered, denied); };
    if (std::any_of(built_in.begin(), built_in.end(), refused) ||
        std::any_of(config.deny_list.always_deny.begin(), config.deny_list.always_deny.end(), refused))
      return name.value_or("unknown");
  }
  return std::nullopt;
}

bool exe_pattern_matches(const std::string& pattern, std::string_view path_text) {
  if (glob_matches(pattern, path_text)) return true;
  auto bare = without_exe(pattern);
  // A pattern like "/opt/x/tool.exe" also matches the client path "/opt/x/tool".
  return bare && glob_matches(*bare, path_text);
}

bool has_denied_ancestor(const ChainFacts& facts, const std::vector<std::string>& parent_not) {
  for (const auto& denied : parent_not) {
    // The loop starts at 1 because the client itself is not its own ancestor. Entries without a
    // readable name never match.
    for (std::size_t i = 1; i < facts.names.size(); ++i)
      if (facts.names[i] && exe_name_matches(denied, *facts.names[i])) return true;
  }
  return false;
}

bool rule_grants(const AllowRule& rule, const ProcessChainEntry& client, const ChainFacts& facts,
                 std::string_view secret_name, const SecurityConfig& security, const std::string& root_text) {
  // The rule's path gets "/" separators, like client_path, so patterns written with backslashes
  // still compare.
  if (!exe_pattern_matches(slashes_forward(rule.exe_path), facts.client_path)) return false;
  if (rule.signed_ && !client.signed_) return false;
  if (security.require_parent_check && has_denied_ancestor(facts, rule.parent_not)) return false;
  // The directory test applies only when the switch is on, the rule names a directory and the
  // client's directory is known. The placeholder is replaced by the project root before an
  // ASCII-case-insensitive compare.
  if (security.require_working_dir_check && rule.working_dir && facts.client_dir) {
    std::string expected = replace_all(*rule.working_dir, kProjectRootPlaceholder, root_text);
    if (!ascii_iequal(expected, *facts.client_dir)) return false;
  }
  // "*" grants any secret; other names must equal secret_name exactly, case included.
  return std::any_of(rule.secrets.begin(), rule.secrets.end(),
                     [&](const std::string& s) { return s == "*" || s == secret_name; });
}

// A path as typed, canonical when it can be made so.
std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  // fs::canonical resolves symbolic links and fails for a path that does not exist. In that case
  // the path is used as typed.
  fs::path canonical = fs::canonical(path, ec);
  return path_to_lossy_utf8(ec ? path : canonical);
}

bool is_bare_name(std::string_view program) { return !program.empty() && program.find('/') == std::string_view::npos; }

bool program_matches(std::string_view program, const std::string& executable) {
  if (is_bare_name(program)) {
    auto configured = exe_file_name(executable);
    // The program text is compared with the file name of the rule's executable, so "tool" matches
    // "/opt/x/tool.exe".
    return configured && exe_name_matches(*configured, path_to_lossy_utf8(fs::path(program)));
  }
  std::string wanted = canonical_text(fs::path(program));
  if (ascii_iequal(wanted, canonical_text(executable))) return true;
  auto bare = without_exe(executable);
  // The executable without ".exe" is canonicalised as its own path, so "/opt/x/tool" can match a
  // rule for "/opt/x/tool.exe".
  return bare && ascii_iequal(wanted, canonical_text(std::string(*bare)));
}

}  // namespace

std::optional<std::string> exe_file_name(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

bool exe_name_matches(std::string_view configured, std::string_view actual) {
  if (ascii_iequal(configured, actual)) return true;
  auto bare = without_exe(configured);
  // "Tool.EXE" matches "tool.exe" and "tool", but "tool" configured does not match "tool.exe".
  return bare && ascii_iequal(*bare, actual);
}

std::optional<std::string> evaluate_access(const ProcessChain& chain, std::string_view secret_name,
                                           const ProjectConfig& config, const fs::path& project_root) {
  // Checked first because ChainFacts reads chain.front().
  if (chain.empty()) return std::string("empty process chain");
  const ChainFacts facts(chain);
  // Every ancestor counts here, whatever the switches say: a process started by an
  // agent never reads a secret.
  if (auto denied = find_denied_entry(facts, config)) return "always_deny: " + *denied;

  const ProcessChainEntry& client = chain.front();
  const SecurityConfig& security = config.security;
  if (security.require_signature_check && !client.signed_)
    return "signature_invalid: " + path_to_lossy_utf8(client.exe_path);

  const std::string root_text = path_to_lossy_utf8(project_root);
  // Any rule that grants ends the search, so the rules' order does not change the outcome.
  for (const AllowRule& rule : config.allow_list.rules)
    if (rule_grants(rule, client, facts, secret_name, security, root_text)) return std::nullopt;

  std::string name = facts.names.front().value_or("unknown");
  // In this code, LockAll only changes the prefix of the refusal text.
  if (security.unknown_process_mode == UnknownProcessMode::LockAll) return "lock_all: not_in_allow_list: " + name;
  return "not_in_allow_list: " + name;
}

LaunchSecrets find_launch_secrets(std::string_view program, const fs::path& project_dir) {
  ProjectConfig config;
  try {
    config = ProjectConfig::load(project_dir);
  } catch (Error& e) {
    // Every load error gets this context, then is rethrown with its own message kept beneath it.
    e.add_context("no corvane.toml found — run `corvane init` first");
    throw;
  }
  for (const ProcessRule& rule : config.process) {
    // Each rule is resolved against the project directory before its executable is compared.
    ProcessRule expanded = rule.resolve(project_dir);
    if (!program_matches(program, expanded.executable)) continue;
    LaunchSecrets result{std::move(expanded), {}};
    bool wildcard = std::find(result.rule.secrets.begin(), result.rule.secrets.end(), "*") != result.rule.secrets.end();
    // A "*" is honoured only with the explicit opt-in; without it the rule grants nothing.
    if (!wildcard || result.rule.allow_all_secrets) result.secrets = result.rule.secrets;
    return result;
  }
  // Reached only when no rule matched.
  throw error("no process rule matches '{}'. Add a [[process]] rule to corvane.toml.", program);
}

}  // namespace corvane
