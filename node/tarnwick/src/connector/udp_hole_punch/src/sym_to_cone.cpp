#include "tarnwick/udp_hole_punch/sym_to_cone.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "tarnwick/common/error_constructors.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch::sym_to_cone";
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kAfterSideTask = std::chrono::milliseconds(1000);

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

struct RpcText {
  std::string text;
  std::string message() const { return text; }
};

std::shared_ptr<const std::vector<std::uint16_t>> shuffled_all_ports() {
  std::vector<std::uint16_t> ports(65535);
  std::iota(ports.begin(), ports.end(), std::uint16_t{1});
  std::shuffle(ports.begin(), ports.end(), rng());
  return std::make_shared<const std::vector<std::uint16_t>>(std::move(ports));
}

asio::awaitable<void> send_easy_sym_punch_request(std::shared_ptr<::peer_rpc::UdpHolePunchRpc> stub,
                                                  ::peer_rpc::SendPunchPacketEasySymRequest request) {
  velmora::log::event(Level::Debug, kTarget, "send punch packet for easy sym start",
                      {{"req", request.ShortDebugString()}});
  proto::BaseController controller;
  controller.timeout_ms = 4000;
  auto call = stub->send_punch_packet_easy_sym(controller, std::move(request));
  auto ret = co_await std::move(call);
  velmora::log::event(Level::Debug, kTarget, "send punch packet for easy sym return",
                      {{"ret", ret ? std::string("Ok(())") : ret.error().message()}});
}

asio::awaitable<std::optional<std::uint32_t>> send_hard_sym_punch_request(
    std::shared_ptr<::peer_rpc::UdpHolePunchRpc> stub, ::peer_rpc::SendPunchPacketHardSymRequest request) {
  velmora::log::event(Level::Debug, kTarget, "send punch packet for hard sym start",
                      {{"req", request.ShortDebugString()}});
  proto::BaseController controller;
  controller.timeout_ms = 4000;
  auto call = stub->send_punch_packet_hard_sym(controller, std::move(request));
  auto ret = co_await std::move(call);
  if (!ret) {
    velmora::log::event(Level::Error, kTarget, "failed to send punch packet for hard sym",
                        {{"e", ret.error().message()}});
    co_return std::nullopt;
  }
  co_return ret->next_port_index();
}

// Salvos every 200 ms until a punched socket connects, or 1 s after the side task was first seen finished.
template <class T>
asio::awaitable<Outcome<std::optional<tunnel::TunnelPtr>>> wait_for_punch(
    UdpSocketArray& array, const std::vector<std::uint8_t>& datagram, const UdpEndpoint& remote, std::uint32_t tid,
    const velmora::async::TaskHandle<T>& side, const std::shared_ptr<global_ctx::GlobalCtx>& ctx) {
  auto& clock = ctx->clock();
  std::optional<velmora::async::MonoTime> finish_time;
  for (;;) {
    auto send = array.send_with_all(datagram, remote);
    auto sent = co_await std::move(send);
    if (!sent) co_return velmora::err(std::move(sent).error());
    co_await clock.sleep_for(kTick);
    if (!finish_time && side.is_finished()) finish_time = clock.now();
    if (auto punched = array.try_fetch_punched_socket(tid)) {
      auto connect = connect_with_punched_socket(ctx, punched->socket, remote);
      auto tunnel = co_await std::move(connect);
      if (tunnel) co_return std::optional<tunnel::TunnelPtr>(std::move(*tunnel));
      velmora::log::event(Level::Error, kTarget, "failed to connect with socket", {{"e", tunnel.error().debug_text()}});
      auto back = array.add_new_socket(punched->socket);
      if (!back) co_return velmora::err(std::move(back).error());
    } else {
      velmora::log::event(Level::Debug, kTarget, "no punched socket found, wait for more time");
    }
    if (finish_time && clock.now() >= *finish_time && clock.now() - *finish_time >= kAfterSideTask) {
      co_return std::optional<tunnel::TunnelPtr>{};
    }
  }
}

}  // namespace

std::shared_ptr<velmora::async::Mutex> sym_punch_lock(std::uint32_t peer_id) {
  static std::mutex table_mutex;
  static std::map<std::uint32_t, std::shared_ptr<velmora::async::Mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& entry = table[peer_id];
  if (!entry) entry = std::make_shared<velmora::async::Mutex>();
  return entry;
}

PunchSymToConeHoleServer::PunchSymToConeHoleServer(std::shared_ptr<PunchHoleServerCommon> common)
    : common_(std::move(common)), shuffled_(shuffled_all_ports()) {}

asio::awaitable<Outcome<void>> PunchSymToConeHoleServer::send_punch_packet_easy_sym(
    ::peer_rpc::SendPunchPacketEasySymRequest request) {
  velmora::log::event(Level::Info, kTarget, "send_punch_packet_easy_sym start",
                      {{"request", request.ShortDebugString()}});
  auto ctx = common_->link()->global_ctx();
  std::optional<UdpSocketPtr> socket;
  auto plan = plan_easy_sym_serve(
      request,
      [&](const UdpEndpoint& mapped) {
        socket = common_->find_listener(mapped);
        return socket.has_value();
      },
      [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!plan) co_return velmora::err(std::move(plan).error());
  velmora::log::event(Level::Debug, kTarget, "send_punch_packet_easy_sym send to ports",
                      {{"ports", std::to_string(plan->ports.size())}, {"public_ips", std::to_string(plan->public_ips.size())}});
  for (int pass = 0; pass < 2; ++pass) {
    auto send = send_symmetric_hole_punch_packet(plan->ports, **socket, plan->transaction_id, plan->public_ips, 0,
                                                 plan->ports.size(), common_->clock());
    auto sent = co_await std::move(send);
    if (!sent) co_return velmora::err(sent.error().context("failed to send symmetric hole punch packet"));
  }
  velmora::log::event(Level::Info, kTarget, "send_punch_packet_easy_sym", {{"return", "Ok(())"}});
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<::peer_rpc::SendPunchPacketHardSymResponse>> PunchSymToConeHoleServer::send_punch_packet_hard_sym(
    ::peer_rpc::SendPunchPacketHardSymRequest request) {
  velmora::log::event(Level::Info, kTarget, "try_punch_symmetric start", {{"request", request.ShortDebugString()}});
  auto ctx = common_->link()->global_ctx();
  std::optional<UdpSocketPtr> socket;
  auto plan = plan_hard_sym_serve(
      request,
      [&](const UdpEndpoint& mapped) {
        socket = common_->find_listener(mapped);
        return socket.has_value();
      },
      [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!plan) co_return velmora::err(std::move(plan).error());
  const auto drawn = static_cast<std::uint32_t>(600 + rng()() % 200);
  const std::size_t budget = hard_sym_budget(drawn, plan->round);
  std::size_t next = 0;
  for (int pass = 0; pass < 2; ++pass) {
    auto send = send_symmetric_hole_punch_packet(*shuffled_, **socket, plan->transaction_id, plan->public_ips,
                                                 plan->port_index, budget, common_->clock());
    auto sent = co_await std::move(send);
    if (!sent) co_return velmora::err(sent.error().context("failed to send symmetric hole punch packet randomly"));
    next = *sent;
  }
  ::peer_rpc::SendPunchPacketHardSymResponse response;
  response.set_next_port_index(static_cast<std::uint32_t>(next));
  co_return response;
}

void PunchSymToConeHoleClient::clear_socket_array() {
  std::shared_ptr<UdpSocketArray> dropped;
  std::lock_guard lock(slot_mutex_);
  dropped = std::move(socket_array_);
}

bool PunchSymToConeHoleClient::holds_socket_array() const {
  std::lock_guard lock(slot_mutex_);
  return socket_array_ != nullptr;
}

asio::awaitable<PunchOutcome> PunchSymToConeHoleClient::do_hole_punching(std::uint32_t dst_peer_id,
                                                                         std::uint32_t round,
                                                                         std::uint64_t& last_port_idx,
                                                                         UdpNatType my_nat_info) {
  if (blacklist_->contains(dst_peer_id)) {
    velmora::log::event(Level::Debug, kTarget, "peer is blacklisted, skipping hole punching",
                        {{"dst_peer_id", std::to_string(dst_peer_id)}});
    co_return std::optional<tunnel::TunnelPtr>{};
  }
  auto executor = co_await asio::this_coro::executor;
  auto ctx = link_->global_ctx();
  auto& clock = ctx->clock();
  std::shared_ptr<UdpSocketArray> array;
  {
    std::lock_guard lock(slot_mutex_);
    if (!socket_array_) socket_array_ = std::make_shared<UdpSocketArray>(kSymToConeSockets, executor);
    array = socket_array_;
  }
  auto start = array->start(clock);
  auto started = co_await std::move(start);
  if (!started) co_return velmora::err(std::move(started).error());

  auto stub = link_->udp_hole_punch_rpc(dst_peer_id);
  if (!stub) co_return velmora::err(Error::from_static("peer manager is gone"));
  ::peer_rpc::SelectPunchListenerRequest select;
  select.set_force_new(false);
  select.set_prefer_port_mapping(true);
  proto::BaseController controller;
  controller.timeout_ms = 5000;
  auto select_call = stub->select_punch_listener(controller, select);
  auto selected = co_await std::move(select_call);
  if (!selected) {
    if (selected.error().kind == proto::RpcErrorKind::InvalidServiceKey) blacklist_->insert(dst_peer_id);
    co_return velmora::err(Error::from_source(RpcText{selected.error().message()}));
  }
  if (!selected->has_listener_mapped_addr()) {
    co_return velmora::err(Error::from_static("select_punch_listener response missing listener_mapped_addr"));
  }
  const ::common::SocketAddr remote_message = selected->listener_mapped_addr();
  const UdpEndpoint remote = to_endpoint(remote_message);
  // A peer names where this node sends and connects: never this node itself, loopback or a broadcast.
  auto allowed = check_peer_given_address("select_punch_listener", remote,
                                          [&](const asio::ip::address& ip) { return is_own_overlay_address(*ctx, ip); });
  if (!allowed) co_return velmora::err(std::move(allowed).error());

  // The listener may be reachable as it is.
  {
    auto direct = std::make_shared<UdpSocket>(executor);
    boost::system::error_code ec;
    direct->open(asio::ip::udp::v4(), ec);
    if (!ec) direct->bind(UdpEndpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return velmora::err(common::error_from_io_error(ec));
    auto connect = connect_with_punched_socket(ctx, direct, remote);
    auto tunnel = co_await std::move(connect);
    if (tunnel) co_return std::optional<tunnel::TunnelPtr>(std::move(*tunnel));
  }

  std::vector<asio::ip::address_v4> public_ips;
  auto collector = ctx->get_stun_info_collector();
  if (collector) {
    const ::common::StunInfo info = collector->get_stun_info();
    for (const auto& text : info.public_ip()) {
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address_v4(text, ec);
      if (!ec) public_ips.push_back(ip);
    }
  }
  if (public_ips.empty()) co_return velmora::err(Error::from_static("failed to get public ips"));

  const auto tid = static_cast<std::uint32_t>(rng()());
  const std::vector<std::uint8_t> datagram = punch_datagram(tid);
  array->register_tid(tid);
  struct Unregister {
    UdpSocketArray& array;
    std::uint32_t tid;
    ~Unregister() { array.unregister_tid(tid); }
  } unregister{*array, tid};

  std::optional<std::uint16_t> base_port;
  if (my_nat_info.kind == UdpNatKind::EasySymmetric && collector) {
    auto measure = collector->get_udp_port_mapping(0);
    auto measured = co_await std::move(measure);
    if (measured) {
      base_port = measured->port();
    } else {
      velmora::log::event(Level::Warn, kTarget, "failed to get udp port mapping for easy sym",
                          {{"ret", measured.error().message()}});
    }
  }

  auto first = array->send_with_all(datagram, remote);
  auto first_sent = co_await std::move(first);
  if (!first_sent) co_return velmora::err(std::move(first_sent).error());

  auto ip_messages = [&] {
    google::protobuf::RepeatedPtrField<::common::Ipv4Addr> out;
    for (const auto& ip : public_ips) out.Add()->set_addr(ip.to_uint());
    return out;
  };
  if (base_port) {
    ::peer_rpc::SendPunchPacketEasySymRequest request;
    *request.mutable_listener_mapped_addr() = remote_message;
    *request.mutable_public_ips() = ip_messages();
    request.set_transaction_id(tid);
    request.set_base_port_num(*base_port);
    request.set_max_port_num(kEasySymRequestPorts);
    request.set_is_incremental(my_nat_info.increasing);
    velmora::async::TaskHandle<void> side = velmora::async::spawn(
        executor, send_easy_sym_punch_request(link_->udp_hole_punch_rpc(dst_peer_id), std::move(request)),
        "send_easy_sym_punch_request");
    auto wait = wait_for_punch(*array, datagram, remote, tid, side, ctx);
    auto got = co_await std::move(wait);
    if (!got) co_return velmora::err(std::move(got).error());
    (void)co_await side.join();
    velmora::log::event(Level::Debug, kTarget, "predictable punch task got result",
                        {{"ret_tunnel", *got ? "Some" : "None"}});
    if (*got) co_return std::move(*got);
  }

  ::peer_rpc::SendPunchPacketHardSymRequest request;
  *request.mutable_listener_mapped_addr() = remote_message;
  *request.mutable_public_ips() = ip_messages();
  request.set_transaction_id(tid);
  request.set_port_index(static_cast<std::uint32_t>(last_port_idx & 0xffffffffULL));
  request.set_round(round);
  velmora::async::TaskHandle<std::optional<std::uint32_t>> side = velmora::async::spawn(
      executor, send_hard_sym_punch_request(link_->udp_hole_punch_rpc(dst_peer_id), std::move(request)),
      "send_hard_sym_punch_request");
  auto wait = wait_for_punch(*array, datagram, remote, tid, side, ctx);
  auto got = co_await std::move(wait);
  if (!got) co_return velmora::err(std::move(got).error());
  auto joined = co_await side.join();
  velmora::log::event(Level::Debug, kTarget, "punch task got result", {{"ret_tunnel", *got ? "Some" : "None"}});
  if (joined && *joined) {
    last_port_idx = **joined;
  } else {
    last_port_idx = rng()();
  }
  co_return std::move(*got);
}

}  // namespace tarnwick::udp_hole_punch
