#pragma once
// The UDP hole puncher of one instance. As a client it lists, every 5 s and at once when the candidate watch sees a
// new one, the routed peers without a direct connection that the P2P settings and the NAT classes of both ends let
// it punch, keeps one punch task per (peer, peer class, own class) and hands every punched tunnel to the peer
// manager as a client connection; a task retries on its back-off schedule and never ends with an error. As a
// server it answers UdpHolePunchRpc: listener selection and cone punching, each request first admitted by its
// sender's token bucket (8, one more per second) and checked into a bounded plan; the symmetric methods only try
// the node's symmetric punching lock.
//
// Ownership: the instance owns the connector; the connector owns the task manager (and with it every punch task)
// and the candidate watch, and shares the server object with the RPC registry. Threads: the instance's
// single-threaded executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "peer_rpc.svc.hpp"
#include "tarnwick/peers/peer_task.hpp"
#include "tarnwick/rpc/service_registry.hpp"
#include "tarnwick/udp_hole_punch/cone.hpp"
#include "tarnwick/udp_hole_punch/both_easy_sym.hpp"
#include "tarnwick/udp_hole_punch/candidate_watch.hpp"
#include "tarnwick/udp_hole_punch/nat_class.hpp"
#include "tarnwick/udp_hole_punch/sym_to_cone.hpp"

namespace tarnwick::udp_hole_punch {

inline constexpr double kUdpRequestBurst = 8;
inline constexpr auto kUdpRequestRefill = std::chrono::seconds(1);

struct UdpHolePunchConnectorData {
  std::shared_ptr<PunchPeerLink> link;
  std::shared_ptr<PunchBlacklist> blacklist;
  std::shared_ptr<PunchConeHoleClient> cone_client;
  std::shared_ptr<PunchSymToConeHoleClient> sym_to_cone_client;
  std::shared_ptr<PunchBothEasySymHoleClient> both_easy_sym_client;
  ListedKeys<PunchTaskInfo> listed;
};

// The own class from this node's STUN information (Unknown for a value out of range).
UdpNatType own_udp_nat_type(const global_ctx::GlobalCtx& ctx);

// The routed peers that want a task for the own class `own`, in route order; `quiet` selects without log lines or
// NAT refresh requests (the candidate watch).
boost::asio::awaitable<std::vector<PunchTaskInfo>> select_punch_candidates(UdpHolePunchConnectorData& data,
                                                                           UdpNatType own, bool quiet);
// The keys the collection lists now, in route order.
boost::asio::awaitable<std::vector<PunchTaskInfo>> collect_peers_need_task(UdpHolePunchConnectorData& data);
// The candidate watch's look: true when the quiet selection names a key with both classes known that the last
// collection did not list.
boost::asio::awaitable<bool> look_for_new_punch_candidates(UdpHolePunchConnectorData& data);

// The result of one attempt: true when the task is done. Steps the back-off (and the round) back after an error or
// a refused tunnel.
boost::asio::awaitable<bool> handle_punch_result(PunchOutcome ret, BackOff* backoff, std::uint32_t* round,
                                                 UdpHolePunchConnectorData& data, std::uint32_t dst_peer_id);

// The three tasks make their first attempt at once and then wait their back-off delay before each further one.
boost::asio::awaitable<peers::PeerTaskResult> cone_to_cone(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                           PunchTaskInfo task_info);
// Each pass: a cone attempt, then (holding sym_punch_lock) a both-easy-symmetric attempt; a busy responder makes
// the next pause repeat this one.
boost::asio::awaitable<peers::PeerTaskResult> both_easy_sym(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                            PunchTaskInfo task_info);
// Each pass: a cone attempt, then (holding sym_punch_lock) a symmetric-to-cone attempt.
boost::asio::awaitable<peers::PeerTaskResult> sym_to_cone(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                          PunchTaskInfo task_info);

class UdpPunchTaskLauncher final : public peers::PeerTaskLauncher<PunchTaskInfo, UdpHolePunchConnectorData> {
 public:
  boost::asio::awaitable<std::vector<PunchTaskInfo>> collect_task_keys(
      std::shared_ptr<UdpHolePunchConnectorData> data) override;
  boost::asio::awaitable<peers::PeerTaskHandle> start_task(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                           PunchTaskInfo key) override;
  // Drops the symmetric-to-cone socket array.
  boost::asio::awaitable<void> on_all_tasks_done(std::shared_ptr<UdpHolePunchConnectorData> data) override;
};

class UdpHolePunchServer final : public ::peer_rpc::UdpHolePunchRpc {
 public:
  // `my_peer_id` names the node's symmetric punching lock.
  UdpHolePunchServer(std::shared_ptr<PunchHoleServerCommon> common, velmora::async::Clock& clock,
                     std::uint32_t my_peer_id);

  proto::RpcTask<::peer_rpc::SelectPunchListenerResponse> select_punch_listener(
      proto::BaseController controller, ::peer_rpc::SelectPunchListenerRequest request) override;
  proto::RpcTask<::common::Void> send_punch_packet_cone(proto::BaseController controller,
                                                        ::peer_rpc::SendPunchPacketConeRequest request) override;
  proto::RpcTask<::peer_rpc::SendPunchPacketHardSymResponse> send_punch_packet_hard_sym(
      proto::BaseController controller, ::peer_rpc::SendPunchPacketHardSymRequest request) override;
  proto::RpcTask<::common::Void> send_punch_packet_easy_sym(proto::BaseController controller,
                                                            ::peer_rpc::SendPunchPacketEasySymRequest request) override;
  proto::RpcTask<::peer_rpc::SendPunchPacketBothEasySymResponse> send_punch_packet_both_easy_sym(
      proto::BaseController controller, ::peer_rpc::SendPunchPacketBothEasySymRequest request) override;

  const std::shared_ptr<PunchHoleServerCommon>& common() const { return common_; }
  std::uint64_t refusals() const { return refusals_.count(); }

 private:
  // An error to answer when the sender's bucket is empty.
  std::optional<proto::RpcError> admit(const proto::BaseController& controller, std::string_view method);
  proto::RpcError refuse(const proto::BaseController& controller, std::string_view method, const Error& error);

  std::shared_ptr<PunchHoleServerCommon> common_;
  PunchConeHoleServer cone_;
  PunchSymToConeHoleServer sym_to_cone_;
  PunchBothEasySymHoleServer both_easy_sym_;
  std::shared_ptr<velmora::async::Mutex> sym_lock_;
  PeerRequestLimiter limiter_;
  ServeSlots cone_slots_{kMaxConeServes};
  RefusalLog refusals_;
};

class UdpHolePunchConnector {
 public:
  UdpHolePunchConnector(std::shared_ptr<PunchPeerLink> link, boost::asio::any_io_executor executor);
  // Registers the server under `network_name` and starts the task manager on `executor`.
  void run(rpc::ServiceRegistry& registry, const std::string& network_name, const boost::asio::any_io_executor& executor);

  const std::shared_ptr<UdpHolePunchServer>& server() const { return server_; }
  const std::shared_ptr<UdpHolePunchConnectorData>& data() const { return data_; }

 private:
  CandidateWatchHooks watch_hooks();

  std::shared_ptr<UdpHolePunchConnectorData> data_;
  std::shared_ptr<UdpHolePunchServer> server_;
  peers::PeerTaskManager<PunchTaskInfo, UdpHolePunchConnectorData> tasks_;
  velmora::async::TaskHandle<void> watch_;
};

}  // namespace tarnwick::udp_hole_punch
