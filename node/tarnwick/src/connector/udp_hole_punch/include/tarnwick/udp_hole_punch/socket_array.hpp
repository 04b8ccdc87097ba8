#pragma once
// The local UDP sockets of a punch attempt. Each socket of a UdpSocketArray reads with a task of its own until a
// punch datagram (24 bytes: the UDP tunnel header with message type 5 and length 16, then 16 random bytes) of a
// registered transaction id arrives; the socket then leaves the array for that id's list, keeping the sender's
// address, and the attempt fetches it to build a UDP tunnel over it. Datagrams of other ids, sizes or types are
// dropped; a transient receive error drops one datagram only.
//
// Ownership: the attempt holds the array by a shared handle; dropping it stops every receive task (their sockets
// close unless a fetched socket or a tunnel holds them). Threads: one single-threaded executor (the instance's);
// the map operations may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::udp_hole_punch {

using Error = common::Error;
template <class T>
using Outcome = velmora::Result<T, Error>;
using tunnel::UdpEndpoint;
using tunnel::UdpSocket;
using tunnel::UdpSocketPtr;

inline constexpr std::size_t kPunchDatagramSize = 24;
inline constexpr std::uint16_t kPunchPayloadSize = 16;

// The transaction id of a received punch datagram (the bytes as received, cut to 24 by the receive buffer), or
// none for anything else.
std::optional<std::uint32_t> punch_datagram_tid(std::span<const std::uint8_t> received);

// The 24 bytes of one punch datagram for `tid` with a fresh random payload.
std::vector<std::uint8_t> punch_datagram(std::uint32_t tid);

struct PunchedUdpSocket {
  UdpSocketPtr socket;
  std::uint32_t tid = 0;
  UdpEndpoint remote_addr;
  std::string debug_string() const;
};

class UdpSocketArray {
 public:
  UdpSocketArray(std::size_t max_socket_count, boost::asio::any_io_executor executor);
  UdpSocketArray(const UdpSocketArray&) = delete;
  UdpSocketArray& operator=(const UdpSocketArray&) = delete;
  ~UdpSocketArray();

  // Binds sockets (wildcard address, system port, pinned to the P2P interface) until the array holds
  // max_socket_count of them.
  boost::asio::awaitable<Outcome<void>> start(velmora::async::Clock& clock);
  // Stores `socket` under its local address and starts its receive task.
  Outcome<void> add_new_socket(UdpSocketPtr socket);
  void register_tid(std::uint32_t tid);
  void unregister_tid(std::uint32_t tid);
  // Every socket sends `data` to `addr` three times; a transient error loses one datagram, any other ends the call.
  boost::asio::awaitable<Outcome<void>> send_with_all(std::vector<std::uint8_t> data, UdpEndpoint addr);
  // The socket punched last for `tid`, taken out of its list.
  std::optional<PunchedUdpSocket> try_fetch_punched_socket(std::uint32_t tid);

  std::size_t socket_count() const;
  std::size_t max_socket_count() const { return max_socket_count_; }
  std::string debug_string() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::map<UdpEndpoint, UdpSocketPtr> sockets;
    std::map<std::uint32_t, std::vector<PunchedUdpSocket>> tid_to_socket;
  };
  static boost::asio::awaitable<void> receive_loop(std::shared_ptr<Shared> shared, UdpSocketPtr socket,
                                                   UdpEndpoint local);

  std::size_t max_socket_count_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  velmora::async::ReapedTaskSet tasks_;
};

// Punch datagrams from `udp` to ports of `public_ips`, starting at `port_start_idx` (modulo the list length), until
// `max_packets` (address, port) pairs are covered, the last port to all addresses; three fresh datagrams per pair
// and a 1 ms pause after each port. Port 0 is skipped; a transient send error loses one datagram. Returns the index
// to continue at. `ports` and `public_ips` must not be empty.
boost::asio::awaitable<Outcome<std::size_t>> send_symmetric_hole_punch_packet(
    const std::vector<std::uint16_t>& ports, UdpSocket& udp, std::uint32_t transaction_id,
    const std::vector<boost::asio::ip::address_v4>& public_ips, std::size_t port_start_idx, std::size_t max_packets,
    velmora::async::Clock& clock);

// A UDP tunnel over a punched socket toward `remote_addr`, after checking that the route to it does not leave
// through this node's own overlay address.
boost::asio::awaitable<Outcome<tunnel::TunnelPtr>> connect_with_punched_socket(
    std::shared_ptr<global_ctx::GlobalCtx> ctx, UdpSocketPtr socket, UdpEndpoint remote_addr);

}  // namespace tarnwick::udp_hole_punch
