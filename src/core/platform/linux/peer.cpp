#include "core/platform/peer.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/error.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace corvane::platform {

PeerCredentials peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    throw Error::os("reading peer credentials", errno);
  return {static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

PeerProcess PeerProcess::of_socket(int socket_fd) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) != 0 || fd < 0) return {};
  return PeerProcess(fd);
}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PeerProcess::~PeerProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerProcess::alive() const {
  if (fd_ < 0) return true;
  // Signal 0 only checks that the pinned process still exists.
  return ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0 || errno == EPERM;
}

}  // namespace corvane::platform
