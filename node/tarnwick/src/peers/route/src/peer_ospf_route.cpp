// Named first: it refers to the protocol's `common` package from inside the node's namespaces.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/route/peer_ospf_route.hpp"

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/global_ctx/global_ctx_event.hpp"
#include "tarnwick/peers/public_ipv6.hpp"
#include "tarnwick/route/route_public_ipv6_candidates.hpp"
#include "tarnwick/rpc/client.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using boost::asio::awaitable;
using velmora::log::Level;
using std::chrono::system_clock;

namespace {

// A plain 64-bit count of nanoseconds fits the service's atomics, such as
// last_update_my_foreign_network, and leaves INT64_MIN free to mean that no time was recorded.
std::int64_t mono_ns(velmora::async::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

velmora::net::Ipv4Addr to_net(boost::asio::ip::address_v4 a) {
  auto b = a.to_bytes();
  return velmora::net::Ipv4Addr{{b[0], b[1], b[2], b[3]}};
}
velmora::net::Ipv6Addr to_net(boost::asio::ip::address_v6 a) {
  velmora::net::Ipv6Addr out;
  auto b = a.to_bytes();
  std::copy(b.begin(), b.end(), out.octets.begin());
  return out;
}

// The provider's own addresses, which it never leases: its interfaces' IPv6 addresses and its public one.
std::vector<velmora::net::Ipv6Addr> local_ipv6_addresses(const std::shared_ptr<global_ctx::GlobalCtx>& ctx) {
  std::vector<velmora::net::Ipv6Addr> out;
  // A null context reaches here when the caller's weak reference has expired; like a missing
  // collector it gives an empty list.
  auto collector = ctx ? ctx->get_ip_collector() : nullptr;
  if (!collector) return out;
  const auto list = collector->collect_local_ip_list();
  for (const auto& a : list.interface_ipv6s()) out.push_back(proto::to_address(a));
  if (list.has_public_ipv6()) out.push_back(proto::to_address(list.public_ipv6()));
  return out;
}

// The NAT type as the route list shows it: values outside the enumeration read as Unknown.
::common::NatType nat_type(int v) {
  // The number comes from a peer's record, so it is checked before the cast; a value the
  // enumeration lacks would otherwise pass into the route message.
  return ::common::NatType_IsValid(v) ? static_cast<::common::NatType>(v) : ::common::Unknown;
}

// The route's side of the public-IPv6 code: everything over weak references, so the state keeps nothing alive.
PublicIpv6State::RouteView public_ipv6_view(std::uint32_t my_peer_id, const std::shared_ptr<global_ctx::GlobalCtx>& ctx,
                                            std::weak_ptr<rpc::PeerRpcManager> peer_rpc,
                                            const std::shared_ptr<PeerRouteServiceImpl>& service,
                                            RouteSessionManager session_mgr) {
  // Each callback locks its weak reference for the length of one call. When the owner is gone it
  // gives an empty answer (peer id 0, no candidates, false, a null client) or does nothing, so the
  // lease code can keep calling while the route is torn down.
  std::weak_ptr<PeerRouteServiceImpl> weak_service = service;
  std::weak_ptr<global_ctx::GlobalCtx> weak_ctx = ctx;
  PublicIpv6State::RouteView view{
      [weak_service, my_peer_id] { return weak_service.expired() ? 0u : my_peer_id; },
      [weak_service] {
        auto s = weak_service.lock();
        return s ? list_public_ipv6_provider_candidates(*s) : std::vector<PublicIpv6ProviderCandidate>{};
      },
      [weak_ctx] { return local_ipv6_addresses(weak_ctx.lock()); },
      [&clock = ctx->clock()] { return clock.wall_now(); }};
  view.auto_enabled = [weak_ctx] {
    auto c = weak_ctx.lock();
    return c && c->config().get_ipv6_public_addr_auto();
  };
  view.my_inst_id = [weak_ctx] {
    auto c = weak_ctx.lock();
    return c ? InstId(c->config().get_id().bytes) : InstId{};
  };
  // The result tells whether the own record changed; it is false both for an unchanged lease and
  // for a service that is gone.
  view.set_own_public_ipv6_lease = [weak_service](const std::optional<velmora::net::Ipv6Inet>& lease) {
    auto s = weak_service.lock();
    return s && s->set_own_public_ipv6_lease(lease);
  };
  // The manager is captured by value; the lambda is mutable because sync_now is not const and
  // captured copies otherwise are.
  view.request_route_sync = [session_mgr](std::string_view reason) mutable { session_mgr.sync_now(reason); };
  // Builds a client for calls from this node to the provider, scoped by the network name under
  // which open registers the lease service. A caller must expect null, which means that the RPC
  // manager or the context is gone.
  view.lease_client = [peer_rpc, weak_ctx, my_peer_id](
                          std::uint32_t provider) -> std::shared_ptr<::peer_rpc::PublicIpv6AddrRpc> {
    auto rpc = peer_rpc.lock();
    auto c = weak_ctx.lock();
    if (!rpc || !c) return nullptr;
    auto scoped = std::make_shared<rpc::ScopedRpcClient>(
        rpc->client().scoped(my_peer_id, provider, c->config().get_network_identity().network_name));
    return std::make_shared<::peer_rpc::PublicIpv6AddrRpcClient>(std::move(scoped));
  };
  view.publish_own_address = [weak_ctx](const std::optional<velmora::net::Ipv6Inet>& address) {
    if (auto c = weak_ctx.lock()) c->set_public_ipv6_lease_addr(address);
  };
  view.publish_routes = [weak_ctx](const std::set<velmora::net::Ipv6Addr>& routes) {
    if (auto c = weak_ctx.lock()) c->set_public_ipv6_routes(routes);
  };
  view.issue_event = [weak_ctx](global_ctx::GlobalCtxEvent event) {
    if (auto c = weak_ctx.lock()) c->issue_event(std::move(event));
  };
  return view;
}

// Routing's hook after its route information changed, run once a second: the lease table and the client lease
// follow the selected provider, the published addresses follow every record and reachability change.
awaitable<void> public_ipv6_route_hook(std::shared_ptr<PublicIpv6State> state, RouteSessionManager session_mgr,
                                       velmora::async::Clock& clock) {
  // The first pass runs at once and later ones at each second's tick. Neighbours are woken when
  // on_route_update reports a change, so a quiet network causes no extra synchronisation. The loop
  // has no exit of its own and ends when its task is cancelled.
  for (;;) {
    if (state->on_route_update(state->view().list_provider_candidates())) session_mgr.sync_now("update_public_ipv6");
    co_await clock.sleep_until_next_tick(std::chrono::seconds(1));
  }
}

}  // namespace

// The weak RPC reference is copied into peer_rpc_ and then moved into the session manager. The
// lease state is built in the body because its view copies the session manager and takes weak
// references to the other members, which must all be initialised by then.
PeerRoute::PeerRoute(std::uint32_t my_peer_id, std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                     std::weak_ptr<rpc::PeerRpcManager> peer_rpc, std::shared_ptr<PeerRouteServiceImpl> service,
                     boost::asio::any_io_executor ex)
    : my_peer_id_(my_peer_id),
      global_ctx_(std::move(global_ctx)),
      peer_rpc_(peer_rpc),
      service_impl_(std::move(service)),
      session_mgr_(service_impl_, std::move(peer_rpc)),
      tasks_(std::move(ex)) {
  public_ipv6_ = std::make_shared<PublicIpv6State>(
      public_ipv6_view(my_peer_id_, global_ctx_, peer_rpc_, service_impl_, session_mgr_));
}

// The executor is put into the service before the route is built, because session tasks run on it
// and may start as soon as open has registered the responder. The route's own tasks are spawned by
// open, not here.
std::shared_ptr<PeerRoute> PeerRoute::create(std::uint32_t my_peer_id, std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                             const std::shared_ptr<rpc::PeerRpcManager>& peer_rpc,
                                             boost::asio::any_io_executor ex) {
  auto service = std::make_shared<PeerRouteServiceImpl>(my_peer_id, global_ctx);
  service->executor = ex;
  return std::shared_ptr<PeerRoute>(new PeerRoute(my_peer_id, std::move(global_ctx), peer_rpc, std::move(service), ex));
}

// Undoes open: both services leave the registry, then the tasks are cancelled. With the RPC
// manager gone there is no registry left to clean. The debug level is tested first because the
// dump of the whole service state is costly to build.
PeerRoute::~PeerRoute() {
  const auto identity = global_ctx_->config().get_network_identity();
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget, "PeerRoute drop",
                        {{"self.my_peer_id", std::to_string(my_peer_id_)},
                         {"network", identity.debug()},
                         {"service", service_impl_->debug()}});
  if (auto rpc = peer_rpc_.lock()) {
    // The key must name the same network, service and protocol as the registration in open, or the
    // entry would stay behind and still hold its handler.
    const auto& info = peer_rpc::OspfRouteRpc::info();
    rpc->server().registry()->unregister(
        rpc::ServiceKey{identity.network_name, std::string(info.service_name), std::string(info.proto_name)});
    const auto& leases = peer_rpc::PublicIpv6AddrRpc::info();
    rpc->server().registry()->unregister(
        rpc::ServiceKey{identity.network_name, std::string(leases.service_name), std::string(leases.proto_name)});
  }
  tasks_.cancel_all();
}

std::function<NetworkRoutePtr(std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>)>
peer_ospf_route_factory(boost::asio::any_io_executor ex) {
  return [ex](std::uint32_t my_peer_id, global_ctx::GlobalCtxPtr ctx, std::shared_ptr<rpc::PeerRpcManager> rpc) {
    return NetworkRoutePtr(PeerRoute::create(my_peer_id, std::move(ctx), rpc, ex));
  };
}

// Stores the interface, refreshes the own state once, registers the two services and then spawns
// the tasks. If the RPC manager is already gone, it returns the same value as a full start, with
// the interface stored but nothing registered or running.
awaitable<CommonResult<void>> PeerRoute::open(RouteInterfaceBox interface) {
  {
    // The guard must end before update_my_infos is awaited, because that call locks the same mutex
    // to list the foreign networks.
    auto guard = co_await service_impl_->interface_mutex.lock();
    service_impl_->interface = std::move(interface);
  }
  auto rpc = peer_rpc_.lock();
  if (!rpc) co_return CommonResult<void>{};
  // Runs before the responder is registered, so the own record and links are in the database when
  // the first neighbour asks. The peer list is read in this pass, since peer_list_version starts
  // at 1 and peer_list_version_seen at 0.
  co_await update_my_infos();
  const auto network = global_ctx_->config().get_network_identity().network_name;
  rpc->server().registry()->register_service(std::make_shared<OspfRouteResponder>(session_mgr_), network);
  // The lease service holds the state weakly; the route and its tasks hold it.
  rpc->server().registry()->register_service(
      std::make_shared<peer_rpc::PublicIpv6AddrRpcServer>(std::make_shared<PublicIpv6AddrRpcHandler>(public_ipv6_)),
      network);
  // Taken after the last co_await on purpose: a standard mutex must be released by the thread that
  // locked it, and a suspended coroutine may resume on another one.
  std::lock_guard lock(tasks_mutex_);
  tasks_.spawn(run_lease_maintenance(public_ipv6_, global_ctx_->config().get_ipv6_public_addr_provider(),
                                     global_ctx_->clock()),
               "public ipv6 lease maintenance");
  tasks_.spawn(sync_public_ipv6_client_state(public_ipv6_, global_ctx_->clock()), "sync_public_ipv6_client_state");
  tasks_.spawn(public_ipv6_route_hook(public_ipv6_, session_mgr_, global_ctx_->clock()), "public ipv6 route hook");
  tasks_.spawn(update_my_peer_info_routine(service_impl_, session_mgr_), "update_my_peer_info_routine");
  tasks_.spawn(session_mgr_.run_session_maintenance(service_impl_), "route session maintenance");
  tasks_.spawn(clear_expired_peer(service_impl_), "clear_expired_peer");
  co_return CommonResult<void>{};
}

// Tasks and registrations last until the destructor, so closing has nothing to release.
awaitable<void> PeerRoute::close() { co_return; }

awaitable<std::optional<std::uint32_t>> PeerRoute::get_next_hop(std::uint32_t dst) {
  auto hop = service_impl_->route_table.valid_next_hop(dst);
  co_return hop ? std::optional(hop->next_hop_peer_id) : std::nullopt;
}

// Every policy other than LeastCost is answered from the least-hop table.
awaitable<std::optional<std::uint32_t>> PeerRoute::get_next_hop_with_policy(std::uint32_t dst, NextHopPolicy policy) {
  const auto& table =
      policy == NextHopPolicy::LeastCost ? service_impl_->route_table_with_cost : service_impl_->route_table;
  auto hop = table.valid_next_hop(dst);
  co_return hop ? std::optional(hop->next_hop_peer_id) : std::nullopt;
}

// Lists the peers that have a next hop in the least-hop table, without this node itself, in
// ascending order of peer id.
awaitable<std::vector<api::instance::Route>> PeerRoute::list_routes() {
  std::vector<api::instance::Route> out;
  auto& s = *service_impl_;
  // The records are copied out first: the ordered map gives the result its order, and the next-hop
  // lookups below run after the walk over the record map has ended.
  std::map<std::uint32_t, peer_rpc::RoutePeerInfo> infos;
  s.route_table.peer_infos.for_each(
      [&](const std::uint32_t& id, const peer_rpc::RoutePeerInfo& info) { infos.emplace(id, info); });
  for (const auto& [id, info] : infos) {
    if (id == my_peer_id_) continue;
    auto hop = s.route_table.valid_next_hop(id);
    if (!hop) continue;
    api::instance::Route r;
    r.set_peer_id(id);
    r.set_next_hop_peer_id(hop->next_hop_peer_id);
    r.set_cost(static_cast<std::int32_t>(hop->path_len));
    r.set_path_latency(hop->path_latency);
    // The two tables are rebuilt separately, so a peer may have a hop here and none by cost; the
    // latency-first fields then stay unset and the route is still listed.
    if (auto cost = s.route_table_with_cost.valid_next_hop(id)) {
      r.set_next_hop_peer_id_latency_first(cost->next_hop_peer_id);
      r.set_cost_latency_first(static_cast<std::int32_t>(cost->path_len));
      r.set_path_latency_latency_first(cost->path_latency);
    }
    if (info.has_ipv4_addr()) {
      r.mutable_ipv4_addr()->mutable_address()->set_addr(info.ipv4_addr().addr());
      // A length of 0 counts as not announced and is shown as 24, while an announced 16 stays 16.
      r.mutable_ipv4_addr()->set_network_length(info.network_length() == 0 ? 24 : info.network_length());
    }
    *r.mutable_proxy_cidrs() = info.proxy_cidrs();
    r.set_hostname(info.has_hostname() ? info.hostname() : std::string());
    r.mutable_stun_info()->set_udp_nat_type(nat_type(info.udp_nat_type()));
    r.mutable_stun_info()->set_tcp_nat_type(nat_type(info.tcp_nat_type()));
    if (info.has_inst_id()) r.set_inst_id(common::to_string(common::Uuid{proto::to_uuid(info.inst_id())}));
    // The peer's program version text, not its record's version number.
    r.set_version(info.tarnwick_version());
    if (info.has_feature_flag()) *r.mutable_feature_flag() = info.feature_flag();
    if (info.has_ipv6_addr()) *r.mutable_ipv6_addr() = info.ipv6_addr();
    if (info.has_ipv6_public_addr_lease()) *r.mutable_public_ipv6_addr() = info.ipv6_public_addr_lease();
    if (info.has_ipv6_public_addr_prefix()) *r.mutable_ipv6_public_addr_prefix() = info.ipv6_public_addr_prefix();
    out.push_back(std::move(r));
  }
  co_return out;
}

// The set puts the networks in ascending order. Networks owned by this node are left out, because
// the caller asks for what lies behind other peers.
awaitable<std::vector<velmora::net::Ipv4Network>> PeerRoute::list_proxy_cidrs() {
  std::set<velmora::net::Ipv4Network> nets;
  // The snapshot is named: a rebuild may swap the cell meanwhile, and the entries live in the snapshot.
  const auto map = service_impl_->route_table.cidr_peer_id_map.load();
  for (const auto& [n, o] : map->entries())
    if (o.peer_id != my_peer_id_) nets.insert(n);
  co_return std::vector<velmora::net::Ipv4Network>(nets.begin(), nets.end());
}

awaitable<std::set<velmora::net::Ipv6Network>> PeerRoute::list_proxy_cidrs_v6() {
  std::set<velmora::net::Ipv6Network> nets;
  const auto map = service_impl_->route_table.cidr_v6_peer_id_map.load();
  for (const auto& [n, o] : map->entries())
    if (o.peer_id != my_peer_id_) nets.insert(n);
  co_return nets;
}

awaitable<std::set<velmora::net::Ipv6Network>> PeerRoute::list_public_ipv6_routes() {
  std::set<velmora::net::Ipv6Network> out;
  // Reducing each route to its network drops the host bits, so two addresses within one network
  // give a single entry.
  for (const auto& r : public_ipv6_->routes()) out.insert(r.network());
  co_return out;
}

awaitable<std::optional<velmora::net::Ipv6Inet>> PeerRoute::get_my_public_ipv6_addr() {
  co_return public_ipv6_->own_address();
}

awaitable<api::instance::ListPublicIpv6InfoResponse> PeerRoute::list_public_ipv6_info() {
  co_return public_ipv6_->list_info();
}

// The gateway is the provider of the lease this node holds at the moment; without a lease there is
// none.
awaitable<std::optional<std::uint32_t>> PeerRoute::get_public_ipv6_gateway() {
  auto held = public_ipv6_->snapshot_client_lease();
  co_return held ? std::optional(held->provider.peer_id) : std::nullopt;
}

awaitable<std::optional<std::uint32_t>> PeerRoute::get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) {
  co_return lookup_peer_id_by_ipv4(service_impl_->route_table, to_net(addr), global_ctx_->get_ipv4());
}

// The answer of get_peer_id_by_ipv4 without a coroutine, for callers that cannot suspend. On
// Absent, peer_id keeps the value the caller gave it.
PeerLookup PeerRoute::try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) {
  auto owner = lookup_peer_id_by_ipv4(service_impl_->route_table, to_net(addr), global_ctx_->get_ipv4());
  if (!owner) return PeerLookup::Absent;
  peer_id = *owner;
  return PeerLookup::Found;
}

// Consults the exact-address maps alone. An address that merely lies inside a network some peer
// announces has no owner here, unlike in get_peer_id_by_ipv4.
std::optional<std::uint32_t> PeerRoute::virtual_ip_owner_now(const boost::asio::ip::address& addr) {
  const RouteTable& table = service_impl_->route_table;
  if (addr.is_v4()) {
    if (auto owner = table.ipv4_peer_id_map.get(addr.to_v4().to_uint())) return owner->peer_id;
    return std::nullopt;
  }
  if (auto owner = table.ipv6_peer_id_map.get(Ipv6Key{to_net(addr.to_v6()).octets})) return owner->peer_id;
  return std::nullopt;
}

awaitable<std::optional<std::uint32_t>> PeerRoute::get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) {
  co_return lookup_peer_id_by_ipv6(service_impl_->route_table, to_net(addr), global_ctx_->get_ipv6());
}

awaitable<std::vector<std::uint32_t>> PeerRoute::list_foreign_network_owners(const config::NetworkIdentity& identity) {
  co_return service_impl_->list_foreign_network_owners(identity);
}

awaitable<std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey, peer_rpc::ForeignNetworkRouteInfoEntry>>>
PeerRoute::list_foreign_network_infos() {
  std::vector<std::pair<peer_rpc::ForeignNetworkRouteInfoKey, peer_rpc::ForeignNetworkRouteInfoEntry>> out;
  service_impl_->synced_route_info.foreign_network.for_each(
      [&](const ForeignNetworkKey& k, const peer_rpc::ForeignNetworkRouteInfoEntry& e) {
        // An entry without peers is a withdrawn network that stays in the database so that the
        // withdrawal can spread. It is hidden here, as are the entries of peers without a route.
        if (e.foreign_peer_ids_size() == 0 || !service_impl_->is_reachable(k.peer_id)) return;
        out.emplace_back(k.message(), e);
      });
  co_return out;
}

// Sums every entry of the database by announcing peer, with no filter for emptied or unreachable
// ones. Two entries of peer 7 with 3 and 0 foreign peers give a network count of 2 and a peer
// count of 3.
awaitable<peer_rpc::RouteForeignNetworkSummary> PeerRoute::get_foreign_network_summary() {
  peer_rpc::RouteForeignNetworkSummary out;
  service_impl_->synced_route_info.foreign_network.for_each(
      [&](const ForeignNetworkKey& k, const peer_rpc::ForeignNetworkRouteInfoEntry& e) {
        auto& info = (*out.mutable_info_map())[k.peer_id];
        info.set_network_count(info.network_count() + 1);
        info.set_peer_count(info.peer_count() + static_cast<std::uint32_t>(e.foreign_peer_ids_size()));
      });
  co_return out;
}

awaitable<std::optional<std::uint32_t>> PeerRoute::get_my_peer_id_in_foreign_network(const std::string& network_name,
                                                                                     std::uint32_t peer_id) {
  co_return service_impl_->get_my_peer_id_in_foreign_network(network_name, peer_id);
}

// A null calculator is ignored and the present one stays, since users of cost_calculator call it
// without a null check. The lock covers the swap alone, because the rebuild afterwards has to read
// the calculator itself.
awaitable<void> PeerRoute::set_route_cost_fn(RouteCostCalculatorPtr calculator) {
  if (!calculator) co_return;
  {
    std::unique_lock lock(service_impl_->cost_calculator_mutex);
    service_impl_->cost_calculator = std::move(calculator);
  }
  // Table entries carry the version their rebuild started from, and a lower version cannot replace
  // a higher one. Raising it first lets the new costs win over a rebuild still running with the
  // old calculator.
  service_impl_->synced_route_info.version.inc();
  service_impl_->rebuild_route_tables();
}

awaitable<std::optional<peer_rpc::RoutePeerInfo>> PeerRoute::get_peer_info(std::uint32_t peer_id) {
  co_return service_impl_->route_table.peer_infos.get(peer_id);
}

awaitable<PublicServerMark> PeerRoute::get_public_server_mark(std::uint32_t peer_id) {
  // Read in place with the shard locked (update is the map's only call that visits an entry): no record copy.
  PublicServerMark mark = PublicServerMark::NoRecord;
  // The lambda runs when the peer has an entry; otherwise the mark keeps its initial NoRecord.
  service_impl_->route_table.peer_infos.update(peer_id, [&mark](const peer_rpc::RoutePeerInfo& info) {
    if (!info.has_feature_flag()) {
      mark = PublicServerMark::NoFeatureFlags;
    } else {
      mark = info.feature_flag().is_public_server() ? PublicServerMark::PublicServer
                                                    : PublicServerMark::NotPublicServer;
    }
  });
  co_return mark;
}

// The stored count is nanoseconds since the steady clock's epoch, so it converts back without loss
// of meaning and compares with other times of the same clock.
awaitable<std::chrono::steady_clock::time_point> PeerRoute::get_peer_info_last_update_time() {
  co_return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(service_impl_->peer_info_last_update.load()));
}

std::shared_ptr<velmora::async::Notifier> PeerRoute::peer_info_changes() { return service_impl_->peer_info_changes; }

// A peer without group names gets an empty list, not a null pointer, so the caller can read the
// result directly.
GroupList PeerRoute::get_peer_groups(std::uint32_t peer_id) {
  if (auto names = service_impl_->synced_route_info.peer_group_names.get(peer_id)) return *names;
  return std::make_shared<const std::vector<std::string>>();
}

// Applies changed group declarations. The own record is renewed first, so that the copy taken
// below already holds it; then come group trust, credential trust, the closing of peers that lost
// trust, and the tables.
awaitable<void> PeerRoute::refresh_acl_groups() {
  auto& s = *service_impl_;
  const bool changed = s.update_my_peer_info();
  const bool no_secret = !global_ctx_->config().get_network_identity().network_secret.has_value();
  // The records are copied so that the shared lock is not held while group proofs are worked
  // through or across the later co_await.
  std::vector<peer_rpc::RoutePeerInfo> records;
  {
    std::shared_lock lock(s.synced_route_info.peer_infos_mutex);
    for (const auto& [_, r] : s.synced_route_info.peer_infos) records.push_back(r);
  }
  s.update_group_trusts(records, s.collect_acl_group_identities(), no_secret);
  auto removed = s.update_credential_trusts();
  co_await s.disconnect_untrusted_peers(removed);
  // Removed peers change the tables even when the own record did not, so either is reason to
  // rebuild and to wake the sessions. The time of the last record update moves for the own record
  // alone.
  if (changed || !removed.empty()) {
    s.update_route_table_and_cached_local_conn_bitmap();
    s.update_foreign_network_owner_map();
    if (changed) s.update_peer_info_last_update();
    session_mgr_.sync_now("refresh_acl_groups");
  }
}

std::string PeerRoute::debug() const {
  return "PeerRoute { my_peer_id: " + std::to_string(my_peer_id_) + ", service_impl: " + service_impl_->debug() +
         ", session_mgr: " + session_mgr_.debug() + " }";
}

awaitable<std::string> PeerRoute::dump() { co_return debug(); }

// This marks the list as outdated and wakes nobody; the list is read by the next update_my_infos,
// which the routine runs at least at every second's tick.
void PeerRoute::peer_list_changed() { service_impl_->peer_list_version.fetch_add(1); }

awaitable<bool> PeerRoute::update_my_infos() { co_return co_await peers::update_my_infos(*service_impl_); }

// Brings this node's part of the database up to date in three steps: its record, its links and its
// foreign networks. Tables and trust follow from what changed. True means that neighbours lack
// something, and waking them is left to the caller.
awaitable<bool> update_my_infos(PeerRouteServiceImpl& s) {
  const bool record_changed = s.update_my_peer_info();
  bool conn_changed = false;
  auto& db = s.synced_route_info;

  // The peer manager never asks for a refresh by itself: the peer list is read when its version moved.
  if (s.peer_list_version.load() != s.peer_list_version_seen.load()) {
    auto snapshot = co_await s.snapshot_interface_peers();
    // Comes before the links are stored, so that each peer named in this node's row has at least
    // an empty record of version 0.
    s.fill_missing_route_records(snapshot->peers);
    {
      std::unique_lock lock(db.conn_map_mutex);
      const auto* mine = db.conn_map.find(s.my_peer_id);
      // An unchanged set keeps its version, so neighbours that hold it are sent nothing. With
      // {2,3} stored at version 4, a listing of {2,3,5} is stored as version 5; a missing row
      // starts at 1.
      if (!mine || mine->connected_peers != snapshot->peers) {
        const std::uint32_t version = mine ? mine->version + 1 : 1;
        db.conn_map.insert(s.my_peer_id, RouteConnInfo{snapshot->peers, version, s.wall_now()});
        conn_changed = true;
      }
    }
    // Raised after the row is stored, so whoever reads the new database version also finds the new
    // links.
    if (conn_changed) db.version.inc();
    // The snapshot's own version is stored, not the counter's present value. If the snapshot was
    // taken at 5 and the counter went to 6 during the await, 5 is recorded and the next call reads
    // the list again.
    s.peer_list_version_seen.store(snapshot->version);
  }

  bool foreign_changed = false;
  const auto mono_now = mono_ns(s.clock().now());
  const auto last = s.last_update_my_foreign_network.load();
  // INT64_MIN has to be tested first, because subtracting it would overflow. A clock that reads
  // earlier than the last pass also counts as due. Whole seconds are compared, so 9.9 s gives 9
  // and waits, while 10.0 s is due.
  const bool due = last == INT64_MIN || mono_now < last || (mono_now - last) / 1'000'000'000LL >= 10;
  if (due) {
    // Stored before the awaits, so a second call that overlaps this one does not list the networks
    // again.
    s.last_update_my_foreign_network.store(mono_now);
    ForeignNetworkRouteInfoMap listed;
    {
      auto guard = co_await s.interface_mutex.lock();
      if (s.interface) listed = co_await s.interface->list_foreign_networks();
    }
    const auto wall = s.wall_now();
    // Wall-clock seconds serve as the version, so entries announced after a restart rank above
    // those neighbours still hold from before, which a counter starting at 1 would not.
    const auto now_version = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
    // The keys are gathered first so that no entry is updated from inside the walk over the same
    // map.
    std::vector<ForeignNetworkKey> mine;
    db.foreign_network.for_each([&](const ForeignNetworkKey& k, const auto&) {
      if (k.peer_id == s.my_peer_id) mine.push_back(k);
    });
    for (const auto& k : mine) {
      auto it = listed.find({k.peer_id, k.network_name});
      db.foreign_network.update(k, [&](peer_rpc::ForeignNetworkRouteInfoEntry& held) {
        if (it != listed.end()) {
          const auto& fresh = it->second;
          if (held.has_last_update() && fresh.has_last_update()) {
            const auto held_at = proto::to_time_point(held.last_update());
            const auto fresh_at = proto::to_time_point(fresh.last_update());
            // A newer listing replaces the held entry. One whose stamp is more than an hour old is
            // also taken over and gets a new version, even if the listing is no newer.
            if (held_at < fresh_at || wall - held_at > std::chrono::seconds(3600)) {
              *held.mutable_foreign_peer_ids() = fresh.foreign_peer_ids();
              *held.mutable_last_update() = fresh.last_update();
              held.set_network_secret_digest(fresh.network_secret_digest());
              held.set_my_peer_id_for_this_network(fresh.my_peer_id_for_this_network());
              // The version must rise even when two changes fall within one second: held 1000 at
              // second 1000 becomes 1001, and at second 1010 it becomes 1010.
              held.set_version(std::max(held.version() + 1, now_version));
              foreign_changed = true;
            }
          }
        } else if (held.foreign_peer_ids_size() > 0) {
          // A network that is gone is emptied and not erased, because neighbours learn of it
          // through a newer version of the entry. Testing for remaining peers makes this happen
          // once; otherwise every pass would raise the version again.
          held.clear_foreign_peer_ids();
          *held.mutable_last_update() = proto::timestamp_message(wall);
          held.set_version(std::max(held.version() + 1, now_version));
          foreign_changed = true;
        }
      });
      // What stays in the listing after this loop are the networks without an entry of this node,
      // which the next loop inserts.
      if (it != listed.end()) listed.erase(it);
    }
    // Named members rather than a structured binding: the lambdas below capture the entry.
    for (auto& listed_entry : listed) {
      const auto& key = listed_entry.first;
      auto& entry = listed_entry.second;
      const ForeignNetworkKey k{key.first, key.second};
      bool inserted = false;
      // The lambda runs only when the key is absent, which is how an insertion is told from an
      // entry that appeared since the walk above. Such an entry is replaced only by a higher
      // listed version.
      db.foreign_network.get_or_insert_with(k, [&] {
        inserted = true;
        auto e = entry;
        e.set_version(now_version);
        return e;
      });
      if (!inserted)
        db.foreign_network.update(k, [&](peer_rpc::ForeignNetworkRouteInfoEntry& held) {
          if (held.version() < entry.version()) held = entry;
        });
      foreign_changed = true;
    }
    if (foreign_changed) db.version.inc();
  }

  // Trust is settled before the tables are rebuilt, so that peers removed here are already missing
  // from the new routes.
  if (record_changed) {
    auto removed = s.update_credential_trusts();
    co_await s.disconnect_untrusted_peers(removed);
  }
  if (record_changed || conn_changed) {
    s.update_route_table_and_cached_local_conn_bitmap();
    s.update_foreign_network_owner_map();
  }
  if (record_changed) s.update_peer_info_last_update();
  co_return record_changed || conn_changed || foreign_changed;
}

// Keeps the own state current: one refresh per second, and an earlier one whenever an event
// arrives. It holds the service by shared pointer for as long as it runs.
awaitable<void> update_my_peer_info_routine(std::shared_ptr<PeerRouteServiceImpl> service,
                                            RouteSessionManager session_mgr) {
  // The subscription precedes the first refresh, so events raised during that refresh wait in it.
  // Raising the list version then forces a fresh read, which covers changes between the pass in
  // open and this subscription.
  auto events = service->global_ctx->subscribe();
  service->peer_list_version.fetch_add(1);
  auto& clock = service->clock();
  for (;;) {
    if (co_await update_my_infos(*service)) session_mgr.sync_now("update_my_infos");
    bool rebuild = false;
    {
      std::shared_lock lock(service->cost_calculator_mutex);
      // The answer is copied out so that the shared lock is released before the rebuild needs the
      // calculator.
      rebuild = service->cost_calculator->needs_rebuild();
    }
    if (rebuild) {
      velmora::log::event(Level::Debug, kRouteLogTarget, "cost_calculator_need_update", {});
      service->synced_route_info.version.inc();
      service->rebuild_route_tables();
    }
    auto got = co_await velmora::async::select(events.recv_or_cancelled(),
                                               clock.sleep_until_next_tick(std::chrono::seconds(1)));
    // Index 1 is the tick: nothing happened, and the loop starts its next refresh.
    if (got.index() != 0) continue;
    if (!std::get<0>(got)) co_return;  // cancelled
    auto& item = *std::get<0>(got);
    // No event could be delivered, so peer changes may have been missed. The list is treated as
    // changed and the subscription is replaced before the loop goes on.
    if (!item) {
      service->peer_list_version.fetch_add(1);
      events = service->global_ctx->subscribe();
      continue;
    }
    velmora::log::event(Level::Info, kRouteLogTarget, "global event received in update_my_peer_info_routine",
                        {{"event", global_ctx::debug_string(*item)}});
    // These four events change the set of direct neighbours and so force a new read of the peer
    // list. Any other event still leads to an immediate refresh, but with the list already known.
    if (std::holds_alternative<global_ctx::event::PeerAdded>(*item) ||
        std::holds_alternative<global_ctx::event::PeerRemoved>(*item) ||
        std::holds_alternative<global_ctx::event::PeerConnAdded>(*item) ||
        std::holds_alternative<global_ctx::event::PeerConnRemoved>(*item))
      service->peer_list_version.fetch_add(1);
  }
}

// The first pass comes a minute after the start. Since passes are 60 s apart, a peer without a
// route, which expires once older than 90 s, can stay until it is about 150 s old.
awaitable<void> clear_expired_peer(std::shared_ptr<PeerRouteServiceImpl> service) {
  auto& clock = service->clock();
  for (;;) {
    co_await clock.sleep_for(std::chrono::seconds(60));
    auto untrusted = service->clear_expired_once();
    // The records are already gone at this point; closing the connections follows as a separate
    // step because it has to await the peer manager.
    co_await service->disconnect_untrusted_peers(untrusted);
  }
}

}  // namespace tarnwick::peers
