#include "tarnwick/peer_center/peer_center.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "tarnwick/peer_center/latency_cost_calculator.hpp"
#include "tarnwick/proto/debug_text.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peer_center {

namespace {

constexpr std::string_view kTarget = "tarnwick::peer_center";
using velmora::async::MonoTime;

// Whole seconds from `since` to `now`; 0 when the clock reads earlier.
std::int64_t whole_seconds_since(MonoTime since, MonoTime now) {
  if (now < since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

std::string network_name_of(const PeerCenterPeerAccess& access) {
  return access.global_ctx()->config().get_network_identity().network_name;
}

std::string map_text(const google::protobuf::Map<std::uint32_t, peer_rpc::PeerInfoForGlobalMap>& map) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, info] : map) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]) + ": " + proto::debug_text(map.at(ids[i]));
  }
  return out + "}";
}

template <class State, class Job>
boost::asio::awaitable<void> run_center_job(std::shared_ptr<CenterJobContext<State>> context,
                                            std::shared_ptr<velmora::async::Mutex> job_lock,
                                            std::shared_ptr<std::atomic<std::size_t>> known_routes, Job job) {
  auto& clock = context->peer_access->global_ctx()->clock();
  for (;;) {
    auto center = co_await choose_center_peer(*context->peer_access, known_routes.get());
    if (!center) {
      VELMORA_LOG_TRACE(kTarget, "no center peer found, sleep 1 second");
      co_await clock.sleep_for(kNoCenterPause);
      continue;
    }
    std::uint32_t pause_ms = 0;
    {
      auto rpc_manager = context->peer_access->rpc_manager().lock();
      if (!rpc_manager) {
        VELMORA_LOG_ERROR(kTarget, "rpc manager is shutdown, exit periodic job");
        co_return;
      }
      context->center_peer.store(*center);
      velmora::log::event(velmora::log::Level::Trace, kTarget, "run periodic job",
                          {{"center_peer", std::to_string(*center)}, {"my_peer_id", std::to_string(context->my_peer_id)}});
      auto guard = co_await job_lock->lock();
      auto stub = make_peer_center_stub(rpc_manager->client(), context->my_peer_id, *center,
                                        network_name_of(*context->peer_access));
      pause_ms = co_await job(*stub, *context);
    }
    // Nothing strong is held across the pause: a network that goes meanwhile ends the job at its next run.
    if (pause_ms != 0) co_await clock.sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// Held weakly: the center's service outlives nothing it would keep alive this way.
boost::asio::awaitable<void> refresh_known_routes(std::weak_ptr<PeerCenterPeerAccess> weak_access,
                                                  std::shared_ptr<std::atomic<std::size_t>> known_routes) {
  auto access = weak_access.lock();
  if (!access) co_return;
  known_routes->store((co_await access->list_routes()).size());
}

}  // namespace

std::optional<std::int32_t> latency_ms_of(const std::vector<api::instance::PeerConnInfo>& conns) {
  if (conns.empty()) return std::nullopt;
  std::uint64_t least = ~std::uint64_t{0};
  for (const auto& conn : conns) least = std::min(least, conn.stats().latency_us());
  std::uint32_t ms = static_cast<std::uint32_t>(least) / 1000;
  if (ms == 0) ms = 1;
  return static_cast<std::int32_t>(ms);
}

void add_direct_peer(peer_rpc::PeerInfoForGlobalMap& out, std::uint32_t peer_id,
                     const std::vector<api::instance::PeerConnInfo>& conns) {
  auto latency = latency_ms_of(conns);
  if (!latency) return;
  (*out.mutable_direct_peers())[peer_id].set_latency_ms(*latency);
}

std::optional<std::uint32_t> center_of_routes(const std::vector<api::instance::Route>& routes,
                                              std::uint32_t my_peer_id) {
  if (routes.empty()) return std::nullopt;
  std::uint32_t center = my_peer_id;
  for (const auto& route : routes) {
    if (route.has_feature_flag() && route.feature_flag().is_public_server()) continue;
    center = std::min(center, route.peer_id());
  }
  return center;
}

boost::asio::awaitable<std::optional<std::uint32_t>> choose_center_peer(PeerCenterPeerAccess& access,
                                                                        std::atomic<std::size_t>* seen_routes) {
  auto routes = co_await access.list_routes();
  if (seen_routes != nullptr) seen_routes->store(routes.size());
  co_return center_of_routes(routes, access.my_peer_id());
}

boost::asio::awaitable<std::uint32_t> report_direct_peers(PeerCenterRpcStub& stub,
                                                         CenterJobContext<ReportJobState>& context) {
  auto& state = *context.job_state;
  auto& clock = context.peer_access->global_ctx()->clock();
  peer_rpc::PeerInfoForGlobalMap peers = co_await context.peer_access->list_direct_peers();
  std::set<std::uint32_t> set;
  for (const auto& [id, info] : peers.direct_peers()) set.insert(id);

  const std::uint32_t center = context.center_peer.load();
  bool unchanged = center == state.reported_center.load() &&
                   whole_seconds_since(state.reported_at.load(), clock.now()) < kReportRefresh.count();
  if (unchanged) {
    std::lock_guard lock(state.set_mutex);
    unchanged = set == state.reported_peer_set;
  }
  if (unchanged) co_return kReportPauseMs;

  peer_rpc::ReportPeersRequest request;
  request.set_my_peer_id(context.my_peer_id);
  *request.mutable_peer_infos() = std::move(peers);
  auto result = co_await stub.report_peers(proto::BaseController{}, std::move(request));
  if (result) {
    state.reported_center.store(center);
    {
      std::lock_guard lock(state.set_mutex);
      state.reported_peer_set = std::move(set);
    }
    state.reported_at.store(clock.now());
  } else {
    VELMORA_LOG_ERROR(kTarget, "report peers to center server got error result: {}", result.error().message());
  }
  co_return kReportPauseMs;
}

boost::asio::awaitable<std::uint32_t> fetch_global_peer_map(PeerCenterRpcStub& stub,
                                                           CenterJobContext<GlobalMapJobState>& context) {
  auto& state = *context.job_state;
  auto& clock = context.peer_access->global_ctx()->clock();
  if (whole_seconds_since(state.map_update_time->load(), clock.now()) >= kMapStale.count()) {
    state.map_digest->store(0);
  }
  peer_rpc::GetGlobalPeerMapRequest request;
  request.set_digest(state.map_digest->load());
  auto result = co_await stub.get_global_peer_map(proto::BaseController{}, std::move(request));
  if (!result) {
    VELMORA_LOG_ERROR(kTarget, "get global info from center server got error result: {}", result.error().message());
    co_return kFetchErrorPauseMs;
  }
  auto& response = result.value();
  if (response.global_peer_map().empty() && !response.has_digest()) co_return kFetchPauseMs;

  VELMORA_LOG_INFO(kTarget, "get global info from center server: {}, digest: {}", map_text(response.global_peer_map()),
                   response.has_digest() ? "Some(" + std::to_string(response.digest()) + ")" : std::string("None"));
  GlobalPeerMap fresh;
  for (auto& [id, info] : *response.mutable_global_peer_map()) fresh.emplace(id, std::move(info));
  {
    std::unique_lock lock(state.global_peer_map->lock);
    state.global_peer_map->map.swap(fresh);
  }
  state.map_digest->store(response.has_digest() ? response.digest() : 0);
  state.map_update_time->store(clock.now());
  co_return kFetchPauseMs;
}

PeerCenterInstance::PeerCenterInstance(PeerCenterPeerAccessPtr peer_access)
    : peer_access_(std::move(peer_access)),
      jobs_(std::make_shared<Jobs>()),
      global_peer_map_(std::make_shared<HeldGlobalPeerMap>()),
      map_digest_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      map_update_time_(std::make_shared<AtomicMonoTime>(peer_access_->global_ctx()->clock().now())) {
  jobs_->peer_access = peer_access_;
  jobs_->my_peer_id = peer_access_->my_peer_id();
}

PeerCenterInstance::~PeerCenterInstance() = default;

boost::asio::awaitable<velmora::Result<void, PeerCenterError>> PeerCenterInstance::init() {
  auto rpc_manager = peer_access_->rpc_manager().lock();
  if (!rpc_manager) co_return velmora::err(PeerCenterError{});
  auto ex = co_await boost::asio::this_coro::executor;
  auto& clock = peer_access_->global_ctx()->clock();

  auto known_routes = jobs_->known_routes;
  std::weak_ptr<PeerCenterPeerAccess> weak_access = peer_access_;
  auto server = PeerCenterServer::create(
      ex, clock, [known_routes] { return known_routes->load(); },
      [weak_access, known_routes] { return refresh_known_routes(weak_access, known_routes); });
  {
    std::lock_guard lock(server_mutex_);
    server_ = server;
  }
  const std::string network_name = network_name_of(*peer_access_);
  register_peer_center_service(*rpc_manager->server().registry(), std::move(server), network_name);

  std::lock_guard lock(jobs_->tasks_mutex);
  jobs_->tasks = std::make_unique<velmora::async::ReapedTaskSet>(ex);

  auto fetch = std::make_shared<CenterJobContext<GlobalMapJobState>>();
  fetch->peer_access = peer_access_;
  fetch->job_state = std::make_shared<GlobalMapJobState>(GlobalMapJobState{global_peer_map_, map_digest_, map_update_time_});
  fetch->my_peer_id = jobs_->my_peer_id;
  jobs_->tasks->spawn(run_center_job(fetch, jobs_->job_lock, known_routes,
                                     [](PeerCenterRpcStub& stub, CenterJobContext<GlobalMapJobState>& c) {
                                       return fetch_global_peer_map(stub, c);
                                     }),
                      "periodic_job my_peer_id=" + std::to_string(jobs_->my_peer_id));

  auto report = std::make_shared<CenterJobContext<ReportJobState>>();
  report->peer_access = peer_access_;
  report->job_state = std::make_shared<ReportJobState>();
  report->job_state->peer_access = peer_access_;
  report->job_state->reported_at.store(clock.now());
  report->my_peer_id = jobs_->my_peer_id;
  jobs_->tasks->spawn(run_center_job(report, jobs_->job_lock, known_routes,
                                     [](PeerCenterRpcStub& stub, CenterJobContext<ReportJobState>& c) {
                                       return report_direct_peers(stub, c);
                                     }),
                      "periodic_job my_peer_id=" + std::to_string(jobs_->my_peer_id));
  co_return velmora::Result<void, PeerCenterError>{};
}

GlobalPeerMap PeerCenterInstance::copy_global_peer_map() const {
  std::shared_lock lock(global_peer_map_->lock);
  return global_peer_map_->map;
}

std::optional<PeerCenterServer> PeerCenterInstance::server() const {
  std::lock_guard lock(server_mutex_);
  return server_;
}

std::unique_ptr<LatencyCostCalculator> PeerCenterInstance::make_cost_calculator() const {
  return std::make_unique<LatencyCostCalculator>(global_peer_map_, map_update_time_);
}

std::shared_ptr<PeerCenterQueryService> PeerCenterInstance::make_query_service() const {
  return std::make_shared<PeerCenterQueryService>(global_peer_map_, map_digest_);
}

}  // namespace tarnwick::peer_center
