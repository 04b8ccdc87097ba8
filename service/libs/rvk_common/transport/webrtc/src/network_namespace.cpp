#include "service/webrtc/network_namespace.hpp"

#include <sys/stat.h>

namespace service::webrtc {

std::optional<NetworkNamespaceId> current_network_namespace() {
  // thread-self, not self: a thread may have entered another namespace than the rest of its process.
  struct stat namespace_file {};
  if (::stat("/proc/thread-self/ns/net", &namespace_file) != 0) return std::nullopt;
  return NetworkNamespaceId{namespace_file.st_dev, namespace_file.st_ino};
}

}  // namespace service::webrtc
