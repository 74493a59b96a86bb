// Both servers in this process on private sockets: framing limits, blank lines,
// pipelined requests, version handling, the one-broker-per-name lock, and the
// control socket's refusal of callers that are not corvane.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/ipc/control_server.h"
#include "core/ipc/runtime_server.h"
#include "core/ipc/socket.h"
#include "support/temp_dir.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;

// A blocking Unix-socket test client. Each instance holds one connection to one server socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    std::copy(p.begin(), p.end(), addr.sun_path);
    // The server may still be starting: retry a bounded number of times.
    for (int i = 0; i < 200 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Client() { ::close(fd_); }
  // MSG_NOSIGNAL makes sending to a server that already closed return an error instead of raising
  // SIGPIPE in the test process.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // The half-close lets the server see end of stream, answer what it has, and close. read_all then
  // ends on recv returning 0.
  void finish_writing() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server sends until it closes the connection (or goes quiet).
  std::string read_all() {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // After 10 s of no data, "<silence>" is appended, so a hung server shows up as a mismatched
      // expectation instead of a blocked test.
      if (::poll(&p, 1, 10000) <= 0) return out + "<silence>";
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string read_line() {
    std::string out;
    char c;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::recv(fd_, &c, 1, 0) == 1 && c != '\n') out.push_back(c);
    return out;
  }

 private:
  int fd_ = -1;
};

// A broker without a session: every decoded runtime request is answered
// "vault_locked", which is all the framing rules need.
class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers share one SessionState and one io_context. Two threads run that context, so
    // handlers may run concurrently.
    state_ = SessionState::create(io_.get_executor());
    runtime_ = dir_ / "rt.sock";
    control_ = dir_ / "ctl.sock";
    // A default AuditLog, an empty ProjectConfig and the process-wide GrantTable are enough here,
    // since no request gets past the locked session.
    RuntimeServerInputs rt{state_, AuditLog(), std::make_shared<ProjectConfig>(), runtime_stop_,
                           io_.get_executor(), &GrantTable::global(), runtime_};
    ControlServerInputs ctl{state_, std::make_shared<LockSignal>(io_.get_executor()), control_stop_, control_};
    // use_future lets TearDown wait for each server coroutine and rethrows any exception it ended
    // with.
    runtime_done_ = asio::co_spawn(io_, run_runtime_server(rt), asio::use_future);
    control_done_ = asio::co_spawn(io_, run_control_server(ctl), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Firing the signals and waiting on the futures must come before io_.stop(). Stopping first
  // would leave the coroutines unable to finish, and the get() calls would block forever.
  void TearDown() override {
    runtime_stop_->fire();
    control_stop_->fire();
    runtime_done_.get();
    control_done_.get();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Declared first, the temporary directory is destroyed last, after the threads and servers that
  // use the socket paths inside it.
  testing::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<SessionState> state_;
  std::shared_ptr<ShutdownSignal> runtime_stop_ = std::make_shared<ShutdownSignal>();
  std::shared_ptr<ShutdownSignal> control_stop_ = std::make_shared<ShutdownSignal>();
  std::filesystem::path runtime_, control_;
  std::future<void> runtime_done_, control_done_;
  std::vector<std::thread> threads_;
};

// A list_secrets request padded to exactly `size` bytes.
std::string request_of_size(std::size_t size) {
  // The padding fills whatever the fixed head and the closing `"}` leave. The head is 28 bytes, so
  // size 4096 gives 4066 'x's. A size below 30 would underflow.
  std::string head = R"({"op":"list_secrets","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(Servers, RuntimeFramingTable) {
  // Every well-formed request gets this reply because SetUp creates no session.
  const std::string locked = R"({"ok":false,"error":"vault_locked"})" "\n";
  const std::string malformed = R"({"ok":false,"error":"invalid_request","reason":"malformed JSON"})" "\n";
  struct Case {
    const char* name;
    std::string sent;
    // The cases pin the framing. 4096 bytes is the largest line, not counting its terminator. A
    // longer line ends the connection without a reply, so even the valid request after it goes
    // unanswered. Invalid UTF-8 also closes the connection. An unsupported version is answered
    // with the normalised id, while an out-of-range version or a bad id gives a plain malformed
    // reply with no id.
    std::string received;  // everything until the server closes after our end of stream
  } cases[] = {
      {"4096 bytes then CRLF", request_of_size(4096) + "\r\n", locked},
      {"4097 bytes is dropped", request_of_size(4097) + "\n" + R"({"op":"list_secrets"})" "\n", ""},
      {"blank lines are skipped", " \t\n\n" R"({"op":"list_secrets"})" "\n", locked},
      {"two requests in one write", R"({"op":"list_secrets"})" "\n" R"({"op":"get_secret","name":"A"})" "\n",
       locked + locked},
      {"last line without a line feed", R"({"op":"list_secrets"})", locked},
      {"malformed, then served", "{nope}\n" R"({"op":"list_secrets"})" "\n", malformed + locked},
      {"version 2 is refused with the id",
       R"({"protocol_version":2,"request_id":"0F8B6C1E3A524D7E9C412B5E8F6A7D10","op":"list_secrets"})" "\n",
       R"({"ok":false,"request_id":"0f8b6c1e-3a52-4d7e-9c41-2b5e8f6a7d10","error":"protocol_version_unsupported","reason":"server supports version 1"})" "\n"},
      {"version out of range is malformed", R"({"protocol_version":70000,"op":"list_secrets"})" "\n", malformed},
      {"bad request id gives no id back", R"({"request_id":"nope","op":"list_secrets"})" "\n", malformed},
      {"invalid UTF-8 ends the connection", "\xff\n" R"({"op":"list_secrets"})" "\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh connection per case, since some cases end with the server closing it.
    Client client(runtime_);
    client.send(c.sent);
    client.finish_writing();
    EXPECT_EQ(client.read_all(), c.received) << c.name;
  }
}

TEST_F(Servers, ControlCallerIsRefusedUnlessItIsCorvane) {
  // This test program is not a management executable.
  Client client(control_);
  // Nothing is sent: the server judges the peer on connect, answers "unauthorized" and closes.
  EXPECT_EQ(client.read_all(), R"({"ok":false,"error":"unauthorized"})" "\n");
}

TEST_F(Servers, SecondListenerForTheSameNameIsRefused) {
  // Constructing the client waits until the runtime server accepts connections, so the listener
  // has surely claimed the name before the second open.
  Client wait_until_listening(runtime_);
  try {
    Listener::open(io_.get_executor(), runtime_);
    FAIL() << "a second listener took the name";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "another broker owns " + runtime_.string());
  }
  struct stat st {};
  ASSERT_EQ(::stat(runtime_.c_str(), &st), 0);
  // The existing listener's socket file keeps owner-only permissions after the refused attempt.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SocketDir, RefusesFoldersOthersCouldUse) {
  testing::TempDir dir;
  auto private_dir = dir / "private";
  // prepare_socket_dir creates the missing parent of the socket path with mode 0700.
  prepare_socket_dir(private_dir / "x.sock");
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto open_dir = dir / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  auto link = dir / "link";
  std::filesystem::create_directory_symlink(private_dir, link);
  auto file = dir / "file";
  testing::write_text(file, "");
  // A group- or world-readable directory, a symlink even to a private directory, and a regular
  // file must each be refused.
  for (const auto& bad : {open_dir, link, file}) EXPECT_THROW(check_socket_dir(bad), Error) << bad;
}

}  // namespace
}  // namespace corvane::ipc
