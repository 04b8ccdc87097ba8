#include "tarnwick/udp_hole_punch/cone.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/network/p2p_bind.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch::cone";
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kAfterSideTask = std::chrono::milliseconds(1000);

std::uint32_t random_tid() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

struct RpcText {
  std::string text;
  std::string message() const { return text; }
};

asio::awaitable<void> send_cone_punch_request(std::shared_ptr<::peer_rpc::UdpHolePunchRpc> stub,
                                              ::peer_rpc::SendPunchPacketConeRequest request) {
  proto::BaseController controller;
  controller.timeout_ms = 4000;
  auto call = stub->send_punch_packet_cone(controller, std::move(request));
  auto answered = co_await std::move(call);
  if (!answered) {
    velmora::log::event(Level::Error, kTarget, "failed to call remote send punch packet",
                        {{"e", answered.error().message()}});
  }
}

// The stub is held by the task itself: it may outlive the attempt's frame by a step when cancelled.
asio::awaitable<proto::RpcResult<::peer_rpc::SelectPunchListenerResponse>> select_remote_listener(
    std::shared_ptr<::peer_rpc::UdpHolePunchRpc> stub) {
  ::peer_rpc::SelectPunchListenerRequest select;
  select.set_force_new(false);
  select.set_prefer_port_mapping(true);
  proto::BaseController controller;
  auto call = stub->select_punch_listener(controller, std::move(select));
  co_return co_await std::move(call);
}

asio::awaitable<Outcome<void>> send_local_punch(UdpSocketArray& array, std::uint32_t tid, const UdpEndpoint& to) {
  auto datagram = punch_datagram(tid);
  auto send = array.send_with_all(std::move(datagram), to);
  auto sent = co_await std::move(send);
  if (!sent) co_return velmora::err(sent.error().context("failed to send hole punch packet from local"));
  co_return Outcome<void>{};
}

}  // namespace

bool is_own_overlay_address(const global_ctx::GlobalCtx& ctx, const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto own = ctx.get_ipv4();
    return own && velmora::net::Ipv4Addr{ip.to_v4().to_bytes()} == own->address;
  }
  return connector::is_managed_ipv6(ctx, ip.to_v6());
}

asio::awaitable<PunchOutcome> PunchConeHoleClient::do_hole_punching(std::uint32_t dst_peer_id) {
  if (blacklist_->contains(dst_peer_id)) {
    velmora::log::event(Level::Debug, kTarget, "peer is blacklisted, skipping hole punching",
                        {{"dst_peer_id", std::to_string(dst_peer_id)}});
    co_return std::optional<tunnel::TunnelPtr>{};
  }
  velmora::log::event(Level::Info, kTarget, "start hole punching", {{"dst_peer_id", std::to_string(dst_peer_id)}});
  auto executor = co_await asio::this_coro::executor;
  auto ctx = link_->global_ctx();
  auto& clock = ctx->clock();
  const std::uint32_t tid = random_tid();
  UdpSocketArray array(1, executor);
  auto stub = link_->udp_hole_punch_rpc(dst_peer_id);
  if (!stub) co_return velmora::err(Error::from_static("peer manager is gone"));

  // The peer's listener and this socket's public address each cost a gateway search and a STUN round: the
  // selection runs on the peer while this side binds and resolves its own socket. Its answer is looked at first,
  // as if it had been awaited alone (a peer without the service is blacklisted whatever the resolution gave).
  velmora::async::TaskHandle<proto::RpcResult<::peer_rpc::SelectPunchListenerResponse>> selecting =
      velmora::async::spawn(executor, select_remote_listener(stub), "select_punch_listener");

  std::optional<std::pair<UdpEndpoint, std::optional<upnp::UdpPortMappingLease>>> own;
  UdpSocketPtr socket;
  auto bound = co_await network::bind_to_p2p_interface(executor, 0, clock);
  std::optional<Error> own_failure;
  if (!bound) {
    own_failure = common::error_from_io_error(bound.error());
  } else {
    socket = std::move(*bound);
    boost::system::error_code ec;
    const auto local = socket->local_endpoint(ec);
    if (ec) {
      own_failure = common::io_error_with_context(ec, "failed to get local addr from udp punch socket");
    } else if (auto local_url = velmora::net::Url::parse("udp://0.0.0.0:" + std::to_string(local.port())); !local_url) {
      own_failure = Error::from_static("failed to build the local listener url");
    } else {
      auto resolve = upnp::resolve_udp_public_addr(ctx, std::move(*local_url), socket);
      auto resolved = co_await std::move(resolve);
      if (!resolved) {
        own_failure = resolved.error().context("failed to resolve udp public addr for cone hole punch");
      } else {
        own = std::move(*resolved);
      }
    }
  }

  auto joining = selecting.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return velmora::err(Error::from_text("select_punch_listener ended: " + joined.error().message));
  auto& selected = *joined;
  if (!selected) {
    if (selected.error().kind == proto::RpcErrorKind::InvalidServiceKey) blacklist_->insert(dst_peer_id);
    co_return velmora::err(Error::from_source(RpcText{selected.error().message()}));
  }
  if (!selected->has_listener_mapped_addr()) {
    co_return velmora::err(Error::from_static("select_punch_listener response missing listener_mapped_addr"));
  }
  const ::common::SocketAddr remote_message = selected->listener_mapped_addr();
  const UdpEndpoint remote_mapped_addr = to_endpoint(remote_message);
  // A peer names where this node sends and connects: never this node itself, loopback or a broadcast.
  auto allowed = check_peer_given_address("select_punch_listener", remote_mapped_addr,
                                          [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!allowed) co_return velmora::err(std::move(allowed).error());
  if (own_failure) co_return velmora::err(std::move(*own_failure));

  const UdpEndpoint local_mapped_addr = own->first;
  // Renewed while the attempt runs, removed when it ends.
  const std::optional<upnp::UdpPortMappingLease> lease = std::move(own->second);
  velmora::log::event(Level::Debug, kTarget, "hole punch got remote listener",
                      {{"local_mapped_addr", endpoint_text(local_mapped_addr)},
                       {"remote_mapped_addr", endpoint_text(remote_mapped_addr)}});

  auto added = array.add_new_socket(socket);
  if (!added) co_return velmora::err(std::move(added).error());
  array.register_tid(tid);
  auto first = co_await send_local_punch(array, tid, remote_mapped_addr);
  if (!first) co_return velmora::err(std::move(first).error());

  ::peer_rpc::SendPunchPacketConeRequest request;
  *request.mutable_listener_mapped_addr() = remote_message;
  *request.mutable_dest_addr() = endpoint_message(local_mapped_addr);
  request.set_transaction_id(tid);
  request.set_packet_count_per_batch(kConePacketsPerBatch);
  request.set_packet_batch_count(kConeBatches);
  request.set_packet_interval_ms(kConeIntervalMs);
  // Cancelled with its handle on every way out.
  velmora::async::TaskHandle<void> side =
      velmora::async::spawn(executor, send_cone_punch_request(stub, std::move(request)), "send_cone_punch_request");

  std::optional<velmora::async::MonoTime> finish_time;
  for (;;) {
    if (finish_time && clock.now() - *finish_time >= kAfterSideTask) break;
    co_await clock.sleep_for(kTick);
    if (!finish_time && side.is_finished()) finish_time = clock.now();
    auto punched = array.try_fetch_punched_socket(tid);
    if (!punched) {
      velmora::log::event(Level::Debug, kTarget, "no punched socket found, send some more hole punch packets");
      auto more = co_await send_local_punch(array, tid, remote_mapped_addr);
      if (!more) co_return velmora::err(std::move(more).error());
      continue;
    }
    velmora::log::event(Level::Debug, kTarget, "punched socket found, try connect with it",
                        {{"socket", punched->debug_string()}, {"tid", std::to_string(tid)}});
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto connect = connect_with_punched_socket(ctx, punched->socket, remote_mapped_addr);
      auto tunnel = co_await std::move(connect);
      if (tunnel) {
        velmora::log::event(Level::Info, kTarget, "hole punched", {{"tunnel", endpoint_text(remote_mapped_addr)}});
        co_return std::optional<tunnel::TunnelPtr>(std::move(*tunnel));
      }
      velmora::log::event(Level::Error, kTarget, "failed to connect with socket", {{"e", tunnel.error().debug_text()}});
    }
    auto back = array.add_new_socket(punched->socket);
    if (!back) co_return velmora::err(std::move(back).error());
  }
  co_return std::optional<tunnel::TunnelPtr>{};
}

asio::awaitable<Outcome<void>> PunchConeHoleServer::send_punch_packet_cone(
    ::peer_rpc::SendPunchPacketConeRequest request) {
  auto ctx = common_->link()->global_ctx();
  std::optional<UdpSocketPtr> socket;
  auto plan = plan_cone_serve(
      request,
      [&](const UdpEndpoint& mapped) {
        socket = common_->find_listener(mapped);
        return socket.has_value();
      },
      [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!plan) co_return velmora::err(std::move(plan).error());
  auto& clock = common_->clock();
  for (std::uint32_t batch = 0; batch < plan->batches; ++batch) {
    velmora::log::event(Level::Info, kTarget, "sending hole punching packet", {{"request", request.ShortDebugString()}});
    for (std::uint32_t i = 0; i < plan->packets_per_batch; ++i) {
      const auto datagram = punch_datagram(plan->transaction_id);
      const auto ec = co_await tunnel::send_to(**socket, datagram, plan->dest_addr);
      if (ec) {
        co_await tunnel::rethrow_if_cancelled(ec);
        velmora::log::event(Level::Error, kTarget, "failed to send hole punch packet to dest addr",
                            {{"e", ec.message()}});
      }
    }
    co_await clock.sleep_for(std::chrono::milliseconds(plan->interval_ms));
  }
  co_return Outcome<void>{};
}

}  // namespace tarnwick::udp_hole_punch
