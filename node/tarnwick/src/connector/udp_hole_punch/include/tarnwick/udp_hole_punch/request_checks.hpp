#pragma once
// What a punch request from a peer may make this node send. Members are authenticated by the RPC layer, but a
// member may still name any destination and any counts; a request is therefore turned into a plan first, and a
// plan never aims at an address that is unspecified, loopback, multicast, broadcast, port 0 or one of this node's
// overlay addresses, and never exceeds the limits below. A refused request sends nothing.
//
// Per requesting peer a token bucket admits requests (8 at once, one more per second for UDP); per instance at
// most 16 cone serves run at once.
//
// Threads: the plans are pure; the limiter and the serve counter may be used from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "peer_rpc.pb.h"
#include "tarnwick/udp_hole_punch/socket_array.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::udp_hole_punch {

inline constexpr std::uint32_t kMaxConePacketsPerBatch = 10;
inline constexpr std::uint32_t kMaxConeBatches = 10;
inline constexpr std::uint32_t kMaxConeIntervalMs = 1000;
inline constexpr std::size_t kMaxConeServes = 16;

// A peer's address message as a socket address; one without an IP is 0.0.0.0 port 0.
UdpEndpoint to_endpoint(const ::common::SocketAddr& addr);
::common::SocketAddr endpoint_message(const UdpEndpoint& ep);
std::string endpoint_text(const UdpEndpoint& ep);

enum class DestinationVerdict { Allowed, Malformed, NotAllowed };
// Malformed: unspecified or multicast address. NotAllowed: loopback, broadcast, port 0, or `is_own` holds.
DestinationVerdict check_destination(const UdpEndpoint& dest,
                                     const std::function<bool(const boost::asio::ip::address&)>& is_own);

struct ConeServePlan {
  UdpEndpoint listener_mapped_addr;
  UdpEndpoint dest_addr;
  std::uint32_t transaction_id = 0;
  std::uint32_t packets_per_batch = 0;
  std::uint32_t batches = 0;
  std::uint32_t interval_ms = 0;
};

// The checks of a SendPunchPacketCone request in their order: listener named, listener known (`has_listener`),
// destination named, destination allowed, counts within the limits.
Outcome<ConeServePlan> plan_cone_serve(const ::peer_rpc::SendPunchPacketConeRequest& request,
                                       const std::function<bool(const UdpEndpoint&)>& has_listener,
                                       const std::function<bool(const boost::asio::ip::address&)>& is_own);

inline constexpr std::size_t kMaxPublicIps = 4;
inline constexpr std::uint32_t kMaxEasySymPorts = 256;

struct SymServePlan {
  UdpEndpoint listener_mapped_addr;
  std::vector<boost::asio::ip::address_v4> public_ips;
  std::uint32_t transaction_id = 0;
  // Easy: the ports to cover. Hard: empty (the shuffled list is the server's).
  std::vector<std::uint16_t> ports;
  std::uint32_t port_index = 0;
  std::uint32_t round = 0;
};

// SendPunchPacketEasySym: listener named and known, 1 to 4 allowed public addresses, a range of 2 to 256 ports
// next to the base port (low 16 bits of each).
Outcome<SymServePlan> plan_easy_sym_serve(const ::peer_rpc::SendPunchPacketEasySymRequest& request,
                                          const std::function<bool(const UdpEndpoint&)>& has_listener,
                                          const std::function<bool(const boost::asio::ip::address&)>& is_own);
// SendPunchPacketHardSym: listener named and known, 1 to 4 allowed public addresses.
Outcome<SymServePlan> plan_hard_sym_serve(const ::peer_rpc::SendPunchPacketHardSymRequest& request,
                                          const std::function<bool(const UdpEndpoint&)>& has_listener,
                                          const std::function<bool(const boost::asio::ip::address&)>& is_own);
// The hard-symmetric target budget: `drawn` (600..799), shrunk from round 3 on, never below 180.
std::size_t hard_sym_budget(std::uint32_t drawn, std::uint32_t round);

inline constexpr std::uint32_t kMaxBothEasySockets = 64;
inline constexpr std::uint32_t kMaxBothEasyWindowMs = 8000;

struct BothEasyServePlan {
  std::uint32_t socket_count = 0;
  UdpEndpoint destination;  // the initiator's public address and predicted port
  std::uint32_t transaction_id = 0;
  std::uint32_t window_ms = 0;
};
// SendPunchPacketBothEasySym: a public address and port allowed as a destination, at most 64 sockets, the window
// capped at 8000 ms.
Outcome<BothEasyServePlan> plan_both_easy_sym_serve(const ::peer_rpc::SendPunchPacketBothEasySymRequest& request,
                                                    const std::function<bool(const boost::asio::ip::address&)>& is_own);

// An address a peer names for this node to connect to: an error "{what} destination not allowed" unless allowed.
Outcome<void> check_peer_given_address(std::string_view what, const UdpEndpoint& addr,
                                       const std::function<bool(const boost::asio::ip::address&)>& is_own);

// A token bucket per requesting peer.
class PeerRequestLimiter {
 public:
  PeerRequestLimiter(velmora::async::Clock& clock, double burst, velmora::async::Duration refill_every)
      : clock_(clock), burst_(burst), refill_every_(refill_every) {}
  bool admit(std::uint32_t peer_id);

 private:
  struct Bucket {
    double tokens = 0;
    velmora::async::MonoTime at{};
  };
  velmora::async::Clock& clock_;
  double burst_;
  velmora::async::Duration refill_every_;
  std::mutex mutex_;
  std::map<std::uint32_t, Bucket> buckets_;
};

// Counts serves running at once; a slot is given back when its guard goes.
class ServeSlots {
 public:
  explicit ServeSlots(std::size_t limit) : state_(std::make_shared<State>(limit)) {}
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
    explicit operator bool() const { return hold_ != nullptr; }

   private:
    std::shared_ptr<void> hold_;
  };
  Slot try_take();

 private:
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    std::mutex mutex;
    std::size_t limit;
    std::size_t used = 0;
  };
  std::shared_ptr<State> state_;
};

// Refusals counted by reason, logged at most once a second per reason.
class RefusalLog {
 public:
  explicit RefusalLog(velmora::async::Clock& clock) : clock_(clock) {}
  void refused(std::string_view method, const std::string& reason, std::uint32_t peer_id);
  std::uint64_t count() const;

 private:
  velmora::async::Clock& clock_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::map<std::string, velmora::async::MonoTime> last_logged_;
};

}  // namespace tarnwick::udp_hole_punch
