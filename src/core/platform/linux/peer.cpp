/*
 * Reads a Unix socket peer's process and user ids, this process's effective uid, and, where the
 * kernel supports it, a process descriptor for the peer.
 */
#include "core/platform/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/error.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5+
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

int peer_process_handle(int socket_fd) {
  int fd = -1;
  socklen_t len = sizeof fd;
  // Every failure, including a kernel without this option, returns -1 rather than throwing, so
  // callers must handle a missing handle.
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) != 0) return -1;
  return fd;
}

}  // namespace corvane::platform
