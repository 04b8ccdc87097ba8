#pragma once
// Which network namespace a thread is in. Sockets belong to the namespace of the thread that made them, and
// threads start in their creator's: the stack's threads, built at the process's first WebRTC use, make every
// socket of every later peer connection in that first user's namespace.

#include <sys/types.h>

#include <optional>

namespace service::webrtc {

struct NetworkNamespaceId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NetworkNamespaceId&) const = default;
};

// The calling thread's network namespace; nullopt when the system does not tell (no /proc).
std::optional<NetworkNamespaceId> current_network_namespace();

}  // namespace service::webrtc
