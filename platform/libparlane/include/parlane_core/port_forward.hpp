#pragma once
// A port forward of a port-forward session: connections to 127.0.0.1:<local port> are carried to the forward's
// target. The stand-in's remote side is this computer, so the target must be one of its loopback addresses
// ("localhost", 127.0.0.0/8 or ::1, written as literals); a core would reach hosts of the remote network, which the
// stand-in has none of. One thread per forward moves the bytes of all its connections; the thread ends, and every
// socket of the forward is closed, when the forward is destroyed.

#include <cstdint>
#include <memory>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

class PortForward {
 public:
  // Listens on 127.0.0.1:local_port; fails for a port outside 1-65535, a target that is not a loopback address, or
  // a local port that cannot be bound. Does not block beyond the bind (the target is a literal, never resolved).
  static velmora::Result<std::unique_ptr<PortForward>, std::string> open(int32_t local_port,
                                                                          const std::string& remote_host,
                                                                          int32_t remote_port);
  ~PortForward();
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;

  struct Io;

 private:
  explicit PortForward(std::shared_ptr<Io> io);
  std::shared_ptr<Io> io_;
};

}  // namespace velmora::platform::parlane
