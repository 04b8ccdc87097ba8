#pragma once
// The member side of the peer center of one served network (the instance's own network or a hosted one).
//
// Every member chooses the center for itself (the smallest peer id among its own and its routes' that are not
// public servers), reports its direct peers with their latency to it every 5 s (skipped while center and peer
// set are unchanged, for up to 60 s) and fetches the merged map every 15 s (a digest lets the center answer "no
// change"; after 121 s without change the whole map is fetched again). Every member also serves a center.
//
// Threads: the jobs run on the executor `init` is called on; the held map is read by the cost calculator from the
// route's threads under its lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api_instance.pb.h"
#include "peer_rpc.pb.h"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peer_center/server.hpp"
#include "tarnwick/peer_center/service.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::peer_center {

// What the peer center needs of the network it serves.
class PeerCenterPeerAccess {
 public:
  virtual ~PeerCenterPeerAccess() = default;
  // The directly connected peers with their least connection latency (see latency_ms_of).
  virtual boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> list_direct_peers() = 0;
  virtual std::uint32_t my_peer_id() const = 0;
  virtual global_ctx::GlobalCtxPtr global_ctx() const = 0;
  virtual std::weak_ptr<rpc::PeerRpcManager> rpc_manager() const = 0;
  virtual boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() = 0;
};
using PeerCenterPeerAccessPtr = std::shared_ptr<PeerCenterPeerAccess>;

// A peer's latency in the global map from its connections: the least latency_us, its low 32 bits divided by 1000,
// at least 1. None for a peer without connections.
std::optional<std::int32_t> latency_ms_of(const std::vector<api::instance::PeerConnInfo>& conns);

// The direct-peer entry of one peer, when it has connections.
void add_direct_peer(peer_rpc::PeerInfoForGlobalMap& out, std::uint32_t peer_id,
                     const std::vector<api::instance::PeerConnInfo>& conns);

// The smallest peer id among `my_peer_id` and the routes that are not public servers; none for no routes.
std::optional<std::uint32_t> center_of_routes(const std::vector<api::instance::Route>& routes,
                                              std::uint32_t my_peer_id);
// The same over the network's current route list; `seen_routes`, when given, takes the list's length.
boost::asio::awaitable<std::optional<std::uint32_t>> choose_center_peer(PeerCenterPeerAccess& access,
                                                                        std::atomic<std::size_t>* seen_routes = nullptr);

using AtomicMonoTime = std::atomic<velmora::async::MonoTime>;

struct ReportJobState {
  PeerCenterPeerAccessPtr peer_access;
  std::mutex set_mutex;  // guards reported_peer_set
  std::set<std::uint32_t> reported_peer_set;
  AtomicMonoTime reported_at;
  std::atomic<std::uint32_t> reported_center{0};
};

struct GlobalMapJobState {
  std::shared_ptr<HeldGlobalPeerMap> global_peer_map;
  std::shared_ptr<std::atomic<std::uint64_t>> map_digest;
  std::shared_ptr<AtomicMonoTime> map_update_time;
};

template <class State>
struct CenterJobContext {
  PeerCenterPeerAccessPtr peer_access;
  std::shared_ptr<State> job_state;
  std::uint32_t my_peer_id = 0;
  std::atomic<std::uint32_t> center_peer{0};
};

// Pauses after a run, in milliseconds.
inline constexpr std::uint32_t kReportPauseMs = 5000;
inline constexpr std::uint32_t kFetchPauseMs = 15000;
inline constexpr std::uint32_t kFetchErrorPauseMs = 10000;
inline constexpr std::chrono::seconds kNoCenterPause{1};
// A report with unchanged center and peer set is repeated only after this long.
inline constexpr std::chrono::seconds kReportRefresh{60};
// A held map unchanged this long (whole seconds) is fetched whole again.
inline constexpr std::chrono::seconds kMapStale{121};

// One run of each job; both always yield the pause before their next run.
boost::asio::awaitable<std::uint32_t> report_direct_peers(PeerCenterRpcStub& stub,
                                                         CenterJobContext<ReportJobState>& context);
boost::asio::awaitable<std::uint32_t> fetch_global_peer_map(PeerCenterRpcStub& stub,
                                                           CenterJobContext<GlobalMapJobState>& context);

struct PeerCenterError {
  enum class Kind : std::uint8_t { Shutdown } kind = Kind::Shutdown;
  std::string message() const { return "peer center: rpc manager is shut down"; }
};

class LatencyCostCalculator;

class PeerCenterInstance {
 public:
  explicit PeerCenterInstance(PeerCenterPeerAccessPtr peer_access);
  ~PeerCenterInstance();
  PeerCenterInstance(const PeerCenterInstance&) = delete;
  PeerCenterInstance& operator=(const PeerCenterInstance&) = delete;

  // Registers the center service in the domain of the network's name and starts both jobs on the calling
  // coroutine's executor. Once.
  boost::asio::awaitable<velmora::Result<void, PeerCenterError>> init();

  const std::shared_ptr<HeldGlobalPeerMap>& global_peer_map() const { return global_peer_map_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& map_digest() const { return map_digest_; }
  const std::shared_ptr<AtomicMonoTime>& map_update_time() const { return map_update_time_; }
  // A copy of the held map.
  GlobalPeerMap copy_global_peer_map() const;
  // The center server this member serves (after init).
  std::optional<PeerCenterServer> server() const;
  // A cost calculator over the held map, for the route.
  std::unique_ptr<LatencyCostCalculator> make_cost_calculator() const;
  // The query service over the held map.
  std::shared_ptr<PeerCenterQueryService> make_query_service() const;

 private:
  struct Jobs {
    PeerCenterPeerAccessPtr peer_access;
    std::shared_ptr<velmora::async::Mutex> job_lock = std::make_shared<velmora::async::Mutex>();
    std::mutex tasks_mutex;  // guards tasks
    std::unique_ptr<velmora::async::ReapedTaskSet> tasks;
    std::uint32_t my_peer_id = 0;
    // The length of the route list as the jobs or the center last read it: the bound of a report's direct peers.
    std::shared_ptr<std::atomic<std::size_t>> known_routes = std::make_shared<std::atomic<std::size_t>>(0);
  };

  PeerCenterPeerAccessPtr peer_access_;
  std::shared_ptr<Jobs> jobs_;
  std::shared_ptr<HeldGlobalPeerMap> global_peer_map_;
  std::shared_ptr<std::atomic<std::uint64_t>> map_digest_;
  std::shared_ptr<AtomicMonoTime> map_update_time_;
  mutable std::mutex server_mutex_;  // guards server_
  std::optional<PeerCenterServer> server_;
};

}  // namespace tarnwick::peer_center
