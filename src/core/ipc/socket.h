#pragma once
// The broker's local stream sockets: private folder checks, the one-broker-per-name
// lock, peer admission, and the client side's connect.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/ipc/framing.h"
#include "core/platform/fs.h"
#include "core/platform/process.h"

namespace corvane::ipc {

using Acceptor = asio::local::stream_protocol::acceptor;

// Refuses a socket folder that is a symbolic link, not a directory, not owned by this
// user or open to anyone else (mode other than 0700). Throws Error.
void check_socket_dir(const std::filesystem::path& dir);
// Creates the socket's folder (0700) when missing, then checks it.
void prepare_socket_dir(const std::filesystem::path& socket_path);

// A bound, listening socket. Only one process at a time can hold one for a path:
// the lock on "<path>.lock" is held for the listener's whole life.
class Listener {
 public:
  // Throws Error "another broker owns <path>" when the name is taken.
  static std::unique_ptr<Listener> open(const asio::any_io_executor& executor,
                                        const std::filesystem::path& path);
  ~Listener();

  Acceptor& acceptor() { return acceptor_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Listener(const asio::any_io_executor& executor, std::filesystem::path path,
           platform::FileLock lock);

  std::filesystem::path path_;
  platform::FileLock lock_;
  Acceptor acceptor_;
};

// A connected client that passed the same-user check.
struct Peer {
  std::uint32_t pid = 0;
  std::optional<platform::ProcessHandle> handle;  // where the kernel pins the peer
};

// Reads the connection's credentials. A peer running as another user is closed at
// once with a warning naming `label`, its pid and uid; nullopt then. Throws Error
// when the credentials cannot be read.
std::optional<Peer> admit_peer(Socket& socket, std::string_view label);

// Connects to a broker socket after checking its folder. Throws Error.
asio::awaitable<Socket> connect_to(const std::filesystem::path& path);

}  // namespace corvane::ipc
