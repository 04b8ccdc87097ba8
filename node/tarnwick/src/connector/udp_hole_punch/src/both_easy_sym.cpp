#include "tarnwick/udp_hole_punch/both_easy_sym.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch::both_easy_sym";
constexpr auto kPass = std::chrono::milliseconds(100);
constexpr auto kInitiatorWindow = std::chrono::milliseconds(6000);

struct RpcText {
  std::string text;
  std::string message() const { return text; }
};

asio::awaitable<void> server_punching_task(std::shared_ptr<UdpSocketArray> array, std::vector<std::uint8_t> datagram,
                                           std::shared_ptr<PunchHoleServerCommon> common, BothEasyServePlan plan) {
  auto& clock = common->clock();
  const auto start = clock.now();
  std::vector<ListenerPtr> listeners;
  std::vector<std::pair<UdpSocketPtr, UdpEndpoint>> punched;
  while (clock.now() - start < std::chrono::milliseconds(plan.window_ms)) {
    auto send = array->send_with_all(datagram, plan.destination);
    auto sent = co_await std::move(send);
    if (!sent) {
      velmora::log::event(Level::Error, kTarget, "failed to send hole punch packet", {{"e", sent.error().message()}});
      break;
    }
    co_await clock.sleep_for(kPass);
    if (auto s = array->try_fetch_punched_socket(plan.transaction_id)) {
      velmora::log::event(Level::Info, kTarget, "got punched socket in both easy sym",
                          {{"s", s->debug_string()}, {"transaction_id", std::to_string(plan.transaction_id)}});
      boost::system::error_code ec;
      const auto local = s->socket->local_endpoint(ec);
      if (ec) {
        velmora::log::event(Level::Warn, kTarget, "failed to get local addr from punched socket");
        continue;
      }
      const UdpEndpoint remote = s->remote_addr;
      // Frees the port for the listener (nothing else holds the socket now).
      s->socket->close(ec);
      s.reset();
      auto build = new_punch_listener(common->link(), false, local.port());
      auto built = co_await std::move(build);
      if (!built) {
        velmora::log::event(Level::Warn, kTarget, "failed to create listener", {{"e", built.error().message()}});
        continue;
      }
      (*built)->last_select_time->store(clock.now());
      punched.emplace_back((*built)->socket, remote);
      listeners.push_back(std::move(*built));
    }
    for (const auto& l : listeners) {
      const auto n = l->conn_counter ? l->conn_counter->get() : std::nullopt;
      if (n && *n > 0) {
        velmora::log::event(Level::Info, kTarget, "got punched listener", {{"l", l->debug_string()}});
        break;
      }
    }
    for (const auto& [socket, remote] : punched) {
      const auto ec = tunnel::try_send_to(*socket, datagram, remote);
      velmora::log::event(Level::Debug, kTarget, "send hole punch packet to punched remote",
                          {{"send_remote_ret", ec ? ec.message() : std::string("Ok")}});
    }
  }
  for (auto& l : listeners) {
    const auto n = l->conn_counter ? l->conn_counter->get() : std::nullopt;
    if (n && *n > 0) common->add_listener(std::move(l));
  }
}

}  // namespace

std::uint16_t shift_predicted_port(std::uint16_t base, bool incremental) {
  if (incremental) return static_cast<std::uint16_t>(std::min<int>(base + kBothEasyShift, 0xffff));
  return static_cast<std::uint16_t>(std::max<int>(base - kBothEasyShift, 0));
}

asio::awaitable<PunchOutcome> PunchBothEasySymHoleClient::do_hole_punching(std::uint32_t dst_peer_id,
                                                                           UdpNatType my_nat_info,
                                                                           UdpNatType peer_nat_info, bool& is_busy) {
  if (blacklist_->contains(dst_peer_id)) {
    velmora::log::event(Level::Debug, kTarget, "peer is blacklisted, skipping hole punching",
                        {{"dst_peer_id", std::to_string(dst_peer_id)}});
    co_return std::optional<tunnel::TunnelPtr>{};
  }
  is_busy = false;
  auto executor = co_await asio::this_coro::executor;
  auto ctx = link_->global_ctx();
  auto& clock = ctx->clock();
  UdpSocketArray array(kBothEasySockets, executor);
  auto start = array.start(clock);
  auto started = co_await std::move(start);
  if (!started) co_return velmora::err(std::move(started).error());
  auto collector = ctx->get_stun_info_collector();
  if (!collector) co_return velmora::err(Error::from_static("failed to get udp port mapping"));
  auto probe = collector->get_udp_port_mapping(0);
  auto probed = co_await std::move(probe);
  if (!probed) {
    co_return velmora::err(Error::wrap_formatted(RpcText{probed.error().message()}, "failed to get udp port mapping"));
  }
  if (probed->address().is_v6()) co_return velmora::err(Error::from_static("ipv6 is not supported"));
  if (my_nat_info.kind != UdpNatKind::EasySymmetric) {
    co_return velmora::err(Error::from_static("me_is_incremental is required"));
  }
  if (peer_nat_info.kind != UdpNatKind::EasySymmetric) {
    co_return velmora::err(Error::from_static("peer_is_incremental is required"));
  }
  auto stub = link_->udp_hole_punch_rpc(dst_peer_id);
  if (!stub) co_return velmora::err(Error::from_static("peer manager is gone"));
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto tid = static_cast<std::uint32_t>(rng());
  array.register_tid(tid);
  proto::BaseController controller;
  controller.timeout_ms = 2000;
  ::peer_rpc::SendPunchPacketBothEasySymRequest request;
  request.set_udp_socket_count(kBothEasySockets);
  request.mutable_public_ip()->set_addr(probed->address().to_v4().to_uint());
  request.set_transaction_id(tid);
  request.set_dst_port_num(shift_predicted_port(probed->port(), my_nat_info.increasing));
  request.set_wait_time_ms(5000);
  auto call = stub->send_punch_packet_both_easy_sym(controller, std::move(request));
  auto answered = co_await std::move(call);
  if (!answered) {
    if (answered.error().kind == proto::RpcErrorKind::InvalidServiceKey) blacklist_->insert(dst_peer_id);
    co_return velmora::err(Error::from_source(RpcText{answered.error().message()}));
  }
  if (answered->is_busy()) {
    is_busy = true;
    co_return velmora::err(Error::from_static("remote is busy"));
  }
  if (!answered->has_base_mapped_addr()) co_return velmora::err(Error::from_static("remote_mapped_addr is required"));
  UdpEndpoint remote = to_endpoint(answered->base_mapped_addr());
  remote.port(shift_predicted_port(remote.port(), peer_nat_info.increasing));
  auto allowed = check_peer_given_address("send_punch_packet_both_easy_sym", remote,
                                          [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!allowed) co_return velmora::err(std::move(allowed).error());
  const auto window_start = clock.now();
  velmora::log::event(Level::Debug, kTarget, "start send hole punch packet for both easy sym",
                      {{"remote_mapped_addr", endpoint_text(remote)}, {"remote_ret", answered->ShortDebugString()}});
  while (clock.now() - window_start < kInitiatorWindow) {
    auto send = array.send_with_all(punch_datagram(tid), remote);
    auto sent = co_await std::move(send);
    if (!sent) co_return velmora::err(std::move(sent).error());
    co_await clock.sleep_for(kPass);
    auto punched = array.try_fetch_punched_socket(tid);
    if (!punched) continue;
    velmora::log::event(Level::Info, kTarget, "got punched socket in both easy sym",
                        {{"socket", punched->debug_string()}, {"remote_mapped_addr", endpoint_text(remote)},
                         {"tid", std::to_string(tid)}});
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto connect = connect_with_punched_socket(ctx, punched->socket, remote);
      auto tunnel = co_await std::move(connect);
      if (tunnel) co_return std::optional<tunnel::TunnelPtr>(std::move(*tunnel));
      velmora::log::event(Level::Error, kTarget, "failed to connect with socket", {{"e", tunnel.error().debug_text()}});
    }
    auto back = array.add_new_socket(punched->socket);
    if (!back) co_return velmora::err(std::move(back).error());
  }
  co_return std::optional<tunnel::TunnelPtr>{};
}

asio::awaitable<Outcome<::peer_rpc::SendPunchPacketBothEasySymResponse>>
PunchBothEasySymHoleServer::send_punch_packet_both_easy_sym(::peer_rpc::SendPunchPacketBothEasySymRequest request) {
  velmora::log::event(Level::Info, kTarget, "send_punch_packet_both_easy_sym start",
                      {{"request", request.ShortDebugString()}});
  ::peer_rpc::SendPunchPacketBothEasySymResponse busy;
  busy.set_is_busy(true);
  auto slot = slot_mutex_.try_lock();
  if (!slot || (task_.valid() && !task_.is_finished())) co_return busy;
  auto ctx = common_->link()->global_ctx();
  auto plan = plan_both_easy_sym_serve(request,
                                       [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!plan) co_return velmora::err(std::move(plan).error());
  auto collector = ctx->get_stun_info_collector();
  if (!collector) co_return velmora::err(Error::from_static("failed to get udp port mapping"));
  auto probe = collector->get_udp_port_mapping(0);
  auto probed = co_await std::move(probe);
  if (!probed) {
    co_return velmora::err(Error::wrap_formatted(RpcText{probed.error().message()}, "failed to get udp port mapping"));
  }
  auto executor = co_await asio::this_coro::executor;
  auto array = std::make_shared<UdpSocketArray>(plan->socket_count, executor);
  auto start = array->start(common_->clock());
  auto started = co_await std::move(start);
  if (!started) co_return velmora::err(std::move(started).error());
  array->register_tid(plan->transaction_id);
  auto datagram = punch_datagram(plan->transaction_id);
  auto body = server_punching_task(array, std::move(datagram), common_, *plan);
  task_ = velmora::async::spawn(executor, std::move(body), "both easy sym server punching");
  ::peer_rpc::SendPunchPacketBothEasySymResponse response;
  response.set_is_busy(false);
  *response.mutable_base_mapped_addr() = endpoint_message(*probed);
  co_return response;
}

}  // namespace tarnwick::udp_hole_punch
