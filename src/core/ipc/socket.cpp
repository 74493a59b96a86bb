/*
 * Sets up and checks the local stream sockets that the servers listen on and that clients connect
 * to. Listener::open prepares a private folder, takes the file lock on "<path>.lock", removes a
 * stale socket, then binds and listens; the lock stays in the Listener until it is destroyed.
 * admit_peer checks the user behind each accepted connection, and connect_to checks the folder
 * before connecting.
 */
#include "core/ipc/socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/base/error.h"
#include "core/platform/peer.h"

namespace corvane::ipc {

namespace fs = std::filesystem;

void check_socket_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a link, even one pointing at a proper folder, is refused.
  if (::lstat(dir.c_str(), &st) != 0) throw Error::os(fmt::format("checking socket folder {}", dir.string()), errno);
  if (S_ISLNK(st.st_mode)) throw error("socket folder {} is a symbolic link; refusing it", dir.string());
  if (!S_ISDIR(st.st_mode)) throw error("socket folder {} is not a directory", dir.string());
  if (st.st_uid != ::geteuid()) throw error("socket folder {} is not owned by this user", dir.string());
  // The mask keeps the setuid, setgid and sticky bits, so both 0750 and 01700 are refused; only
  // exactly 0700 passes.
  if ((st.st_mode & 07777) != 0700)
    throw error("socket folder {} has mode {:04o}; it must be 0700", dir.string(), st.st_mode & 07777);
}

void prepare_socket_dir(const fs::path& socket_path) {
  fs::path dir = socket_path.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  // Only a missing folder is created. Any other lstat failure falls through to check_socket_dir,
  // which reports it.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    with_context(fmt::format("creating socket folder {}", dir.string()),
                 [&] { platform::create_private_dirs(dir); });
  }
  check_socket_dir(dir);
}

Listener::Listener(const asio::any_io_executor& executor, fs::path path, platform::FileLock lock)
    : path_(std::move(path)), lock_(std::move(lock)), acceptor_(executor) {}

std::unique_ptr<Listener> Listener::open(const asio::any_io_executor& executor, const fs::path& path) {
  prepare_socket_dir(path);
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock = platform::FileLock::open(lock_path);
  // try_lock does not wait, so a second broker for the same path fails at once.
  if (!lock.try_lock()) throw error("another broker owns {}", path.string());

  // Holding the lock, any socket file left here belongs to a broker that is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket is removed; a regular file or a link at the path stops startup instead.
    if (!S_ISSOCK(st.st_mode)) throw error("{} exists and is not a socket; refusing to replace it", path.string());
    if (::unlink(path.c_str()) != 0) throw Error::os(fmt::format("removing stale socket {}", path.string()), errno);
  }

  std::unique_ptr<Listener> listener(new Listener(executor, path, std::move(lock)));
  auto& acceptor = listener->acceptor_;
  asio::local::stream_protocol::endpoint endpoint(path.string());
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The folder is private, so the moment before chmod exposes nothing.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, asio::system_category());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error::from_os(ec.value()).with_context(fmt::format("binding {}", path.string()));
  return listener;
}

// The socket file is unlinked in the body, before the members are destroyed, so the lock is still
// held while the path is removed and no other broker can have bound it yet.
Listener::~Listener() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  ::unlink(path_.c_str());
}

std::optional<Peer> admit_peer(Socket& socket, std::string_view label) {
  auto cred = platform::peer_credentials(socket.native_handle());
  // Only the effective uid is compared; the pid is kept for logging and for the process identity.
  if (cred.uid != platform::effective_uid()) {
    spdlog::warn("{}: rejected connection from pid {} uid {} (not this user)", label, cred.pid, cred.uid);
    asio::error_code ignored;
    socket.close(ignored);
    return std::nullopt;
  }
  Peer peer{cred.pid, std::nullopt};
  // A negative value means no process handle is available, and the peer is then tracked by pid
  // alone.
  if (int fd = platform::peer_process_handle(socket.native_handle()); fd >= 0)
    peer.handle.emplace(platform::ProcessHandle::adopt(fd, cred.pid));
  return peer;
}

asio::awaitable<Socket> connect_to(const fs::path& path) {
  fs::path dir = path.parent_path();
  // The client side only checks the folder and never creates it.
  check_socket_dir(dir.empty() ? fs::path(".") : dir);
  Socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) throw Error::from_os(ec.value());
  co_return socket;
}

}  // namespace corvane::ipc
