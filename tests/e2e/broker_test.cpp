// The session broker end to end: `unlock` serving real sockets, `lock` and `status`,
// the audit rows a session leaves, and bounded load against one broker.

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/project_config.h"
#include "core/vault/store.h"
#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

// Drives the real `corvane unlock` broker inside a Sandbox. make_project writes a config and a
// vault, start_broker launches unlock with a scripted password and waits for its ready line, and
// Client speaks newline-delimited JSON over the runtime or control Unix socket. Each session is
// ended by `lock` or a signal, and audit_rows then reads the broker's audit.db to check which
// events it recorded. The project and vault must exist before the broker starts, and audit rows
// are read only after the broker has been locked or stopped. kPassword is both the vault's
// password and the answer typed at the prompt.
constexpr const char* kPassword = "correct horse battery";

// A blocking line client of a broker socket, as an application would write one.
class Client {
 public:
  // Connects once, at construction. A failed socket or connect is only recorded in connected_, so
  // callers check connected() before relying on the connection. addr{} zero-fills, so the bytes
  // after the copied path serve as its terminator.
  explicit Client(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socket_path.string();
    std::copy(path.begin(), path.end(), addr.sun_path);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing here ends the connection from the broker's side whenever a Client leaves scope, which
  // the idle and refusal tests rely on.
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and any error or zero return silently drops the rest.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line without its "\n"; nullopt at end of stream or when nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      // Lines left in the buffer by an earlier recv are returned first, so one recv that holds two
      // replies serves two calls without polling again.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // The timeout applies to each wait for more data, not to the whole call, so a reply that
      // arrives in slow pieces can take longer than timeout in total.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the broker closed the connection (and sent nothing more).
  bool at_end(std::chrono::milliseconds timeout = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // Any buffered unread line makes this false. If a byte arrives instead of end of stream, it is
    // consumed and discarded, and the result is false.
    return buffer_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }
  // Sends one line and waits for one line back with the default 20 s timeout. A missing reply
  // becomes the literal "<no response>", so a failed comparison shows that text.
  std::string request(std::string_view line) {
    send(std::string(line) + "\n");
    return read_line().value_or("<no response>");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// One row of audit_events. NULL columns come back as empty strings.
struct AuditRow {
  std::string event_type;
  std::string secret_name;
  std::string session_id;
  std::string reason;
};

// Opens audit.db under the sandbox data dir read-only and returns every row in id order. If the
// database cannot be opened or the statement fails to prepare, it returns an empty vector, because
// the step loop checks st.
std::vector<AuditRow> audit_rows(const Sandbox& sb) {
  std::vector<AuditRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((sb.data_dir() / "audit.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may allocate a handle even when it fails, so the handle is closed before the
    // early return.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT event_type, secret_name, session_id, reason FROM audit_events ORDER BY id", -1,
                     &st, nullptr);
  auto text = [&](int col) {
    auto p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  while (st && sqlite3_step(st) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2), text(3)});
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Exact match on event_type; for example, "allowed" does not count denied rows.
std::size_t count_rows(const std::vector<AuditRow>& rows, std::string_view type) {
  return std::count_if(rows.begin(), rows.end(), [&](const AuditRow& r) { return r.event_type == type; });
}

// A project "demo" whose vault holds API_KEY and DATABASE_URL. The one allow rule lets
// this test program read API_KEY and MISSING.
void make_project(Sandbox& sb, const std::function<void(ProjectConfig&)>& tweak = {}) {
  auto config = ProjectConfig::new_project("demo", "demo");
  // With signature checks off and the rule unsigned, the unsigned test binary is matched by path
  // alone.
  config.security.require_signature_check = false;
  config.allow_list.rules = {AllowRule{.name = "tests",
                                       .exe_path = "**/e2e_tests",
                                       .signed_ = false,
                                       .secrets = {"API_KEY", "MISSING"}}};
  // tweak runs after the defaults and before save, so its changes replace them in the saved file.
  if (tweak) tweak(config);
  fs::create_directories(sb.project());
  config.save(sb.project());
  SecretMap secrets;
  secrets.emplace("API_KEY", Secret(std::string_view("sk-test-123")));
  secrets.emplace("DATABASE_URL", Secret(std::string_view("postgres://db")));
  // Both vault calls use kPassword, the same text start_broker later types at the prompt.
  create_vault(sb.data_dir() / "vaults", "demo", kPassword);
  set_secrets(sb.data_dir() / "vaults", "demo", kPassword, secrets);
}

// Runs `unlock` on a pseudo-terminal and answers the password prompt. It returns after the ready
// line appears. A timeout is only a non-fatal EXPECT failure, and the broker is returned anyway.
std::unique_ptr<Background> start_broker(Sandbox& sb) {
  auto broker = sb.start({"unlock"}, {.tty = true, .answers = {{"Vault password: ", kPassword}}});
  EXPECT_TRUE(broker->wait_for_stdout("Press Ctrl+C or run `corvane lock` to lock the vault.\n"));
  return broker;
}

// Both sockets sit in a corvane subdirectory of the sandbox runtime dir. Runtime serves
// applications, and control takes commands such as lock.
fs::path runtime_socket(const Sandbox& sb) { return sb.runtime_dir() / "corvane" / "corvane-runtime.sock"; }
fs::path control_socket(const Sandbox& sb) { return sb.runtime_dir() / "corvane" / "corvane-control.sock"; }

// Sends five requests on one connection and checks the exact JSON replies. The first shows a
// 32-hex-digit request_id echoed back in lowercase dashed form. Requests without an id get replies
// without one.
TEST(Broker, GetSecretIsDecidedByPolicyAndAuditedOnlyForValuesAndRefusals) {
  Sandbox sb;
  make_project(sb);
  auto broker = start_broker(sb);
  EXPECT_NE(broker->output().out.find("Found 2 secret(s).\n"), std::string::npos) << broker->output();

  Client client(runtime_socket(sb));
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string request, response;
  };
  const Case cases[] = {
      {R"({"request_id":"0F8B6C1E3A524D7E9C412B5E8F6A7D10","op":"get_secret","name":"API_KEY"})",
       R"({"ok":true,"request_id":"0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10","value":"sk-test-123"})"},
      {R"({"op":"get_secret","name":"DATABASE_URL"})",
       R"({"ok":false,"error":"access_denied","reason":"not_in_allow_list: e2e_tests"})"},
      {R"({"op":"get_secret","name":"MISSING"})", R"({"ok":false,"error":"secret_not_found","reason":"MISSING"})"},
      {R"({"op":"list_secrets"})", R"({"ok":false,"error":"access_denied","reason":"not_in_allow_list: e2e_tests"})"},
      {R"({"op":"get_secret"})", R"({"ok":false,"error":"invalid_request","reason":"malformed JSON"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(client.request(c.request), c.response) << c.request;

  auto lock = sb.run({"lock"});
  EXPECT_EQ(lock.status, 0) << lock;
  EXPECT_EQ(lock.out, "Vault locked.\n");
  auto ended = broker->wait();
  EXPECT_EQ(ended.status, 0) << ended;

  auto rows = audit_rows(sb);
  // There are exactly four rows: session start and end, the allowed API_KEY and the denied
  // DATABASE_URL. The not-found MISSING, the refused list_secrets and the malformed request leave
  // no row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].event_type, "session_started");
  EXPECT_EQ(rows[1].event_type, "allowed");
  EXPECT_EQ(rows[1].secret_name, "API_KEY");
  EXPECT_EQ(rows[2].event_type, "denied");
  EXPECT_EQ(rows[2].secret_name, "DATABASE_URL");
  EXPECT_EQ(rows[2].reason, "not_in_allow_list: e2e_tests");
  EXPECT_EQ(rows[3].event_type, "session_ended");
  // Every row carries the session_id of session_started.
  for (const auto& row : rows) EXPECT_EQ(row.session_id, rows[0].session_id);
}

// With the rule widened to "*", list_secrets returns both vault names in the order shown, and the
// listing itself writes no allowed row.
TEST(Broker, ListingNeedsARuleGrantingEverySecret) {
  Sandbox sb;
  make_project(sb, [](ProjectConfig& c) { c.allow_list.rules[0].secrets = {"*"}; });
  auto broker = start_broker(sb);
  Client client(runtime_socket(sb));
  EXPECT_EQ(client.request(R"({"op":"list_secrets"})"), R"({"ok":true,"names":["API_KEY","DATABASE_URL"]})");
  broker->stop(SIGTERM);
  EXPECT_EQ(count_rows(audit_rows(sb), "allowed"), 0u);
}

// Repeats the whole setup once per way of stopping. It checks that session.json names the vault
// and broker pid and is owner read/write only while the session is active. After the stop it
// checks that the file is removed and that exactly two audit rows with its session_id remain.
TEST(Broker, EachWayOfStoppingEndsTheSessionInOrder) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&, Background&)> stop;
    std::string announced;
  };
  const Case cases[] = {
      {"lock", [](Sandbox& sb, Background&) { EXPECT_EQ(sb.run({"lock"}).status, 0); }, ""},
      {"SIGINT", [](Sandbox&, Background& b) { b.signal(SIGINT); }, "\nShutting down…\n"},
      {"SIGTERM", [](Sandbox&, Background& b) { b.signal(SIGTERM); }, "\nShutting down…\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    make_project(sb);
    auto broker = start_broker(sb);
    auto session = nlohmann::json::parse(testing::read_text(sb.data_dir() / "session.json"));
    EXPECT_EQ(session["vault_name"], "demo");
    EXPECT_EQ(session["pid"], broker->pid());
    // Masking with perms::all drops the file-type bits, so only the 0600 permission bits are
    // compared.
    EXPECT_EQ(fs::status(sb.data_dir() / "session.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    c.stop(sb, *broker);
    auto r = broker->wait();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find(c.announced + "Vault locked.\n"), std::string::npos) << r;
    EXPECT_FALSE(fs::exists(sb.data_dir() / "session.json"));
    auto rows = audit_rows(sb);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event_type, "session_started");
    EXPECT_EQ(rows[1].event_type, "session_ended");
    EXPECT_EQ(rows[0].session_id, session["session_id"]);
    EXPECT_EQ(rows[1].session_id, session["session_id"]);
  }
}

TEST(Broker, StatusReportsTheSessionAndSweepsAStaleSessionFile) {
  Sandbox sb;
  make_project(sb);
  auto none = sb.run({"status"});
  EXPECT_EQ(none.status, 0) << none;
  EXPECT_EQ(none.out, "Status: locked (no active vault)\n");

  {
    auto broker = start_broker(sb);
    auto active = sb.run({"status"});
    EXPECT_EQ(active.out, "Status: active\n  Vault: demo\n") << active;
    // No answers are scripted, so the second unlock must fail before prompting. The tty transcript
    // must not contain the prompt.
    auto again = sb.run({"unlock"}, {.tty = true});
    EXPECT_EQ(again.status, 1) << again;
    EXPECT_EQ(again.err, "Error: A vault session is already active. Run `corvane lock` first.\n");
    EXPECT_EQ(again.tty.find("Vault password"), std::string::npos);
    broker->signal(SIGKILL);  // a broker that dies leaves its session file behind
    broker->wait();
  }
  ASSERT_TRUE(fs::exists(sb.data_dir() / "session.json"));
  // status treats a session file whose broker is gone as stale: it reports locked and deletes the
  // file.
  auto stale = sb.run({"status"});
  EXPECT_EQ(stale.out, "Status: locked (no active vault)\n") << stale;
  EXPECT_FALSE(fs::exists(sb.data_dir() / "session.json"));

  auto lock = sb.run({"lock"});
  EXPECT_EQ(lock.status, 1);
  // Only the prefix is checked, since the connect error text follows it.
  EXPECT_EQ(lock.err.rfind("Error: could not connect to vault control pipe — is the vault unlocked?: ", 0), 0u) << lock;
}

TEST(Broker, ControlCallerThatIsNotCorvaneGetsOneRefusalLine) {
  Sandbox sb;
  make_project(sb);
  auto broker = start_broker(sb);
  // The test binary is not corvane, so the control socket refuses it whether it speaks first or
  // stays silent. The refusal is exactly one line, followed by close.
  for (bool speak_first : {false, true}) {
    Client client(control_socket(sb));
    if (speak_first) client.send("{\"op\":\"lock\"}\n");
    EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"unauthorized"})");
    EXPECT_TRUE(client.at_end());
  }
  EXPECT_EQ(sb.run({"status"}).out, "Status: active\n  Vault: demo\n");  // the refused lock did nothing
  broker->stop(SIGTERM);
}

TEST(Broker, SilentRuntimeClientIsDisconnected) {
  Sandbox sb;
  make_project(sb);
  auto broker = start_broker(sb);
  Client silent(runtime_socket(sb));
  ASSERT_TRUE(silent.connected());
  // A runtime connection that never sends is closed by the broker within 30 s, or the test fails.
  EXPECT_TRUE(silent.at_end(30s));
  broker->stop(SIGTERM);
}

TEST(Broker, ExpiredSessionServesNothingAndLetsASecondBrokerFailCleanly) {
  Sandbox sb;
  // Time expiry with zero hours makes the session expire at once, so either refusal below is
  // accepted.
  make_project(sb, [](ProjectConfig& c) {
    c.session.expiry_mode = ExpiryMode::Time;
    c.session.expiry_hours = 0;
  });
  auto broker = start_broker(sb);
  Client client(runtime_socket(sb));
  auto answer = client.request(R"({"op":"get_secret","name":"API_KEY"})");
  EXPECT_TRUE(answer == R"({"ok":false,"error":"vault_locked"})" || answer == R"({"ok":false,"error":"session_expired"})")
      << answer;

  auto status = sb.run({"status"});
  // Here status reports plain "locked", without the "(no active vault)" suffix, and the session
  // file is gone.
  EXPECT_EQ(status.out, "Status: locked\n") << status;
  EXPECT_FALSE(fs::exists(sb.data_dir() / "session.json"));

  // The first broker still owns the socket names: a second one unlocks, then stops.
  auto second = sb.run({"unlock"}, {.tty = true, .answers = {{"Vault password: ", kPassword}}});
  // The second broker decrypts and reports unlocked, then fails to create the runtime socket,
  // locks again and exits 1 without leaving a session file.
  EXPECT_EQ(second.status, 1) << second;
  EXPECT_NE(second.out.find("Vault unlocked.\n"), std::string::npos) << second;
  EXPECT_NE(second.out.find("Vault locked.\n"), std::string::npos) << second;
  EXPECT_EQ(second.err, "Error: creating named pipe corvane-runtime: another broker owns " +
                            runtime_socket(sb).string() + "\n");
  EXPECT_FALSE(fs::exists(sb.data_dir() / "session.json"));

  // The expired first broker still takes lock on its control socket and exits 0.
  EXPECT_EQ(sb.run({"lock"}).status, 0);
  EXPECT_EQ(broker->wait().status, 0);
}

TEST(BrokerLoad, ManyClientsAreAllServedAndEveryValueIsAudited) {
  Sandbox sb;
  make_project(sb);
  auto broker = start_broker(sb);

  // 64 threads each open one connection and make 200 requests with unique ids. Thread t's request
  // i gets the suffix t*200+i in 12 hex digits; for example, t=1, i=5 gives 0000000000cd.
  constexpr int kClients = 64, kRequests = 200;
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client client(runtime_socket(sb));
      for (int i = 0; i < kRequests; ++i) {
        auto id = fmt::format("00000000-0000-4000-8000-{:012x}", t * kRequests + i);
        auto line = client.request(fmt::format(R"({{"request_id":"{}","op":"get_secret","name":"API_KEY"}})", id));
        // A reply counts as served only when it echoes this exact id and the value, so a reply
        // meant for another request counts as wrong.
        if (line == fmt::format(R"({{"ok":true,"request_id":"{}","value":"sk-test-123"}})", id)) ++served;
        else ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(served.load(), kClients * kRequests);

  EXPECT_EQ(sb.run({"lock"}).status, 0);
  EXPECT_EQ(broker->wait(120s).status, 0);
  // Every served value needs exactly one allowed row: 64*200 = 12800.
  EXPECT_EQ(count_rows(audit_rows(sb), "allowed"), static_cast<std::size_t>(served.load()));
}

TEST(BrokerLoad, IdleConnectionsDoNotStarveOtherClients) {
  Sandbox sb;
  make_project(sb);
  auto broker = start_broker(sb);
  std::vector<std::unique_ptr<Client>> idle;
  // 500 connections are opened and never send. The 501st must still be answered within the default
  // 20 s timeout.
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Client>(runtime_socket(sb)));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  Client active(runtime_socket(sb));
  EXPECT_EQ(active.request(R"({"op":"get_secret","name":"API_KEY"})"), R"({"ok":true,"value":"sk-test-123"})");
  broker->stop(SIGTERM);
}

}  // namespace
}  // namespace corvane::e2e
