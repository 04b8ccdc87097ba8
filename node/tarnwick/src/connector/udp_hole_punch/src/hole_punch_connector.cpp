#include "tarnwick/udp_hole_punch/hole_punch_connector.hpp"

#include <cstdlib>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "tarnwick/connector/direct_connector_manager.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch";
const std::vector<std::uint64_t> kConeBackoffsMs = {1000, 1000, 2000, 4000, 4000, 8000, 8000, 16000};
const std::vector<std::uint64_t> kSymToConeBackoffsMs = {1000, 1000, 2000, 4000, 4000, 8000, 8000, 16000, 64000};
// A task's first attempt runs at once, the schedule's delays come between attempts: the task starts when the peer
// is found, and a second's wait there only delays the first punch. A step back never reaches a zero delay.

bool parent_pid_present() { return std::getenv("VELMORA_PARENT_PID") != nullptr; }

void maybe_request_nat_refresh(const global_ctx::GlobalCtx& ctx) {
  auto collector = ctx.get_stun_info_collector();
  if (!collector || !parent_pid_present() || ctx.get_flags().disable_sym_hole_punching()) return;
  const auto own = udp_nat_type_from(collector->get_stun_info().udp_nat_type());
  if (own && own->symmetric()) collector->request_udp_nat_refresh();
}


}  // namespace

UdpNatType own_udp_nat_type(const global_ctx::GlobalCtx& ctx) {
  auto collector = ctx.get_stun_info_collector();
  if (!collector) return UdpNatType{};
  return udp_nat_type_from(collector->get_stun_info().udp_nat_type()).value_or(UdpNatType{});
}

asio::awaitable<std::vector<PunchTaskInfo>> select_punch_candidates(UdpHolePunchConnectorData& data, UdpNatType own,
                                                                    bool quiet) {
  std::vector<PunchTaskInfo> out;
  auto ctx = data.link->global_ctx();
  const std::uint32_t my_id = data.link->my_peer_id();
  const auto flags = ctx->get_flags();
  const auto now = ctx->clock().now();
  auto routes = co_await data.link->list_routes();
  for (const auto& route : routes) {
    const std::uint32_t peer_id = route.peer_id();
    const bool recent = data.link->is_recent_unconnected_peer(peer_id, now);
    if (!connector::route_wants_direct_link(route, flags, recent, false)) continue;
    UdpNatType peer;
    if (route.has_stun_info()) {
      const auto t = udp_nat_type_from(static_cast<int>(route.stun_info().udp_nat_type()));
      if (!t) continue;
      peer = *t;
    }
    if (data.blacklist->contains(peer_id)) {
      if (!quiet) {
        velmora::log::event(Level::Debug, kTarget, "peer is blacklisted, skipping",
                            {{"peer_id", std::to_string(peer_id)}});
      }
      continue;
    }
    if (peer_id == my_id || data.link->has_peer(peer_id)) continue;
    const auto method = select_punch_method(own, peer, flags.disable_sym_hole_punching());
    // A both-easy pair is punched by the end with the smaller peer id only.
    const bool keep = method == UdpPunchMethod::Cone || method == UdpPunchMethod::SymToCone ||
                      (method == UdpPunchMethod::BothEasySym && my_id < peer_id);
    if (!keep) {
      if (!quiet && parent_pid_present() && !flags.disable_sym_hole_punching() && own.symmetric() &&
          peer.symmetric() && (own.kind == UdpNatKind::HardSymmetric || peer.kind == UdpNatKind::HardSymmetric)) {
        if (auto collector = ctx->get_stun_info_collector()) collector->request_udp_nat_refresh();
      }
      continue;
    }
    if (!quiet) {
      velmora::log::event(Level::Info, kTarget, "found peer to do hole punching",
                          {{"peer_id", std::to_string(peer_id)}, {"peer_nat_type", to_string(peer)},
                           {"my_nat_type", to_string(own)}});
    }
    out.push_back(PunchTaskInfo{peer_id, peer, own});
  }
  co_return out;
}

asio::awaitable<std::vector<PunchTaskInfo>> collect_peers_need_task(UdpHolePunchConnectorData& data) {
  auto ctx = data.link->global_ctx();
  const UdpNatType own = own_udp_nat_type(*ctx);
  // Only a symmetric node uses the symmetric-to-cone array.
  if (!own.symmetric()) data.sym_to_cone_client->clear_socket_array();
  if (own.kind == UdpNatKind::Open) co_return std::vector<PunchTaskInfo>{};
  data.blacklist->sweep();
  auto selecting = select_punch_candidates(data, own, false);
  co_return co_await std::move(selecting);
}

asio::awaitable<bool> look_for_new_punch_candidates(UdpHolePunchConnectorData& data) {
  const UdpNatType own = own_udp_nat_type(*data.link->global_ctx());
  if (own.kind == UdpNatKind::Open) co_return false;
  auto selecting = select_punch_candidates(data, own, true);
  auto candidates = co_await std::move(selecting);
  // Only keys with both classes known: while STUN has not named one, the pair may turn out to be one that no method
  // punches (hard with hard), which must start no task; such keys wait for the period, as before.
  std::erase_if(candidates, [](const PunchTaskInfo& key) {
    return key.my_nat_type.kind == UdpNatKind::Unknown || key.dst_nat_type.kind == UdpNatKind::Unknown;
  });
  co_return data.listed.announce_new(candidates);
}

asio::awaitable<bool> handle_punch_result(PunchOutcome ret, BackOff* backoff, std::uint32_t* round,
                                          UdpHolePunchConnectorData& data, std::uint32_t dst_peer_id) {
  auto step_back = [&] {
    if (backoff) backoff->step_back();
    if (round && *round > 0) --*round;
  };
  if (!ret) {
    velmora::log::event(Level::Info, kTarget, "hole punching failed, err: " + ret.error().debug_text());
    maybe_request_nat_refresh(*data.link->global_ctx());
    step_back();
    co_return false;
  }
  if (!*ret) {
    velmora::log::event(Level::Info, kTarget, "hole punching failed, no punch tunnel");
    maybe_request_nat_refresh(*data.link->global_ctx());
    if (round) ++*round;
    co_return false;
  }
  tunnel::TunnelPtr tunnel = std::move(**ret);
  const auto info = tunnel->info();
  velmora::log::event(Level::Info, kTarget, "hole punching get tunnel success",
                      {{"tunnel", info ? tunnel::remote_addr(*info).value_or("?") : "?"}});
  auto add = data.link->add_client_tunnel(std::move(tunnel), dst_peer_id);
  auto added = co_await std::move(add);
  if (added) co_return true;
  velmora::log::event(Level::Warn, kTarget, "add client tunnel failed, err: " + added.error().debug_text());
  step_back();
  co_return false;
}

asio::awaitable<peers::PeerTaskResult> cone_to_cone(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                    PunchTaskInfo task_info) {
  velmora::log::event(Level::Info, kTarget, "cone_to_cone", {{"task_info", to_string(task_info)}});
  auto& clock = data->link->global_ctx()->clock();
  BackOff backoff{kConeBackoffsMs, 0};
  bool first_attempt = true;
  for (;;) {
    if (!std::exchange(first_attempt, false)) co_await backoff.sleep_for_next_backoff(clock);
    auto attempt = data->cone_client->do_hole_punching(task_info.dst_peer_id);
    auto ret = co_await std::move(attempt);
    auto handle = handle_punch_result(std::move(ret), &backoff, nullptr, *data, task_info.dst_peer_id);
    if (co_await std::move(handle)) co_return peers::PeerTaskResult{};
  }
}

asio::awaitable<peers::PeerTaskResult> sym_to_cone(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                   PunchTaskInfo task_info) {
  velmora::log::event(Level::Info, kTarget, "sym_to_cone", {{"task_info", to_string(task_info)}});
  auto& clock = data->link->global_ctx()->clock();
  BackOff backoff{kSymToConeBackoffsMs, 0};
  std::uint32_t round = 0;
  std::uint64_t last_port_idx = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
  const auto lock = sym_punch_lock(data->link->my_peer_id());
  bool first_attempt = true;
  for (;;) {
    if (!std::exchange(first_attempt, false)) co_await backoff.sleep_for_next_backoff(clock);
    auto cone = data->cone_client->do_hole_punching(task_info.dst_peer_id);
    auto cone_ret = co_await std::move(cone);
    auto cone_handle = handle_punch_result(std::move(cone_ret), nullptr, nullptr, *data, task_info.dst_peer_id);
    if (co_await std::move(cone_handle)) co_return peers::PeerTaskResult{};
    PunchOutcome ret = velmora::err(Error::from_static("no attempt"));
    {
      auto guard = co_await lock->lock();
      auto attempt = data->sym_to_cone_client->do_hole_punching(task_info.dst_peer_id, round, last_port_idx,
                                                                task_info.my_nat_type);
      ret = co_await std::move(attempt);
      if (!ret) {
        velmora::log::event(Level::Error, kTarget, "do_hole_punching", {{"error", ret.error().debug_text()}});
      }
    }
    auto handle = handle_punch_result(std::move(ret), &backoff, &round, *data, task_info.dst_peer_id);
    if (co_await std::move(handle)) co_return peers::PeerTaskResult{};
  }
}

asio::awaitable<peers::PeerTaskResult> both_easy_sym(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                     PunchTaskInfo task_info) {
  velmora::log::event(Level::Info, kTarget, "both_easy_sym", {{"task_info", to_string(task_info)}});
  auto& clock = data->link->global_ctx()->clock();
  BackOff backoff{kSymToConeBackoffsMs, 0};
  const auto lock = sym_punch_lock(data->link->my_peer_id());
  bool first_attempt = true;
  for (;;) {
    if (!std::exchange(first_attempt, false)) co_await backoff.sleep_for_next_backoff(clock);
    auto cone = data->cone_client->do_hole_punching(task_info.dst_peer_id);
    auto cone_ret = co_await std::move(cone);
    auto cone_handle = handle_punch_result(std::move(cone_ret), nullptr, nullptr, *data, task_info.dst_peer_id);
    if (co_await std::move(cone_handle)) co_return peers::PeerTaskResult{};
    bool is_busy = false;
    PunchOutcome ret = velmora::err(Error::from_static("no attempt"));
    {
      auto guard = co_await lock->lock();
      auto attempt = data->both_easy_sym_client->do_hole_punching(task_info.dst_peer_id, task_info.my_nat_type,
                                                                  task_info.dst_nat_type, is_busy);
      ret = co_await std::move(attempt);
    }
    if (is_busy) {
      backoff.step_back();
      continue;
    }
    auto handle = handle_punch_result(std::move(ret), &backoff, nullptr, *data, task_info.dst_peer_id);
    if (co_await std::move(handle)) co_return peers::PeerTaskResult{};
  }
}

asio::awaitable<void> UdpPunchTaskLauncher::on_all_tasks_done(std::shared_ptr<UdpHolePunchConnectorData> data) {
  data->sym_to_cone_client->clear_socket_array();
  co_return;
}

asio::awaitable<std::vector<PunchTaskInfo>> UdpPunchTaskLauncher::collect_task_keys(
    std::shared_ptr<UdpHolePunchConnectorData> data) {
  auto keys = co_await collect_peers_need_task(*data);
  data->listed.set_listed(keys);
  co_return keys;
}

asio::awaitable<peers::PeerTaskHandle> UdpPunchTaskLauncher::start_task(std::shared_ptr<UdpHolePunchConnectorData> data,
                                                                        PunchTaskInfo key) {
  auto executor = co_await asio::this_coro::executor;
  const auto method =
      select_punch_method(key.my_nat_type, key.dst_nat_type, data->link->global_ctx()->get_flags().disable_sym_hole_punching());
  if (method == UdpPunchMethod::Cone) co_return velmora::async::spawn(executor, cone_to_cone(data, key), "cone_to_cone");
  if (method == UdpPunchMethod::SymToCone) {
    co_return velmora::async::spawn(executor, sym_to_cone(data, key), "sym_to_cone");
  }
  if (method == UdpPunchMethod::BothEasySym) {
    co_return velmora::async::spawn(executor, both_easy_sym(data, key), "both_easy_sym");
  }
  // A flag changed since the collection: a task that ends at once, so the key goes in the next round.
  co_return velmora::async::spawn(
      executor, []() -> asio::awaitable<peers::PeerTaskResult> { co_return peers::PeerTaskResult{}; }(), "no punch");
}

UdpHolePunchServer::UdpHolePunchServer(std::shared_ptr<PunchHoleServerCommon> common, velmora::async::Clock& clock,
                                       std::uint32_t my_peer_id)
    : common_(common),
      cone_(common),
      sym_to_cone_(common),
      both_easy_sym_(common),
      sym_lock_(sym_punch_lock(my_peer_id)),
      limiter_(clock, kUdpRequestBurst, kUdpRequestRefill),
      refusals_(clock) {}

std::optional<proto::RpcError> UdpHolePunchServer::admit(const proto::BaseController& controller,
                                                         std::string_view method) {
  const std::uint32_t from = controller.from_peer_id.value_or(0);
  if (limiter_.admit(from)) return std::nullopt;
  refusals_.refused(method, "rate limited", from);
  return proto::RpcError::execution("punch request rate limited");
}

proto::RpcError UdpHolePunchServer::refuse(const proto::BaseController& controller, std::string_view method,
                                           const Error& error) {
  refusals_.refused(method, error.message(), controller.from_peer_id.value_or(0));
  return proto::RpcError::execution(error.message());
}

proto::RpcTask<::peer_rpc::SelectPunchListenerResponse> UdpHolePunchServer::select_punch_listener(
    proto::BaseController controller, ::peer_rpc::SelectPunchListenerRequest request) {
  if (auto refused = admit(controller, "select_punch_listener")) co_return velmora::err(std::move(*refused));
  auto select = common_->select_listener(request.force_new(), request.prefer_port_mapping());
  auto chosen = co_await std::move(select);
  if (!chosen) co_return velmora::err(proto::RpcError::execution("no listener available"));
  ::peer_rpc::SelectPunchListenerResponse response;
  *response.mutable_listener_mapped_addr() = endpoint_message(chosen->second);
  co_return response;
}

proto::RpcTask<::common::Void> UdpHolePunchServer::send_punch_packet_cone(proto::BaseController controller,
                                                                          ::peer_rpc::SendPunchPacketConeRequest request) {
  if (auto refused = admit(controller, "send_punch_packet_cone")) co_return velmora::err(std::move(*refused));
  auto slot = cone_slots_.try_take();
  if (!slot) co_return velmora::err(proto::RpcError::execution("punch request rate limited"));
  velmora::log::event(Level::Info, kTarget, "send_punch_packet_cone", {{"request", request.ShortDebugString()}});
  auto serve = cone_.send_punch_packet_cone(std::move(request));
  auto served = co_await std::move(serve);
  if (!served) {
    velmora::log::event(Level::Error, kTarget, "send_punch_packet_cone", {{"error", served.error().debug_text()}});
    co_return velmora::err(refuse(controller, "send_punch_packet_cone", served.error()));
  }
  velmora::log::event(Level::Info, kTarget, "send_punch_packet_cone", {{"return", "Ok(())"}});
  co_return ::common::Void{};
}

proto::RpcTask<::peer_rpc::SendPunchPacketHardSymResponse> UdpHolePunchServer::send_punch_packet_hard_sym(
    proto::BaseController controller, ::peer_rpc::SendPunchPacketHardSymRequest request) {
  if (auto refused = admit(controller, "send_punch_packet_hard_sym")) co_return velmora::err(std::move(*refused));
  auto guard = sym_lock_->try_lock();
  if (!guard) co_return velmora::err(proto::RpcError::execution("sym punch lock is busy"));
  auto serve = sym_to_cone_.send_punch_packet_hard_sym(std::move(request));
  auto served = co_await std::move(serve);
  if (!served) co_return velmora::err(refuse(controller, "send_punch_packet_hard_sym", served.error()));
  co_return std::move(*served);
}

proto::RpcTask<::common::Void> UdpHolePunchServer::send_punch_packet_easy_sym(
    proto::BaseController controller, ::peer_rpc::SendPunchPacketEasySymRequest request) {
  if (auto refused = admit(controller, "send_punch_packet_easy_sym")) co_return velmora::err(std::move(*refused));
  auto guard = sym_lock_->try_lock();
  if (!guard) co_return velmora::err(proto::RpcError::execution("sym punch lock is busy"));
  auto serve = sym_to_cone_.send_punch_packet_easy_sym(std::move(request));
  auto served = co_await std::move(serve);
  if (!served) {
    velmora::log::event(Level::Info, kTarget, "send_punch_packet_easy_sym", {{"return", served.error().message()}});
    co_return velmora::err(refuse(controller, "send_punch_packet_easy_sym", served.error()));
  }
  co_return ::common::Void{};
}

proto::RpcTask<::peer_rpc::SendPunchPacketBothEasySymResponse> UdpHolePunchServer::send_punch_packet_both_easy_sym(
    proto::BaseController controller, ::peer_rpc::SendPunchPacketBothEasySymRequest request) {
  if (auto refused = admit(controller, "send_punch_packet_both_easy_sym")) co_return velmora::err(std::move(*refused));
  auto guard = sym_lock_->try_lock();
  if (!guard) co_return velmora::err(proto::RpcError::execution("sym punch lock is busy"));
  auto serve = both_easy_sym_.send_punch_packet_both_easy_sym(std::move(request));
  auto served = co_await std::move(serve);
  if (!served) {
    velmora::log::event(Level::Error, kTarget, "send_punch_packet_both_easy_sym", {{"error", served.error().message()}});
    co_return velmora::err(refuse(controller, "send_punch_packet_both_easy_sym", served.error()));
  }
  co_return std::move(*served);
}

UdpHolePunchConnector::UdpHolePunchConnector(std::shared_ptr<PunchPeerLink> link, asio::any_io_executor executor)
    : data_(std::make_shared<UdpHolePunchConnectorData>()),
      server_(std::make_shared<UdpHolePunchServer>(
          std::make_shared<PunchHoleServerCommon>(link, link->global_ctx()->clock(), executor),
          link->global_ctx()->clock(), link->my_peer_id())),
      tasks_(std::make_shared<UdpPunchTaskLauncher>(), data_, nullptr, link->global_ctx()->clock()) {
  data_->link = link;
  data_->blacklist = std::make_shared<PunchBlacklist>(link->global_ctx()->clock());
  data_->cone_client = std::make_shared<PunchConeHoleClient>(link, data_->blacklist);
  data_->sym_to_cone_client = std::make_shared<PunchSymToConeHoleClient>(link, data_->blacklist);
  data_->both_easy_sym_client = std::make_shared<PunchBothEasySymHoleClient>(link, data_->blacklist);
}

void UdpHolePunchConnector::run(rpc::ServiceRegistry& registry, const std::string& network_name,
                                const asio::any_io_executor& executor) {
  registry.register_service(std::make_shared<::peer_rpc::UdpHolePunchRpcServer>(server_), network_name);
  tasks_.start(executor);
  watch_ = velmora::async::spawn(executor, run_candidate_watch(data_->link->global_ctx()->clock(), watch_hooks()),
                                 "udp punch candidate watch");
}

CandidateWatchHooks UdpHolePunchConnector::watch_hooks() {
  std::weak_ptr<UdpHolePunchConnectorData> weak = data_;
  CandidateWatchHooks hooks;
  hooks.inputs_stamp = [weak]() -> asio::awaitable<std::optional<std::uint64_t>> {
    auto data = weak.lock();
    if (!data) co_return std::nullopt;
    auto stamping = data->link->routes_stamp();
    auto routes = co_await std::move(stamping);
    if (!routes) co_return std::nullopt;
    // The own class is part of what the selection reads.
    auto collector = data->link->global_ctx()->get_stun_info_collector();
    const int own = collector ? collector->get_stun_info().udp_nat_type() : 0;
    co_return *routes * 16 + static_cast<std::uint64_t>(own & 15);
  };
  hooks.look = [weak]() -> asio::awaitable<bool> {
    auto data = weak.lock();
    if (!data) co_return false;
    auto looking = look_for_new_punch_candidates(*data);
    co_return co_await std::move(looking);
  };
  hooks.wake = tasks_.waker();
  hooks.inputs_changes = [weak]() -> std::shared_ptr<velmora::async::Notifier> {
    auto data = weak.lock();
    return data ? data->link->routes_changes() : nullptr;
  };
  return hooks;
}

}  // namespace tarnwick::udp_hole_punch
