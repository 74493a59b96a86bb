// `corvane doctor` end to end: the report's layout with and without a project and a
// broker, the release-manifest check against a local HTTPS server, and the launch
// simulation.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/project_config.h"
#include "core/vault/store.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

constexpr const char* kPassword = "twelve chars";
// Each prefix's manifest lives under this path, which also ends every url().
constexpr const char* kManifestPath = "/releases/latest/download/latest.json";

// Asks the shell whether the tool is on PATH; system returns 0 only when command -v succeeds.
bool have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// A local HTTPS server with a self-signed certificate for 127.0.0.1, answering:
//   /ok/...        200 {"version":"9.9.9"}
//   /moved/...     302 to /ok/...
//   /noversion/... 200 {"version":3}
//   /notjson/...   200 <html>
//   anything else  404
class ManifestServer {
 public:
  ManifestServer() {
    if (!have("python3") || !have("openssl")) return;
    cert_ = dir_ / "cert.pem";
    key_ = dir_ / "key.pem";
    std::string make_cert = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
        key_.string(), cert_.string());
    if (std::system(make_cert.c_str()) != 0) return;
    // The script binds port 0 so the OS picks a free port, prints that port as its first line, and
    // serves each known prefix a fixed body. A 302 is sent only for /moved.
    corvane::testing::write_text(dir_ / "server.py", R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        tail = ')" + std::string(kManifestPath) + R"('
        bodies = {'/ok' + tail: b'{"version":"9.9.9"}', '/noversion' + tail: b'{"version":3}',
                  '/notjson' + tail: b'<html>'}
        if self.path == '/moved' + tail:
            self.send_response(302)
            self.send_header('Location', '/ok' + tail)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = bodies.get(self.path)
        self.send_response(200 if body else 404)
        body = body or b'missing'
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)");
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child sends stdout to the pipe and execs python3 with the script, certificate and key.
    // _exit(127) runs only if exec fails.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = (dir_ / "server.py").string();
      ::execlp("python3", "python3", script.c_str(), cert_.c_str(), key_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* from_server = ::fdopen(out[0], "r");
    char line[32] = {};
    // Blocks until the server prints its port, by which time the socket is bound and listening. No
    // line leaves port_ at 0.
    if (std::fgets(line, sizeof line, from_server) != nullptr) port_ = std::atoi(line);
    std::fclose(from_server);
  }
  ~ManifestServer() {
    // Stops and reaps the server only when fork succeeded.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return port_ > 0; }
  std::string url(const std::string& prefix) const {
    return fmt::format("https://127.0.0.1:{}/{}{}", port_, prefix, kManifestPath);
  }
  // The environment that makes doctor fetch `prefix`'s manifest and trust the server.
  std::map<std::string, std::optional<std::string>> env(const std::string& prefix) const {
    return {{"CORVANE_MANIFEST_URL", url(prefix)}, {"CURL_CA_BUNDLE", cert_.string()}};
  }

 private:
  corvane::testing::TempDir dir_;
  fs::path cert_, key_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The lines that open every report, ending with the CLI version.
const std::string kTitle =
    "Corvane Doctor\n"
    "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90"
    "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90"
    "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90"
    "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90"
    "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90"
    "\xE2\x95\x90\xE2\x95\x90\n\n"
    "CLI Version:         0.3.0\n";

// Builds the two Broker lines. mark follows each socket path, and can itself carry a note such as
// " (vault not unlocked)".
std::string sockets(const Sandbox& sb, const std::string& mark) {
  fs::path dir = sb.runtime_dir() / "corvane";
  return "  Control pipe:      " + (dir / "corvane-control.sock").string() + " " + mark + "\n" +
         "  Runtime pipe:      " + (dir / "corvane-runtime.sock").string() + " " + mark + "\n";
}

// Without a corvane.toml, only the Configuration, Session, Broker and Updater sections appear, and
// no simulation is printed despite --command.
TEST(Doctor, WithoutProjectShowsShortReport) {
  ManifestServer server;
  if (!server.running()) GTEST_SKIP() << "python3 or openssl missing";
  Sandbox sb;
  auto r = sb.run({"doctor", "--command", "node"}, {.env = server.env("ok")});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kTitle +
                       "Desktop Version:     unknown (app not running)\n\n"
                       "Configuration\n"
                       "  Config path:       " + (sb.project() / "corvane.toml").string() + " \xE2\x9C\x97\n"
                       "  Error:             reading " + (sb.project() / "corvane.toml").string() + "\n"
                       "  Hint:              run `corvane init` to initialise this directory\n\n"
                       "Session\n"
                       "  Status:            inactive (broker not running)\n\n"
                       "Broker\n" + sockets(sb, "\xE2\x9C\x97") + "\n"
                       "Updater\n"
                       "  Endpoint:          " + server.url("ok") + "\n"
                       "  Status:            reachable \xE2\x9C\x93 (latest: 9.9.9)\n\n");
  EXPECT_EQ(r.err, "");
}

TEST(Doctor, ManifestOutcomes) {
  ManifestServer server;
  if (!server.running()) GTEST_SKIP() << "python3 or openssl missing";
  Sandbox sb;
  struct Case {
    std::string prefix;
    std::string lines;
  };
  // A 302 is followed to /ok. A non-string version is reported as unknown. A 404 or a non-JSON
  // body means unreachable.
  const Case cases[] = {
      {"ok", "  Status:            reachable \xE2\x9C\x93 (latest: 9.9.9)\n\n"},
      {"moved", "  Status:            reachable \xE2\x9C\x93 (latest: 9.9.9)\n\n"},
      {"noversion", "  Status:            reachable \xE2\x9C\x93 (latest: unknown version)\n\n"},
      {"gone", "  Status:            unreachable \xE2\x9C\x97\n  Error:             HTTP 404 Not Found\n\n"},
      {"notjson",
       "  Status:            unreachable \xE2\x9C\x97\n  Error:             response is not valid JSON\n\n"},
  };
  for (const Case& c : cases) {
    auto r = sb.run({"doctor"}, {.env = server.env(c.prefix)});
    EXPECT_EQ(r.status, 0) << r;
    std::string tail = "  Endpoint:          " + server.url(c.prefix) + "\n" + c.lines;
    // Only the tail from Endpoint on is compared, since the rest is the short no-project report.
    ASSERT_GE(r.out.size(), tail.size()) << r;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r;
  }
  // Without the test certificate the server is not trusted.
  auto r = sb.run({"doctor"}, {.env = {{"CORVANE_MANIFEST_URL", server.url("ok")}}});
  EXPECT_EQ(r.status, 0) << r;
  // The trust error's wording is not checked, only the unreachable status before it.
  EXPECT_NE(r.out.find("  Status:            unreachable \xE2\x9C\x97\n  Error:             "), std::string::npos) << r;
}

// One blank allow-list rule plus three process rules. 'node' has an absolute path and secrets A
// and B. 'tool' lives under PROJECT_ROOT with working directory /elsewhere, argument list {"a"}
// and secret "*". 'empty' has no secrets. 'blank' and 'empty' produce the three warnings checked
// below.
void make_project(Sandbox& sb) {
  ProjectConfig config = ProjectConfig::new_project("demo", "demo");
  config.allow_list.rules.push_back({"blank", "", {}, std::nullopt, true, {}});
  config.process = {
      {"node", "/opt/tools/node.exe", std::nullopt, {}, true, false, {"A", "B"}, false},
      {"tool", "${PROJECT_ROOT}/bin/tool", "/elsewhere", {"a"}, true, true, {"*"}, true},
      {"empty", "/x/empty", std::nullopt, {}, true, false, {}, true},
  };
  fs::create_directories(sb.project());
  config.save(sb.project());
}

TEST(Doctor, FullReportWithoutVaultOrBroker) {
  Sandbox sb;
  make_project(sb);
  // Nothing answers on port 1 here, so the updater is reported unreachable without a server.
  const std::string url = "https://127.0.0.1:1/releases/latest/download/latest.json";
  auto r = sb.run({"doctor", "--command", "node", "serve"}, {.env = {{"CORVANE_MANIFEST_URL", url}}});
  EXPECT_EQ(r.status, 0) << r;
  const std::string fail = "\xE2\x9C\x97", ok = "\xE2\x9C\x93";
  std::string head = kTitle +
                     "Desktop Version:     unknown (app not running)\n\n"
                     "Configuration\n"
                     "  Config path:       " + (sb.project() / "corvane.toml").string() + " " + ok + "\n"
                     "  Vault name:        demo\n"
                     "  Vault format:      unknown\n"
                     "  Vault exists:      " + fail + " (run `corvane init`)\n\n"
                     "Session\n"
                     "  Status:            inactive (broker not running)\n\n"
                     "Broker\n" + sockets(sb, fail + " (vault not unlocked)") + "\n"
                     "Policy\n"
                     "  Allow-list rules:  3 " + ok + "\n"
                     "  Process rules:     3 " + ok + "\n"
                     "  Policy valid:      " + fail + " (see warnings above)\n\n"
                     "SDK\n"
                     "  Python SDK:        not found\n"
                     "  Rust SDK:          not found\n\n"
                     "Updater\n"
                     "  Endpoint:          " + url + "\n"
                     "  Status:            unreachable " + fail + "\n"
                     "  Error:             ";
  // The connection error text after "Error:" varies, so the report is checked as a fixed head and
  // a fixed tail.
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r;
  // `node serve` resolves to rule 'node' with the project root as its working directory, and is
  // allowed with secrets A and B.
  std::string tail = "\n  Hint:              check that a published release with latest.json exists\n\n"
                     "Launch simulation: node serve\n\n"
                     "  Resolved executable:  /opt/tools/node.exe\n"
                     "  Matching rule:        node\n"
                     "  Working directory:    " + sb.project().string() + " " + ok + "\n"
                     "  Signature:            not required\n"
                     "  Allowed secrets:      A, B\n\n"
                     "  Result: WOULD BE ALLOWED " + ok + "\n\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r;
  // Warnings go to stderr, allow-list rules before process rules.
  EXPECT_EQ(r.err, "  Warning: allow-list rule 'blank' has an empty exe_path\n"
                   "  Warning: allow-list rule 'blank' has no secrets defined\n"
                   "  Warning: process rule 'empty' has no secrets defined\n");
}

// The simulation part of the report, from its title to the end.
std::string simulation(const Result& r) {
  // Returns an empty string when the report has no simulation.
  auto at = r.out.find("Launch simulation: ");
  return at == std::string::npos ? "" : r.out.substr(at);
}

// Each case shows one matching rule. A doubled slash still resolves to rule 'tool'. The rule's
// argument must lead: "a b" passes and "b a" is denied. A cwd mismatch alone still allows. A
// command with no rule gets a hint.
TEST(Doctor, LaunchSimulationMatchesRulesAndArguments) {
  Sandbox sb;
  make_project(sb);
  // A README under sdk/python is enough for the Python SDK to be reported found.
  sb.write("sdk/python/README", "");
  fs::create_directories(sb.project() / "bin");
  const std::string root = sb.project().string();
  const std::string fail = "\xE2\x9C\x97", ok = "\xE2\x9C\x93";
  auto tool_lines = [&](const std::string& words) {
    return "Launch simulation: " + words + "\n\n"
           "  Resolved executable:  " + root + "/bin/tool\n"
           "  Matching rule:        tool\n"
           "  Working directory:    /elsewhere " + fail + " (cwd mismatch)\n"
           "  Signature:            required\n"
           "  Allowed secrets:      *\n\n";
  };
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{root + "//bin/tool", "a", "b"}, tool_lines(root + "//bin/tool a b") + "  Result: WOULD BE ALLOWED " + ok + "\n\n"},
      {{root + "/bin/tool", "a"}, tool_lines(root + "/bin/tool a") + "  Result: WOULD BE ALLOWED " + ok + "\n\n"},
      {{"bin/tool", "b", "a"}, tool_lines("bin/tool b a") + "  Result: WOULD BE DENIED " + fail +
                               "\n  Reason: command arguments do not match rule 'tool'\n\n"},
      {{"python3"}, "Launch simulation: python3\n\n  Result: WOULD BE DENIED " + fail +
                        "\n  Reason: no [[process]] rule matches 'python3'\n"
                        "  Hint:   add a [[process]] entry to corvane.toml for this command\n\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"doctor", "--command"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = sb.run(args, {.env = {{"CORVANE_MANIFEST_URL", "https://127.0.0.1:1/latest.json"}}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(simulation(r), c.want) << r;
    EXPECT_NE(r.out.find("  Python SDK:        found (sdk/python/)\n"), std::string::npos) << r;
  }
}

// A default config and an empty vault are enough for doctor to report the running app, the v2
// vault, the unlocked session and both live sockets.
TEST(Doctor, SeesRunningBroker) {
  Sandbox sb;
  ProjectConfig config = ProjectConfig::new_project("demo", "demo");
  fs::create_directories(sb.project());
  config.save(sb.project());
  create_vault(sb.data_dir() / "vaults", "demo", kPassword);
  auto broker = sb.start({"unlock"}, {.tty = true, .answers = {{"Vault password: ", kPassword}}});
  ASSERT_TRUE(broker->wait_for_stdout("Press Ctrl+C or run `corvane lock` to lock the vault.\n"));

  auto r = sb.run({"doctor"}, {.env = {{"CORVANE_MANIFEST_URL", "https://127.0.0.1:1/latest.json"}}});
  EXPECT_EQ(r.status, 0) << r;
  for (const std::string& want : {std::string("Desktop Version:     unknown (app running)\n"),
                                  std::string("  Vault format:      v2 \xE2\x9C\x93\n  Vault exists:      \xE2\x9C\x93\n"),
                                  std::string("  Status:            unlocked\n  Vault:             demo\n"),
                                  sockets(sb, "\xE2\x9C\x93")})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r;
  // The broker is stopped before the sandbox goes out of scope.
  broker->stop();
}

}  // namespace
}  // namespace corvane::e2e
