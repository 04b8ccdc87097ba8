#include "tarnwick/tcp_hole_punch/tcp_hole_punch.hpp"

#include <random>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tarnwick/connector/direct_connector_manager.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tcp_hole_punch {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::tcp_hole_punch";
const std::vector<std::uint64_t> kBackoffsMs = {1000, 1000, 4000, 8000};
constexpr auto kLoopWindow = std::chrono::seconds(10);
constexpr auto kAttemptLimit = std::chrono::seconds(3);
constexpr auto kListenWindow = std::chrono::seconds(10);

struct Text {
  std::string text;
  std::string message() const { return text; }
};

int own_tcp_nat_type(const global_ctx::GlobalCtx& ctx) {
  auto collector = ctx.get_stun_info_collector();
  if (!collector) return 0;
  const int t = collector->get_stun_info().tcp_nat_type();
  return (t < 0 || t > 9) ? 0 : t;
}

tcp::endpoint to_tcp(const udp_hole_punch::UdpEndpoint& ep) { return tcp::endpoint(ep.address(), ep.port()); }

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::mt19937& rng() {
  thread_local std::mt19937 r{std::random_device{}()};
  return r;
}

asio::awaitable<void> run_loop(std::shared_ptr<PunchPeerLink> link, tcp::endpoint remote, std::uint16_t port,
                               std::uint32_t peer_id) {
  auto loop = punch_connect_loop(std::move(link), remote, port, true, 5, peer_id);
  (void)co_await std::move(loop);
}

}  // namespace

bool tcp_nat_type_unpunchable(int t) { return t <= 0 || t > 9 || t == 6 || t == 8 || t == 9; }

std::string peer_task_key_text(const TcpPunchTaskInfo& info) {
  return "TcpPunchTaskInfo { dst_peer_id: " + std::to_string(info.dst_peer_id) + " }";
}

Outcome<tcp::endpoint> plan_tcp_exchange(const ::peer_rpc::TcpHolePunchRequest& request,
                                         const std::function<bool(const asio::ip::address&)>& is_own) {
  if (!request.has_connector_mapped_addr()) return velmora::err(Error::from_static("connector_mapped_addr is required"));
  const auto a = udp_hole_punch::to_endpoint(request.connector_mapped_addr());
  switch (udp_hole_punch::check_destination(a, is_own)) {
    case udp_hole_punch::DestinationVerdict::Malformed:
      velmora::log::event(Level::Warn, kTarget, "tcp hole punch rpc invalid connector addr",
                          {{"a_mapped_addr", udp_hole_punch::endpoint_text(a)}});
      return velmora::err(Error::from_static("connector_mapped_addr is malformed"));
    case udp_hole_punch::DestinationVerdict::NotAllowed:
      return velmora::err(Error::from_static("exchange_mapped_addr destination not allowed"));
    case udp_hole_punch::DestinationVerdict::Allowed: break;
  }
  return to_tcp(a);
}

asio::awaitable<velmora::Result<std::uint16_t, std::error_code>> select_local_port(bool is_v6) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint bind_addr(is_v6 ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::address(asio::ip::address_v4::any()),
                                0);
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  acceptor.open(bind_addr.protocol(), ec);
  if (!ec) acceptor.bind(bind_addr, ec);
  if (!ec) acceptor.listen(1, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) co_return velmora::err(std::error_code(ec.value(), std::system_category()));
  velmora::log::event(Level::Debug, kTarget, "tcp hole punch selected local port",
                      {{"bind_addr", endpoint_text(bind_addr)}, {"port", std::to_string(local.port())}});
  co_return local.port();
}

asio::awaitable<Outcome<void>> punch_connect_loop(std::shared_ptr<PunchPeerLink> link, tcp::endpoint remote,
                                                  std::uint16_t local_port, bool is_client, std::uint32_t max_attempts,
                                                  std::uint32_t peer_id) {
  velmora::log::event(Level::Info, kTarget, "tcp hole punch server start connect loop",
                      {{"a_mapped_addr", endpoint_text(remote)}, {"local_port", std::to_string(local_port)}});
  auto& clock = link->global_ctx()->clock();
  auto url = tunnel::Url::parse("tcp://" + endpoint_text(remote));
  if (!url) co_return velmora::err(Error::from_text("bad remote address " + endpoint_text(remote)));
  const tcp::endpoint bind(remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                    : asio::ip::address(asio::ip::address_v4::any()),
                           local_port);
  const auto start = clock.now();
  std::uint32_t attempts = 0;
  while (clock.now() - start < kLoopWindow && attempts < max_attempts) {
    ++attempts;
    tunnel::TcpTunnelConnector connector(*url);
    connector.set_bind_addrs({bind});
    connector.set_resolved_addr(remote);
    auto connect = connector.connect();
    auto got = co_await velmora::async::timeout(clock, kAttemptLimit, std::move(connect));
    if (got && *got) {
      tunnel::TunnelPtr conn = std::move(**got);
      Outcome<void> added;
      if (is_client) {
        auto add = link->add_client_tunnel(std::move(conn), peer_id);
        added = co_await std::move(add);
      } else {
        auto add = link->add_tunnel_as_server(std::move(conn));
        added = co_await std::move(add);
      }
      if (added) {
        velmora::log::event(Level::Info, kTarget, "tcp hole punch server connected and added tunnel",
                            {{"a_mapped_addr", endpoint_text(remote)}, {"local_port", std::to_string(local_port)},
                             {"attempts", std::to_string(attempts)}, {"is_client", is_client ? "true" : "false"}});
        co_return Outcome<void>{};
      }
      velmora::log::event(Level::Error, kTarget, "tcp hole punch server connected and added client tunnel failed",
                          {{"a_mapped_addr", endpoint_text(remote)}, {"e", added.error().message()}});
      continue;
    }
    velmora::log::event(Level::Trace, kTarget, "tcp hole punch server connect attempt failed",
                        {{"a_mapped_addr", endpoint_text(remote)}, {"attempts", std::to_string(attempts)}});
    co_await clock.sleep_for(std::chrono::milliseconds(10 + rng()() % 90));
  }
  velmora::log::event(Level::Warn, kTarget, "tcp hole punch server connect loop timeout",
                      {{"a_mapped_addr", endpoint_text(remote)}, {"local_port", std::to_string(local_port)},
                       {"attempts", std::to_string(attempts)}});
  co_return velmora::err(Error::from_static("tcp hole punch server connect loop timeout"));
}

asio::awaitable<std::vector<TcpPunchTaskInfo>> select_tcp_punch_candidates(TcpHolePunchConnectorData& data, int own,
                                                                           bool quiet) {
  std::vector<TcpPunchTaskInfo> out;
  auto ctx = data.link->global_ctx();
  const auto flags = ctx->get_flags();
  const std::uint32_t my_id = data.link->my_peer_id();
  const auto now = ctx->clock().now();
  auto routes = co_await data.link->list_routes();
  for (const auto& route : routes) {
    const std::uint32_t peer_id = route.peer_id();
    const bool recent = data.link->is_recent_unconnected_peer(peer_id, now);
    if (!connector::route_wants_direct_link(route, flags, recent, false)) continue;
    if (peer_id == my_id) continue;
    if (data.blacklist->contains(peer_id)) {
      if (!quiet) {
        velmora::log::event(Level::Debug, kTarget, "tcp hole punch task collect skip blacklisted",
                            {{"peer_id", std::to_string(peer_id)}});
      }
      continue;
    }
    if (data.link->has_peer(peer_id)) continue;
    int peer_type = route.has_stun_info() ? static_cast<int>(route.stun_info().tcp_nat_type()) : 0;
    if (peer_type < 0 || peer_type > 9) peer_type = 0;
    if (peer_type == 0) {
      if (!quiet) {
        velmora::log::event(Level::Debug, kTarget, "tcp hole punch task collect skip peer unknown",
                            {{"peer_id", std::to_string(peer_id)}});
      }
      continue;
    }
    if (!quiet) {
      velmora::log::event(Level::Info, kTarget, "tcp hole punch task collect add peer",
                          {{"peer_id", std::to_string(peer_id)}, {"my_peer_id", std::to_string(my_id)},
                           {"my_tcp_nat_type", std::to_string(own)}, {"peer_tcp_nat_type", std::to_string(peer_type)}});
    }
    out.push_back(TcpPunchTaskInfo{peer_id});
  }
  co_return out;
}

asio::awaitable<std::vector<TcpPunchTaskInfo>> collect_peers_need_task(TcpHolePunchConnectorData& data) {
  const int own = own_tcp_nat_type(*data.link->global_ctx());
  if (tcp_nat_type_unpunchable(own)) {
    velmora::log::event(Level::Trace, kTarget, "tcp hole punch task collect skipped (symmetric)",
                        {{"my_tcp_nat_type", std::to_string(own)}});
    co_return std::vector<TcpPunchTaskInfo>{};
  }
  data.blacklist->sweep();
  auto selecting = select_tcp_punch_candidates(data, own, false);
  co_return co_await std::move(selecting);
}

asio::awaitable<bool> look_for_new_tcp_punch_candidates(TcpHolePunchConnectorData& data) {
  const int own = own_tcp_nat_type(*data.link->global_ctx());
  if (tcp_nat_type_unpunchable(own)) co_return false;
  auto selecting = select_tcp_punch_candidates(data, own, true);
  const auto candidates = co_await std::move(selecting);
  co_return data.listed.announce_new(candidates);
}

asio::awaitable<Outcome<void>> do_punch_as_initiator(std::shared_ptr<TcpHolePunchConnectorData> data,
                                                     std::uint32_t dst_peer_id) {
  auto ctx = data->link->global_ctx();
  auto& clock = ctx->clock();
  const int own = own_tcp_nat_type(*ctx);
  if (tcp_nat_type_unpunchable(own)) {
    velmora::log::event(Level::Debug, kTarget, "tcp hole punch initiator skipped (symmetric)");
    co_return Outcome<void>{};
  }
  auto selected = co_await select_local_port(false);
  if (!selected) co_return velmora::err(Error::from_source(selected.error()));
  const std::uint16_t local_port = *selected;
  auto collector = ctx->get_stun_info_collector();
  if (!collector) co_return velmora::err(Error::from_static("failed to get tcp port mapping"));
  auto query = collector->get_tcp_port_mapping(local_port);
  auto mapped = co_await std::move(query);
  if (!mapped) co_return velmora::err(Error::wrap_formatted(Text{mapped.error().message()}, "failed to get tcp port mapping"));
  velmora::log::event(Level::Info, kTarget, "tcp hole punch initiator got mapped addr, start rpc exchange",
                      {{"dst_peer_id", std::to_string(dst_peer_id)}, {"local_port", std::to_string(local_port)},
                       {"mapped_addr", udp_hole_punch::endpoint_text(*mapped)}});
  auto stub = data->link->tcp_hole_punch_rpc(dst_peer_id);
  if (!stub) co_return velmora::err(Error::from_static("peer manager is gone"));
  proto::BaseController controller;
  controller.timeout_ms = 6000;
  ::peer_rpc::TcpHolePunchRequest request;
  *request.mutable_connector_mapped_addr() = udp_hole_punch::endpoint_message(*mapped);
  auto call = stub->exchange_mapped_addr(controller, std::move(request));
  auto answered = co_await std::move(call);
  if (!answered) {
    if (answered.error().kind == proto::RpcErrorKind::InvalidServiceKey) data->blacklist->insert(dst_peer_id);
    co_return velmora::err(Error::from_source(Text{answered.error().message()}));
  }
  if (!answered->has_listener_mapped_addr()) {
    co_return velmora::err(Error::from_static("listener_mapped_addr is required"));
  }
  const auto remote_udp = udp_hole_punch::to_endpoint(answered->listener_mapped_addr());
  auto allowed = udp_hole_punch::check_peer_given_address(
      "exchange_mapped_addr", remote_udp,
      [&](const asio::ip::address& ip) { return udp_hole_punch::is_own_overlay_address(*ctx, ip); });
  if (!allowed) co_return velmora::err(std::move(allowed).error());
  const tcp::endpoint remote = to_tcp(remote_udp);
  velmora::log::event(Level::Info, kTarget, "tcp hole punch initiator rpc returned",
                      {{"dst_peer_id", std::to_string(dst_peer_id)}, {"remote_mapped_addr", endpoint_text(remote)}});
  auto loop = punch_connect_loop(data->link, remote, local_port, false, 1, dst_peer_id);
  auto looped = co_await std::move(loop);
  if (looped) {
    velmora::log::event(Level::Info, kTarget,
                        "tcp hole punch initiator connected to remote mapped addr with simultaneous connection",
                        {{"dst_peer_id", std::to_string(dst_peer_id)}, {"remote_mapped_addr", endpoint_text(remote)}});
    co_return Outcome<void>{};
  }
  velmora::log::event(Level::Debug, kTarget, "tcp hole punch initiator sent syn to remote mapped addr",
                      {{"dst_peer_id", std::to_string(dst_peer_id)}, {"remote_mapped_addr", endpoint_text(remote)}});
  auto url = tunnel::Url::parse("tcp://0.0.0.0:" + std::to_string(local_port));
  if (!url) co_return velmora::err(Error::from_static("bad listener url"));
  tunnel::TcpTunnelListener listener(*url);
  auto listening = co_await listener.listen();
  if (!listening) co_return velmora::err(Error::from_source(std::move(listening).error()));
  velmora::log::event(Level::Info, kTarget, "tcp hole punch initiator listening",
                      {{"dst_peer_id", std::to_string(dst_peer_id)}, {"local_port", std::to_string(local_port)}});
  // The window ends at the first tunnel that was accepted and added: the peer is connected then.
  const auto deadline = clock.now() + kListenWindow;
  while (clock.now() < deadline) {
    auto accept = listener.accept();
    auto got = co_await velmora::async::timeout(clock, deadline - clock.now(), std::move(accept));
    if (!got) break;
    if (!*got) {
      velmora::log::event(Level::Error, kTarget, "tcp hole punch accept error: " + got->error().message());
      continue;
    }
    auto add = data->link->add_tunnel_as_server(std::move(**got));
    auto added = co_await std::move(add);
    if (added) {
      velmora::log::event(Level::Info, kTarget, "tcp hole punch initiator accepted and added server tunnel",
                          {{"dst_peer_id", std::to_string(dst_peer_id)}});
      co_return Outcome<void>{};
    }
    velmora::log::event(Level::Error, kTarget, "tcp hole punch add tunnel error: " + added.error().message());
  }
  co_return velmora::err(Error::from_static("deadline has elapsed"));
}

asio::awaitable<std::vector<TcpPunchTaskInfo>> TcpPunchTaskLauncher::collect_task_keys(
    std::shared_ptr<TcpHolePunchConnectorData> data) {
  auto keys = co_await collect_peers_need_task(*data);
  data->listed.set_listed(keys);
  co_return keys;
}

namespace {

asio::awaitable<peers::PeerTaskResult> tcp_punch_task(std::shared_ptr<TcpHolePunchConnectorData> data,
                                                      std::uint32_t dst_peer_id) {
  auto& clock = data->link->global_ctx()->clock();
  udp_hole_punch::BackOff backoff{kBackoffsMs, 0};
  // As for UDP: the first attempt runs at once (the task starts when the peer is found, a second's wait there only
  // delays the first connection); the schedule's delays come between attempts.
  bool first_attempt = true;
  for (;;) {
    if (!std::exchange(first_attempt, false)) co_await backoff.sleep_for_next_backoff(clock);
    auto attempt = do_punch_as_initiator(data, dst_peer_id);
    auto done = co_await std::move(attempt);
    if (done) co_return peers::PeerTaskResult{};
    velmora::log::event(Level::Error, kTarget, "do_punch_as_initiator", {{"error", done.error().debug_text()}});
    if (data->blacklist->contains(dst_peer_id)) {
      velmora::log::event(Level::Warn, kTarget, "tcp hole punch initiator skipped (blacklisted)",
                          {{"dst_peer_id", std::to_string(dst_peer_id)}});
      co_return peers::PeerTaskResult{};
    }
  }
}

}  // namespace

asio::awaitable<peers::PeerTaskHandle> TcpPunchTaskLauncher::start_task(std::shared_ptr<TcpHolePunchConnectorData> data,
                                                                        TcpPunchTaskInfo key) {
  auto executor = co_await asio::this_coro::executor;
  co_return velmora::async::spawn(executor, tcp_punch_task(std::move(data), key.dst_peer_id), "tcp punch task");
}

TcpHolePunchServer::TcpHolePunchServer(std::shared_ptr<PunchPeerLink> link, asio::any_io_executor executor)
    : link_(link),
      executor_(std::move(executor)),
      limiter_(link->global_ctx()->clock(), kTcpRequestBurst, kTcpRequestRefill),
      refusals_(link->global_ctx()->clock()) {}

proto::RpcTask<::peer_rpc::TcpHolePunchResponse> TcpHolePunchServer::exchange_mapped_addr(
    proto::BaseController controller, ::peer_rpc::TcpHolePunchRequest request) {
  const std::uint32_t from = controller.from_peer_id.value_or(0);
  constexpr std::string_view kMethod = "exchange_mapped_addr";
  if (!limiter_.admit(from)) {
    refusals_.refused(kMethod, "rate limited", from);
    co_return velmora::err(proto::RpcError::execution("punch request rate limited"));
  }
  auto ctx = link_->global_ctx();
  const int own = own_tcp_nat_type(*ctx);
  if (own == 0) {
    velmora::log::event(Level::Warn, kTarget, "tcp hole punch rpc rejected (unknown)");
    co_return velmora::err(proto::RpcError::execution("tcp nat type unknown not supported"));
  }
  auto plan = plan_tcp_exchange(request, [&](const asio::ip::address& ip) {
    return udp_hole_punch::is_own_overlay_address(*ctx, ip);
  });
  if (!plan) {
    refusals_.refused(kMethod, plan.error().message(), from);
    co_return velmora::err(proto::RpcError::execution(plan.error().message()));
  }
  {
    std::lock_guard lock(mutex_);
    for (auto it = loops_.begin(); it != loops_.end();) it = it->second.is_finished() ? loops_.erase(it) : std::next(it);
    if (loops_.count(from) != 0 || loops_.size() >= kMaxConnectLoops) {
      refusals_.refused(kMethod, "connect loops busy", from);
      co_return velmora::err(proto::RpcError::execution("punch request rate limited"));
    }
  }
  auto selected = co_await select_local_port(plan->address().is_v6());
  if (!selected) co_return velmora::err(proto::RpcError::execution(selected.error().message()));
  auto collector = ctx->get_stun_info_collector();
  if (!collector) co_return velmora::err(proto::RpcError::execution("failed to get tcp port mapping"));
  auto query = collector->get_tcp_port_mapping(*selected);
  auto mapped = co_await std::move(query);
  if (!mapped) co_return velmora::err(proto::RpcError::execution("failed to get tcp port mapping"));
  velmora::log::event(Level::Info, kTarget, "tcp hole punch rpc responding with listener mapped addr and start connecting",
                      {{"a_mapped_addr", endpoint_text(*plan)}, {"local_port", std::to_string(*selected)},
                       {"mapped_addr", udp_hole_punch::endpoint_text(*mapped)}});
  {
    std::lock_guard lock(mutex_);
    loops_[from] = velmora::async::spawn(executor_, run_loop(link_, *plan, *selected, from), "tcp punch connect loop");
  }
  ::peer_rpc::TcpHolePunchResponse response;
  *response.mutable_listener_mapped_addr() = udp_hole_punch::endpoint_message(*mapped);
  co_return response;
}

TcpHolePunchConnector::TcpHolePunchConnector(std::shared_ptr<PunchPeerLink> link, asio::any_io_executor executor)
    : data_(std::make_shared<TcpHolePunchConnectorData>()),
      server_(std::make_shared<TcpHolePunchServer>(link, executor)),
      tasks_(std::make_shared<TcpPunchTaskLauncher>(), data_, nullptr, link->global_ctx()->clock()) {
  data_->link = link;
  data_->blacklist = std::make_shared<PunchBlacklist>(link->global_ctx()->clock());
}

void TcpHolePunchConnector::run(rpc::ServiceRegistry& registry, const std::string& network_name,
                                const asio::any_io_executor& executor) {
  tasks_.start(executor);
  auto& clock = data_->link->global_ctx()->clock();
  watch_ = velmora::async::spawn(executor, udp_hole_punch::run_candidate_watch(clock, watch_hooks()),
                                 "tcp punch candidate watch");
  registry.register_service(std::make_shared<::peer_rpc::TcpHolePunchRpcServer>(server_), network_name);
}

udp_hole_punch::CandidateWatchHooks TcpHolePunchConnector::watch_hooks() {
  std::weak_ptr<TcpHolePunchConnectorData> weak = data_;
  udp_hole_punch::CandidateWatchHooks hooks;
  hooks.inputs_stamp = [weak]() -> asio::awaitable<std::optional<std::uint64_t>> {
    auto data = weak.lock();
    if (!data) co_return std::nullopt;
    auto stamping = data->link->routes_stamp();
    auto routes = co_await std::move(stamping);
    if (!routes) co_return std::nullopt;
    // The own TCP NAT type is part of what the selection reads.
    co_return *routes * 16 + static_cast<std::uint64_t>(own_tcp_nat_type(*data->link->global_ctx()));
  };
  hooks.look = [weak]() -> asio::awaitable<bool> {
    auto data = weak.lock();
    if (!data) co_return false;
    auto looking = look_for_new_tcp_punch_candidates(*data);
    co_return co_await std::move(looking);
  };
  hooks.wake = tasks_.waker();
  hooks.inputs_changes = [weak]() -> std::shared_ptr<velmora::async::Notifier> {
    auto data = weak.lock();
    return data ? data->link->routes_changes() : nullptr;
  };
  return hooks;
}

}  // namespace tarnwick::tcp_hole_punch
