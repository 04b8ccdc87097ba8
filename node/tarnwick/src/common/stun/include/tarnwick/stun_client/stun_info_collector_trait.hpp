#pragma once
// What every other part of the node uses of an instance's STUN information collector: the learnt NAT types and
// public addresses, an early UDP re-detection, and the public address of one local UDP port, UDP socket or TCP
// port. Held by the global context as a shared object.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::stun_client {

class StunInfoCollectorTrait {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using UdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;
  using Mapping = velmora::Result<Endpoint, common::CommonError>;

  virtual ~StunInfoCollectorTrait() = default;
  // What the collector learnt: NAT types, public addresses, mapped ports. Never waits; any thread.
  virtual ::common::StunInfo get_stun_info() const = 0;
  // Asks for a new UDP detection now: false when an accepted request lies less than 30 s back. Any thread.
  virtual bool request_udp_nat_refresh() { return false; }
  // The public address of a new P2P UDP socket on `local_port` (released afterwards).
  virtual boost::asio::awaitable<Mapping> get_udp_port_mapping(std::uint16_t local_port);
  // The public address of `socket`, whose receive side the query borrows while it runs.
  virtual boost::asio::awaitable<Mapping> get_udp_port_mapping_with_socket(UdpSocketPtr socket);
  // The public address a TCP connection from `local_port` is seen under.
  virtual boost::asio::awaitable<Mapping> get_tcp_port_mapping(std::uint16_t local_port);

  virtual void set_stun_servers(std::vector<std::string> servers) = 0;
  virtual void set_stun_servers_v6(std::vector<std::string> servers) = 0;
  virtual std::vector<std::string> stun_servers() const = 0;
  virtual std::vector<std::string> stun_servers_v6() const = 0;
};

}  // namespace tarnwick::stun_client
