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

// A new handle to the peer process itself (not just its id), for ProcessHandle::adopt;
// -1 when the kernel offers none. The caller owns it.
int peer_process_handle(int socket_fd);

}  // namespace corvane::platform
