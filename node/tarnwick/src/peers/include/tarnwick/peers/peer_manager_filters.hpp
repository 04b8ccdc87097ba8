#pragma once
// The stages of the peer manager's two packet pipelines.
//
// PeerPacketFilter (inbound): the receive task offers every packet for this node to the filters from the most
// recently added to the first; a filter consumes the packet (answers none) or hands it on (answers a packet).
// NicPacketFilter (outbound): every filter sees each IP packet from the local stack, from the last added to the
// first, and may rewrite it (for instance address it to a peer).

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/tunnel/packet_def.hpp"

namespace tarnwick::peers {

// What a filter's plain step made of a packet: with `rest` set, the part that has to wait (awaiting it gives what
// the filter hands on); otherwise `left`: the packet handed on, or none when consumed.
struct FilterStep {
  std::optional<tunnel::ZCPacket> left;
  std::optional<boost::asio::awaitable<std::optional<tunnel::ZCPacket>>> rest;
};

class PeerPacketFilter {
 public:
  virtual ~PeerPacketFilter() = default;
  virtual boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) = 0;
  // The same step by a plain call as far as nothing has to wait, so that the walk starts no coroutine for a
  // packet the filter takes or hands on at once. The default is the coroutine, all of it left to wait.
  virtual FilterStep try_process_now(tunnel::ZCPacket packet) {
    return FilterStep{std::nullopt, try_process_packet_from_peer(std::move(packet))};
  }
  // False when the filter would hand a packet with this header and payload (after decompression) on untouched:
  // the pipeline then passes it by without starting the filter's coroutine. A filter that cannot tell keeps the
  // default. Any thread.
  virtual bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t> payload) const {
    (void)header;
    (void)payload;
    return true;
  }
  // True when try_process_now, and the rest it leaves, may run on any thread at once with itself: a worker thread
  // then walks a packet through the filter itself. Others are walked on the receive task's thread.
  virtual bool runs_on_any_thread() const { return false; }
};
using PeerPacketFilterPtr = std::shared_ptr<PeerPacketFilter>;

class NicPacketFilter {
 public:
  virtual ~NicPacketFilter() = default;
  // True when the filter changed the packet (the pipeline does not look at it).
  virtual boost::asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) = 0;
  // Whether process_now does all of try_process_packet_from_nic by a plain call: a send then walks the filters
  // without a coroutine, when every installed filter can. The default says no.
  virtual bool processes_now() const { return false; }
  // The same step as try_process_packet_from_nic, by a plain call; only called when processes_now().
  virtual bool process_now(tunnel::ZCPacket& packet) {
    (void)packet;
    return false;
  }
  // The one IPv4 source address (its four bytes) of the packets this filter may change, when it leaves a packet
  // from any other source untouched whatever its own state: a send of such a packet then passes the filters by
  // without their lock, as long as every installed filter names the same address. Nothing (the default): the
  // filter may change any packet.
  virtual std::optional<std::array<std::uint8_t, 4>> sole_ipv4_source() const { return std::nullopt; }
  virtual std::string id() const = 0;
};
using NicPacketFilterPtr = std::shared_ptr<NicPacketFilter>;

}  // namespace tarnwick::peers
