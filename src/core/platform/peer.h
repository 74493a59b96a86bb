#pragma once
// The process at the other end of a connected local socket, as the kernel reports it.

#include <cstdint>

namespace corvane::platform {

struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

// Throws Error when the kernel cannot tell.
PeerCredentials peer_credentials(int socket_fd);
std::uint32_t effective_uid();

// A handle that pins the peer process itself (not just its pid), where the kernel
// offers one. While held, the pid cannot silently come to mean another process.
class PeerProcess {
 public:
  // Empty when the kernel offers no such handle.
  static PeerProcess of_socket(int socket_fd);
  PeerProcess() = default;
  PeerProcess(PeerProcess&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  ~PeerProcess();

  bool pinned() const { return fd_ >= 0; }
  // False once the pinned process has exited; true when nothing is pinned.
  bool alive() const;

 private:
  explicit PeerProcess(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane::platform
