// `corvane doctor`: a fixed-layout report on the project in the current directory and
// on this machine. It never asks for a password, changes nothing and always succeeds:
// every failed probe becomes a line of the report.

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands/commands.h"
#include "cli/project.h"
#include "cli/version.h"
#include "core/base/error.h"
#include "core/config/project_config.h"
#include "core/ipc/client.h"
#include "core/ipc/socket.h"
#include "core/platform/paths.h"
#include "core/vault/store.h"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOk = "\xE2\x9C\x93";    // ✓
constexpr std::string_view kFail = "\xE2\x9C\x97";  // ✗
// Cap on the manifest body: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Writes text and a newline to stdout; called with no argument it writes an empty line.
void line(std::string_view text = "") { fmt::print(stdout, "{}\n", text); }

// Formatting overload: the arguments are formatted first, then printed as one line.
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Any exception from the control request becomes nullopt, so a missing or broken broker never
// makes doctor fail.
asio::awaitable<std::optional<ipc::ControlResponse>> broker_status() {
  try {
    co_return co_await ipc::send_control_request(ipc::ControlRequest::Status);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A successful connect is the whole probe; the socket closes again when it leaves scope.
asio::awaitable<bool> socket_answers(const fs::path& path) {
  try {
    auto socket = co_await ipc::connect_to(path);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// ---- release manifest ----

std::string status_text(long code) {
  // Reason phrases for the codes listed; any other code is shown as its bare number, so 404 gives
  // "404 Not Found" and 418 gives "418".
  static constexpr std::pair<long, const char*> kReasons[] = {
      {300, "Multiple Choices"},  {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"},         {304, "Not Modified"},      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"},      {401, "Unauthorized"},
      {403, "Forbidden"},         {404, "Not Found"},         {405, "Method Not Allowed"},
      {408, "Request Timeout"},   {410, "Gone"},              {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},   {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [known, reason] : kReasons)
    if (known == code) return fmt::format("{} {}", code, reason);
  return std::to_string(code);
}

struct Body {
  std::string bytes;
  bool too_large = false;
};

// libcurl write callback: a chunk is size × count bytes and is refused whole when it would take
// the body past the cap, for example 1,048,000 bytes held plus 1,000 arriving.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body->bytes.size() + n > kMaxManifestBytes) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->bytes.append(data, n);
  return n;
}

// The latest published version, or "unknown version" when the manifest names none.
// Throws Error with a one-line reason.
std::string fetch_latest_version(const std::string& url) {
  // The easy handle is cleaned up on every way out of the function, throws included.
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  } handle;
  if (handle.curl == nullptr) throw Error("cannot create HTTP client");
  CURL* curl = handle.curl;
  Body body;
  // Zeroed so that an empty message means curl wrote no detail, in which case the error falls back
  // to curl_easy_strerror.
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The whole transfer, redirects included, is limited to 10 seconds and at most 10 redirects.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The manifest is only ever fetched over TLS, redirects included.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, fmt::format("corvane/{}", version()).c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Like the curl tool: CURL_CA_BUNDLE names a file of trusted certificates.
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);

  CURLcode rc = curl_easy_perform(curl);
  // Checked before rc, because a body refused by collect also shows up as a write error in rc.
  if (body.too_large) throw error("response larger than {} bytes", kMaxManifestBytes);
  if (rc != CURLE_OK) throw Error(*message ? message : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The status of the final response after redirects must be 2xx; a 404, for example, is reported
  // as "HTTP 404 Not Found".
  if (status < 200 || status > 299) throw error("HTTP {}", status_text(status));

  // Parsing without exceptions: malformed JSON gives a discarded value instead of a throw.
  nlohmann::json manifest = nlohmann::json::parse(body.bytes, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) throw Error("response is not valid JSON");
  // Valid JSON without a string "version" still counts as reachable and reports "unknown version".
  if (manifest.is_object() && manifest.contains("version") && manifest["version"].is_string())
    return manifest["version"].get<std::string>();
  return "unknown version";
}

// The build's manifest URL; CORVANE_MANIFEST_URL replaces it (for test servers and
// mirrors).
std::string manifest_endpoint() {
  // Only a non-empty CORVANE_MANIFEST_URL replaces the build's URL.
  if (const char* url = std::getenv("CORVANE_MANIFEST_URL"); url != nullptr && *url != '\0') return url;
  return manifest_url();
}

// Every std::exception from the fetch becomes the unreachable lines with its message, so this
// section never throws; the hint is added only when the caller asks for it.
void updater_section(bool with_hint) {
  line("Updater");
  std::string url = manifest_endpoint();
  line("  Endpoint:          {}", url);
  try {
    // The fetch runs while the line's arguments are evaluated, so on failure this line is never
    // printed.
    line("  Status:            reachable {} (latest: {})", kOk, fetch_latest_version(url));
  } catch (const std::exception& e) {
    line("  Status:            unreachable {}", kFail);
    line("  Error:             {}", e.what());
    if (with_hint) line("  Hint:              check that a published release with latest.json exists");
  }
  line();
}

// ---- sections ----

asio::awaitable<void> pipes_section(std::string_view failure) {
  // Both sockets are probed by connecting to them; failure is the mark the caller wants shown for
  // a socket that does not answer.
  fs::path control = platform::control_socket_path();
  fs::path runtime = platform::runtime_socket_path();
  bool control_ok = co_await socket_answers(control);
  bool runtime_ok = co_await socket_answers(runtime);
  line("  Control pipe:      {} {}", control.string(), control_ok ? kOk : failure);
  line("  Runtime pipe:      {} {}", runtime.string(), runtime_ok ? kOk : failure);
}

// Any exception from reading the vault's format label marks the format unknown and the vault as
// missing.
void vault_lines(const ProjectConfig& config) {
  line("  Vault name:        {}", config.project.vault_name);
  try {
    std::string label = vault_format_label(vaults_dir(), config.project.vault_name);
    line("  Vault format:      {} {}", label, kOk);
    line("  Vault exists:      {}", kOk);
  } catch (const std::exception&) {
    line("  Vault format:      unknown");
    line("  Vault exists:      {} (run `corvane init`)", kFail);
  }
}

void policy_section(const ProjectConfig& config) {
  std::size_t allow = config.allow_list.rules.size();
  std::size_t process = config.process.size();
  // Zero allow-list rules gets a fail mark here but does not, alone, make the policy invalid
  // below.
  line("  Allow-list rules:  {} {}", allow, allow ? std::string(kOk) : fmt::format("{} (no rules defined)", kFail));
  line("  Process rules:     {} {}", process, process ? std::string(kOk) : std::string("(none)"));
  // Warnings go to stderr; flushing stdout before them and stderr after them keeps them between
  // the count lines and the verdict.
  std::fflush(stdout);
  bool valid = true;
  auto warn = [&](const std::string& text) {
    fmt::print(stderr, "  Warning: {}\n", text);
    valid = false;
  };
  // Each empty exe_path, executable or secrets list adds one warning and marks the policy invalid.
  for (const AllowRule& rule : config.allow_list.rules) {
    if (rule.exe_path.empty()) warn(fmt::format("allow-list rule '{}' has an empty exe_path", rule.name));
    if (rule.secrets.empty()) warn(fmt::format("allow-list rule '{}' has no secrets defined", rule.name));
  }
  for (const ProcessRule& rule : config.process) {
    if (rule.executable.empty()) warn(fmt::format("process rule '{}' has an empty executable", rule.name));
    if (rule.secrets.empty()) warn(fmt::format("process rule '{}' has no secrets defined", rule.name));
  }
  std::fflush(stderr);
  line("  Policy valid:      {}", valid ? std::string(kOk) : fmt::format("{} (see warnings above)", kFail));
}

// Checks dir and then each parent up to the root, where parent_path returns the same path or an
// empty one; filesystem errors count as not found.
bool exists_upwards(fs::path dir, const fs::path& relative) {
  std::error_code ec;
  for (;;) {
    if (fs::exists(dir / relative, ec)) return true;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return false;
    dir = parent;
  }
}

void sdk_section(const fs::path& dir) {
  // Made absolute so that the upward walk can reach the root even from a relative path.
  fs::path start = fs::absolute(dir);
  line("  Python SDK:        {}", exists_upwards(start, "sdk/python") ? "found (sdk/python/)" : "not found");
  line("  Rust SDK:          {}",
       exists_upwards(start, "crates/corvane-sdk") ? "found (crates/corvane-sdk/)" : "not found");
}

// ---- launch simulation ----

// The path's components with "/" and "\" alike and empty components dropped; an
// absolute path starts with an empty component.
std::vector<std::string_view> components(std::string_view path) {
  // For example "/usr//bin/" gives {"", "usr", "bin"} and "a\b" gives {"a", "b"}.
  std::vector<std::string_view> out;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) out.emplace_back();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// True when both paths have the same components, or when program appears anywhere inside
// executable; "python3" therefore matches "/usr/bin/python3".
bool rule_matches(std::string_view program, std::string_view executable) {
  return components(program) == components(executable) ||
         executable.find(program) != std::string_view::npos || executable.ends_with(program);
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // A regular file that this process may execute, as access(X_OK) reports it.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in the PATH folders only, like a shell does; a text with a
// "/" is taken relative to the current directory. The result is canonical.
std::optional<fs::path> resolve_program(const std::string& program) {
  // An empty name resolves to nothing.
  if (program.empty()) return std::nullopt;
  std::error_code ec;
  auto canonical = [&](const fs::path& p) -> std::optional<fs::path> {
    if (!is_executable_file(p)) return std::nullopt;
    fs::path real = fs::canonical(p, ec);
    return ec ? std::nullopt : std::optional<fs::path>(real);
  };
  // Any "/" means the text is checked as a path relative to the current directory, with no PATH
  // search.
  if (program.find('/') != std::string::npos) return canonical(program);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs(path);
  // Walks the colon-separated PATH entries, a trailing empty entry included; the first executable
  // found wins. Relative entries are skipped as well as empty ones.
  for (std::size_t start = 0; start <= dirs.size();) {
    // The last entry has no colon, so find returns npos and the end is clamped to the string's
    // size.
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string_view dir = dirs.substr(start, end - start);
    // An empty entry would mean the current folder; it is not searched.
    if (!dir.empty() && dir.front() == '/')
      if (auto found = canonical(fs::path(dir) / program)) return found;
    start = end + 1;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : std::string(separator)) + word;
  return out;
}

// The first word is the program and the rest are its arguments. The first process rule in file
// order whose resolved executable matches decides the outcome.
void launch_simulation(const ProjectConfig& config, const fs::path& dir,
                       const std::vector<std::string>& command) {
  line("Launch simulation: {}", join(command, " "));
  line();
  std::string program = command.empty() ? "" : command.front();
  std::vector<std::string> args(command.begin() + (command.empty() ? 0 : 1), command.end());
  const ProcessRule* match = nullptr;
  ProcessRule expanded;
  for (const ProcessRule& rule : config.process) {
    // expanded keeps the resolved copy of the matching rule, because the loop breaks right after
    // setting match.
    expanded = rule.resolve(dir);
    if (rule_matches(program, expanded.executable)) {
      match = &rule;
      break;
    }
  }
  if (match == nullptr) {
    line("  Result: WOULD BE DENIED {}", kFail);
    line("  Reason: no [[process]] rule matches '{}'", program);
    line("  Hint:   add a [[process]] entry to corvane.toml for this command");
    line();
    return;
  }
  // Resolves the rule's executable, not the typed program, and prints the rule's text as it stands
  // when that fails.
  auto resolved = resolve_program(expanded.executable);
  line("  Resolved executable:  {}", resolved ? resolved->string() : expanded.executable);
  line("  Matching rule:        {}", expanded.name);
  std::string here = path_to_lossy_utf8(dir);
  if (expanded.working_dir) {
    // A string prefix test of the current directory, as lossy UTF-8, against the rule's working
    // directory.
    bool inside = here.starts_with(*expanded.working_dir);
    line("  Working directory:    {} {}", *expanded.working_dir,
         inside ? std::string(kOk) : fmt::format("{} (cwd mismatch)", kFail));
  } else {
    line("  Working directory:    {} {}", here, kOk);
  }
  line("  Signature:            {}", expanded.signed_ ? "required" : "not required");
  line("  Allowed secrets:      {}", join(expanded.secrets, ", "));
  line();
  // The rule's command words must be the leading arguments: rule command {"manage.py"} with
  // arguments {"manage.py", "runserver"} is allowed, and an empty rule command allows any
  // arguments.
  bool args_ok = expanded.command.size() <= args.size() &&
                 std::equal(expanded.command.begin(), expanded.command.end(), args.begin());
  if (args_ok) {
    line("  Result: WOULD BE ALLOWED {}", kOk);
  } else {
    line("  Result: WOULD BE DENIED {}", kFail);
    line("  Reason: command arguments do not match rule '{}'", expanded.name);
  }
  line();
}

}  // namespace

asio::awaitable<void> run_doctor(Doctor args) {
  line("Corvane Doctor");
  std::string rule;
  // A bar of 42 double-line box characters under the title.
  for (int i = 0; i < 42; ++i) rule += "\xE2\x95\x90";  // ═
  line(rule);
  line();
  line("CLI Version:         {}", version());
  auto desktop = co_await broker_status();
  // The desktop version is never known here; only whether a broker answered is shown.
  line("Desktop Version:     {}",
       desktop && desktop->ok ? "unknown (app running)" : "unknown (app not running)");
  line();

  line("Configuration");
  fs::path dir = current_project_dir();
  fs::path config_path = dir / kProjectFileName;
  // A load failure leaves config empty, which selects the shorter report below.
  std::optional<ProjectConfig> config;
  try {
    config = ProjectConfig::load(dir);
  } catch (const Error& e) {
    line("  Config path:       {} {}", config_path.string(), kFail);
    line("  Error:             {}", e.message());
    line("  Hint:              run `corvane init` to initialise this directory");
  }

  // Without a configuration the report has only the session, broker and updater sections, and the
  // updater section has no hint.
  if (!config) {
    line();
    line("Session");
    auto status = co_await broker_status();
    if (!status)
      line("  Status:            inactive (broker not running)");
    else
      line("  Status:            {}", status->ok && status->active.value_or(false) ? "unlocked" : "locked");
    line();
    line("Broker");
    co_await pipes_section(kFail);
    line();
    updater_section(/*with_hint=*/false);
    std::fflush(stdout);
    co_return;
  }

  std::error_code ec;
  (void)fs::status(config_path, ec);
  line("  Config path:       {} {}", config_path.string(), ec ? kFail : kOk);
  vault_lines(*config);
  line();
  line("Session");
  // A fresh status request; its answer decides the unlocked, locked and inactive lines.
  auto status = co_await broker_status();
  if (status && status->ok && status->active.value_or(false)) {
    line("  Status:            unlocked");
    if (status->vault_name) line("  Vault:             {}", *status->vault_name);
  } else if (status && status->ok) {
    line("  Status:            locked");
    line("  Hint:              run `corvane unlock` to start a session");
  } else {
    line("  Status:            inactive (broker not running)");
  }
  line();
  line("Broker");
  // Here a socket that does not answer is also labelled as the vault not being unlocked.
  co_await pipes_section(fmt::format("{} (vault not unlocked)", kFail));
  line();
  line("Policy");
  policy_section(*config);
  line();
  line("SDK");
  sdk_section(dir);
  line();
  updater_section(/*with_hint=*/true);
  // The simulation runs only when doctor was given a command, and it comes after every other
  // section.
  if (args.command) launch_simulation(*config, dir, *args.command);
  std::fflush(stdout);
}

}  // namespace corvane::cli
