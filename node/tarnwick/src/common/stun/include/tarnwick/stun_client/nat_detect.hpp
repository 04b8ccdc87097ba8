#pragma once
// NAT type detection: the record of one run, the rule that turns it into a NatType, the choice of servers, the UDP
// run (every server asked three ways at once from one socket), the TCP run (servers one at a time from one local
// port), the extra bind test from a second port, and the UDP mapped-address queries.
//
// Runs keep nothing: sockets and hubs live only for the run. All waits on `clock`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/stun_client/bind_response.hpp"
#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::stun_client {

enum class StunTransport : std::uint8_t { Udp = 0, Tcp = 1 };

struct StunNatTypeDetectResult {
  StunTransport transport = StunTransport::Udp;
  SocketAddr source_addr;
  std::vector<BindRequestResponse> stun_resps;  // in the order the answers came
  std::optional<BindRequestResponse> extra_bind_test;
  bool operator==(const StunNatTypeDetectResult&) const = default;
};

std::string debug_string(const StunNatTypeDetectResult& result);

::common::NatType classify_nat_type(const StunNatTypeDetectResult& result);
// The distinct stun_server_addr values of the responses, in order of first appearance.
std::vector<SocketAddr> available_stun_servers(const StunNatTypeDetectResult& result);
// The first two entries and, of a longer list, one more drawn among the rest; `draw(n)` gives [0, n).
std::vector<std::string> pick_detection_servers(const std::vector<std::string>& servers);
std::vector<std::string> pick_detection_servers(const std::vector<std::string>& servers,
                                                const std::function<std::size_t(std::size_t)>& draw);

// The UDP run on `socket` (bound by the caller). IOError only when the socket's address cannot be read.
boost::asio::awaitable<velmora::Result<StunNatTypeDetectResult, common::CommonError>> detect_nat_type_with_socket(
    std::vector<std::string> hosts, UdpSocketPtr socket, velmora::async::Clock& clock);
// The TCP run from `source_port` (0: the first answer's port). NotFound when no server answered.
boost::asio::awaitable<velmora::Result<StunNatTypeDetectResult, common::CommonError>> detect_nat_type(
    boost::asio::any_io_executor executor, std::vector<std::string> hosts, std::uint16_t source_port,
    velmora::async::Clock& clock);
// For a UDP result that classifies Symmetric: a plain request from a fresh port to each server in turn, the first
// answer stored in extra_bind_test. Never fails.
boost::asio::awaitable<void> run_extra_bind_test(boost::asio::any_io_executor executor, StunNatTypeDetectResult& result,
                                                 velmora::async::Clock& clock);

// The public address of `socket` (its receive side borrowed while this runs): the servers of `result`, or up to two
// resolved from `servers`, asked one at a time with a plain request.
boost::asio::awaitable<velmora::Result<SocketAddr, common::CommonError>> get_udp_port_mapping_with_socket(
    UdpSocketPtr socket, std::optional<StunNatTypeDetectResult> result, std::vector<std::string> servers,
    velmora::async::Clock& clock);
// The same for a new P2P socket on `local_port`, released afterwards.
boost::asio::awaitable<velmora::Result<SocketAddr, common::CommonError>> get_udp_port_mapping(
    boost::asio::any_io_executor executor, std::uint16_t local_port, std::optional<StunNatTypeDetectResult> result,
    std::vector<std::string> servers, velmora::async::Clock& clock);

}  // namespace tarnwick::stun_client
