#pragma once
// The stages of the peer manager's two packet pipelines.
//
// PeerPacketFilter (inbound): the receive task offers every packet for this node to the filters from the most
// recently added to the first; a filter consumes the packet (answers none) or hands it on (answers a packet).
// NicPacketFilter (outbound): every filter sees each IP packet from the local stack, from the last added to the
// first, and may rewrite it (for instance address it to a peer).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/tunnel/packet_def.hpp"

namespace tarnwick::peers {

class PeerPacketFilter {
 public:
  virtual ~PeerPacketFilter() = default;
  virtual boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) = 0;
  // False when the filter would hand a packet with this header on untouched: the pipeline then passes it by
  // without starting the filter's coroutine. A filter that cannot tell from the header keeps the default.
  virtual bool may_take(const tunnel::PeerManagerHeader& header) const {
    (void)header;
    return true;
  }
};
using PeerPacketFilterPtr = std::shared_ptr<PeerPacketFilter>;

class NicPacketFilter {
 public:
  virtual ~NicPacketFilter() = default;
  // True when the filter changed the packet (the pipeline does not look at it).
  virtual boost::asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) = 0;
  virtual std::string id() const = 0;
};
using NicPacketFilterPtr = std::shared_ptr<NicPacketFilter>;

}  // namespace tarnwick::peers
