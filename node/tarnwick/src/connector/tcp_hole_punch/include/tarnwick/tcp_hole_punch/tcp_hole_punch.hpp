#pragma once
// The TCP hole puncher of one instance: simultaneous open through NATs that keep one public port per local TCP
// port. Every 5 s, and at once when the candidate watch sees a new one, the peer task loop lists the routed peers
// without a direct connection (when this node's TCP NAT type is punchable); each task picks a free local port,
// learns its public address by a TCP STUN binding from it, exchanges it with the peer (TcpHolePunchRpc), connects
// once from that port to the peer's public address and then listens on it for up to 10 s (ending at the first
// tunnel accepted and added). The responder connects up to five times from its own chosen port. Requests are
// admitted by a bucket per peer (4, one more per 2 s), the named address is checked, and at most 8 connect loops
// run at once, one per requesting peer.
//
// Threads: the instance's single-threaded executor.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "peer_rpc.svc.hpp"
#include "tarnwick/peers/peer_task.hpp"
#include "tarnwick/rpc/service_registry.hpp"
#include "tarnwick/udp_hole_punch/candidate_watch.hpp"
#include "tarnwick/udp_hole_punch/cone.hpp"
#include "tarnwick/udp_hole_punch/nat_class.hpp"
#include "tarnwick/udp_hole_punch/punch_peer_link.hpp"
#include "tarnwick/udp_hole_punch/request_checks.hpp"

namespace tarnwick::tcp_hole_punch {

using udp_hole_punch::Error;
using udp_hole_punch::Outcome;
using udp_hole_punch::PunchBlacklist;
using udp_hole_punch::PunchPeerLink;

inline constexpr std::size_t kMaxConnectLoops = 8;
inline constexpr double kTcpRequestBurst = 4;
inline constexpr auto kTcpRequestRefill = std::chrono::seconds(2);

// Unknown, Symmetric, SymmetricEasyInc and SymmetricEasyDec (values outside 0..9 count as Unknown).
bool tcp_nat_type_unpunchable(int nat_type);

struct TcpPunchTaskInfo {
  std::uint32_t dst_peer_id = 0;
  friend bool operator==(const TcpPunchTaskInfo&, const TcpPunchTaskInfo&) = default;
};
std::string peer_task_key_text(const TcpPunchTaskInfo& info);

struct TcpHolePunchConnectorData {
  std::shared_ptr<PunchPeerLink> link;
  std::shared_ptr<PunchBlacklist> blacklist;
  udp_hole_punch::ListedKeys<TcpPunchTaskInfo> listed;
};

// The checks of an ExchangeMappedAddr request: the connector address named and allowed as a destination.
Outcome<boost::asio::ip::tcp::endpoint> plan_tcp_exchange(
    const ::peer_rpc::TcpHolePunchRequest& request,
    const std::function<bool(const boost::asio::ip::address&)>& is_own);

boost::asio::awaitable<velmora::Result<std::uint16_t, std::error_code>> select_local_port(bool is_v6);
boost::asio::awaitable<Outcome<void>> punch_connect_loop(std::shared_ptr<PunchPeerLink> link,
                                                         boost::asio::ip::tcp::endpoint remote,
                                                         std::uint16_t local_port, bool is_client,
                                                         std::uint32_t max_attempts, std::uint32_t peer_id);
// The routed peers that want a task while the own TCP NAT type is `own`; `quiet` selects without log lines (the
// candidate watch).
boost::asio::awaitable<std::vector<TcpPunchTaskInfo>> select_tcp_punch_candidates(TcpHolePunchConnectorData& data,
                                                                                  int own, bool quiet);
boost::asio::awaitable<std::vector<TcpPunchTaskInfo>> collect_peers_need_task(TcpHolePunchConnectorData& data);
// The candidate watch's look: true when the quiet selection names a key that the last collection did not list.
boost::asio::awaitable<bool> look_for_new_tcp_punch_candidates(TcpHolePunchConnectorData& data);
boost::asio::awaitable<Outcome<void>> do_punch_as_initiator(std::shared_ptr<TcpHolePunchConnectorData> data,
                                                            std::uint32_t dst_peer_id);

class TcpPunchTaskLauncher final : public peers::PeerTaskLauncher<TcpPunchTaskInfo, TcpHolePunchConnectorData> {
 public:
  boost::asio::awaitable<std::vector<TcpPunchTaskInfo>> collect_task_keys(
      std::shared_ptr<TcpHolePunchConnectorData> data) override;
  boost::asio::awaitable<peers::PeerTaskHandle> start_task(std::shared_ptr<TcpHolePunchConnectorData> data,
                                                           TcpPunchTaskInfo key) override;
  boost::asio::awaitable<void> on_all_tasks_done(std::shared_ptr<TcpHolePunchConnectorData>) override { co_return; }
};

class TcpHolePunchServer final : public ::peer_rpc::TcpHolePunchRpc {
 public:
  TcpHolePunchServer(std::shared_ptr<PunchPeerLink> link, boost::asio::any_io_executor executor);
  proto::RpcTask<::peer_rpc::TcpHolePunchResponse> exchange_mapped_addr(proto::BaseController controller,
                                                                        ::peer_rpc::TcpHolePunchRequest request) override;
  std::uint64_t refusals() const { return refusals_.count(); }

 private:
  std::shared_ptr<PunchPeerLink> link_;
  boost::asio::any_io_executor executor_;
  udp_hole_punch::PeerRequestLimiter limiter_;
  udp_hole_punch::RefusalLog refusals_;
  std::mutex mutex_;
  // One running connect loop per requesting peer.
  std::map<std::uint32_t, velmora::async::TaskHandle<void>> loops_;
};

class TcpHolePunchConnector {
 public:
  explicit TcpHolePunchConnector(std::shared_ptr<PunchPeerLink> link, boost::asio::any_io_executor executor);
  void run(rpc::ServiceRegistry& registry, const std::string& network_name, const boost::asio::any_io_executor& executor);
  const std::shared_ptr<TcpHolePunchServer>& server() const { return server_; }

 private:
  udp_hole_punch::CandidateWatchHooks watch_hooks();

  std::shared_ptr<TcpHolePunchConnectorData> data_;
  std::shared_ptr<TcpHolePunchServer> server_;
  peers::PeerTaskManager<TcpPunchTaskInfo, TcpHolePunchConnectorData> tasks_;
  velmora::async::TaskHandle<void> watch_;
};

}  // namespace tarnwick::tcp_hole_punch

template <>
struct std::hash<tarnwick::tcp_hole_punch::TcpPunchTaskInfo> {
  std::size_t operator()(const tarnwick::tcp_hole_punch::TcpPunchTaskInfo& info) const {
    return std::hash<std::uint32_t>{}(info.dst_peer_id);
  }
};
