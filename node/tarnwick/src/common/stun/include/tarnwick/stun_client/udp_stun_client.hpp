#pragma once
// The node's STUN client over UDP. A StunSocketHub owns the receive side of one UDP socket while it exists: its one
// listener task reads every datagram and fans it out on a broadcast channel to every StunClient made from the hub;
// each client picks out the answers to its own requests by transaction number.
//
// Threads: a hub and its clients belong to the executor of their socket. A client can outlive its hub; its next
// wait then ends at once with the channel error. Several bind_request calls on one client take turns, each from its
// first send to its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/stun/stun_message.hpp"
#include "tarnwick/stun_client/bind_response.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::stun_client {

using UdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;

inline constexpr std::size_t kStunPacketMax = 1620;
inline constexpr std::size_t kStunFanOutSlots = 1024;
inline constexpr std::chrono::seconds kUdpStunResponseTimeout{3};
inline constexpr std::uint32_t kUdpStunRequestRepeat = 2;

// One received datagram as the channel carries it (at most kStunPacketMax bytes). No data: not a datagram but a
// hub's note that a client's deadline passed (every client then checks its own).
struct StunPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  SocketAddr addr;
};

// Datagrams a client saw and passed over. None of them ends a request: a stray datagram on a shared socket
// must not fail a query. Readable from any thread.
struct StunClientIgnored {
  std::atomic<std::uint64_t> undecodable{0};    // 20 bytes or more but no STUN message
  std::atomic<std::uint64_t> wrong_source{0};   // a matching answer from where the request did not allow
  std::atomic<std::uint64_t> lagged{0};         // datagrams lost because this client fell behind
};

class StunClient;

class StunSocketHub {
 public:
  // Starts the listener on the socket's executor. `clock` must outlive the hub and its clients.
  StunSocketHub(UdpSocketPtr socket, velmora::async::Clock& clock);
  StunSocketHub(const StunSocketHub&) = delete;
  StunSocketHub& operator=(const StunSocketHub&) = delete;
  ~StunSocketHub();

  // A client of `stun_server` that sees the datagrams arriving from now on: make it before sending through it.
  StunClient new_client(SocketAddr stun_server);

 private:
  UdpSocketPtr socket_;
  velmora::async::Clock& clock_;
  std::shared_ptr<velmora::async::BroadcastSender<StunPacket>> sender_;
  velmora::async::ReapedTaskSet tasks_;
};

class StunClient {
 public:
  // Sends kUdpStunRequestRepeat requests (each with its own number) back to back and waits up to
  // kUdpStunResponseTimeout for a Binding success answer carrying one of them. Which source an answer may come
  // from: the server's address for a plain request, the server's IP for a change-port request, anywhere for a
  // change-IP request; others are ignored and counted.
  boost::asio::awaitable<velmora::Result<BindRequestResponse, common::CommonError>> bind_request(bool change_ip,
                                                                                                bool change_port);
  const SocketAddr& stun_server() const { return stun_server_; }
  const StunClientIgnored& ignored() const { return *ignored_; }

 private:
  friend class StunSocketHub;
  // The deadline of a client's current wait, watched by one long-lived task of the hub per client: it sleeps to
  // the deadline and, if the wait is still on then, puts a deadline note on the channel. A wait thus costs no timer
  // of its own, and the watcher wakes at most once per time-out period while requests follow each other.
  struct Deadline {
    std::mutex mutex;
    bool waiting = false;  // a wait is on, ending at `at`
    velmora::async::MonoTime at{};
    bool parked = false;       // the watcher waits on `wake` for the next wait
    bool client_gone = false;  // the watcher ends
    velmora::async::Notifier wake;
  };
  struct Receiver {
    velmora::async::Mutex mutex;
    velmora::async::BroadcastReceiver<StunPacket> receiver;
    std::shared_ptr<Deadline> deadline = std::make_shared<Deadline>();
    explicit Receiver(velmora::async::BroadcastReceiver<StunPacket> r) : receiver(std::move(r)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
  };
  StunClient(SocketAddr server, UdpSocketPtr socket, velmora::async::Clock& clock,
             velmora::async::BroadcastReceiver<StunPacket> receiver);
  static boost::asio::awaitable<void> watch_deadline(
      std::shared_ptr<Deadline> deadline, std::weak_ptr<velmora::async::BroadcastSender<StunPacket>> sender,
      velmora::async::Clock& clock);
  void start_wait(velmora::async::MonoTime deadline);
  void end_wait();

  struct Accepted {
    stun::StunMessage message;
    SocketAddr from;
  };
  boost::asio::awaitable<velmora::Result<Accepted, common::CommonError>> wait_stun_response(
      const std::vector<std::uint32_t>& tids, bool change_ip, bool change_port);

  SocketAddr stun_server_;
  std::chrono::nanoseconds resp_timeout_ = kUdpStunResponseTimeout;
  std::uint32_t req_repeat_ = kUdpStunRequestRepeat;
  UdpSocketPtr socket_;
  velmora::async::Clock* clock_;
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<StunClientIgnored> ignored_;
};

// Whether an answer from `from` may answer a request to `server` with these flags (see bind_request).
bool answer_source_allowed(const SocketAddr& server, const SocketAddr& from, bool change_ip, bool change_port);

// The 12-byte id of one request: the node's marker, four zero bytes, `number` little-endian.
stun::TransactionId udp_transaction_id(std::uint32_t number);

// The first XOR-MAPPED-ADDRESS (0x0020) or MAPPED-ADDRESS of `message`, in attribute order.
std::optional<SocketAddr> first_mapped_address(const stun::StunMessage& message);
// The first CHANGED-ADDRESS or OTHER-ADDRESS of `message`, in attribute order.
std::optional<SocketAddr> first_changed_address(const stun::StunMessage& message);

}  // namespace tarnwick::stun_client
