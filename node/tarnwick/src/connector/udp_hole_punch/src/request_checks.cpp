#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/udp_hole_punch/request_checks.hpp"

#include <fmt/format.h>

#include "velmora/log/log.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "tarnwick::connector::udp_hole_punch";
constexpr std::string_view kCone = "send_punch_packet_for_cone";

}  // namespace

UdpEndpoint to_endpoint(const ::common::SocketAddr& message) {
  const auto addr = proto::to_socket_addr(message);
  if (addr.is_v4()) return UdpEndpoint(asio::ip::address_v4(addr.ip.v4().octets), addr.port);
  return UdpEndpoint(asio::ip::address_v6(addr.ip.v6().octets, addr.scope_id), addr.port);
}

::common::SocketAddr endpoint_message(const UdpEndpoint& ep) {
  velmora::net::SocketAddr addr;
  if (ep.address().is_v4()) {
    addr.ip = velmora::net::Ipv4Addr{ep.address().to_v4().to_bytes()};
  } else {
    addr.ip = velmora::net::Ipv6Addr{ep.address().to_v6().to_bytes()};
  }
  addr.port = ep.port();
  return proto::socket_addr_message(addr);
}

std::string endpoint_text(const UdpEndpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

DestinationVerdict check_destination(const UdpEndpoint& dest,
                                     const std::function<bool(const asio::ip::address&)>& is_own) {
  auto ip = dest.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_unspecified() || ip.is_multicast()) return DestinationVerdict::Malformed;
  if (ip.is_loopback() || dest.port() == 0) return DestinationVerdict::NotAllowed;
  if (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()) return DestinationVerdict::NotAllowed;
  if (is_own && is_own(ip)) return DestinationVerdict::NotAllowed;
  return DestinationVerdict::Allowed;
}

Outcome<ConeServePlan> plan_cone_serve(const ::peer_rpc::SendPunchPacketConeRequest& request,
                                       const std::function<bool(const UdpEndpoint&)>& has_listener,
                                       const std::function<bool(const asio::ip::address&)>& is_own) {
  if (!request.has_listener_mapped_addr()) {
    return velmora::err(Error::from_static("send_punch_packet_for_cone request missing listener_mapped_addr"));
  }
  ConeServePlan plan;
  plan.listener_mapped_addr = to_endpoint(request.listener_mapped_addr());
  if (!has_listener(plan.listener_mapped_addr)) {
    return velmora::err(Error::from_static("send_punch_packet_for_cone failed to find listener"));
  }
  if (!request.has_dest_addr()) {
    return velmora::err(Error::from_static("send_punch_packet_for_cone request missing dest_addr"));
  }
  plan.dest_addr = to_endpoint(request.dest_addr());
  switch (check_destination(plan.dest_addr, is_own)) {
    case DestinationVerdict::Malformed:
      return velmora::err(Error::from_text(fmt::format("{} dest_ip is malformed, {}", kCone, request.ShortDebugString())));
    case DestinationVerdict::NotAllowed:
      return velmora::err(Error::from_text(fmt::format("{} destination not allowed", kCone)));
    case DestinationVerdict::Allowed: break;
  }
  if (request.packet_count_per_batch() > kMaxConePacketsPerBatch || request.packet_batch_count() > kMaxConeBatches ||
      request.packet_interval_ms() > kMaxConeIntervalMs) {
    return velmora::err(Error::from_text(fmt::format(
        "{} request over limits: packet_count_per_batch {} (at most {}), packet_batch_count {} (at most {}), "
        "packet_interval_ms {} (at most {})",
        kCone, request.packet_count_per_batch(), kMaxConePacketsPerBatch, request.packet_batch_count(),
        kMaxConeBatches, request.packet_interval_ms(), kMaxConeIntervalMs)));
  }
  plan.transaction_id = request.transaction_id();
  plan.packets_per_batch = request.packet_count_per_batch();
  plan.batches = request.packet_batch_count();
  plan.interval_ms = request.packet_interval_ms();
  return plan;
}

namespace {

Outcome<std::vector<asio::ip::address_v4>> plan_public_ips(
    std::string_view method, const google::protobuf::RepeatedPtrField<::common::Ipv4Addr>& ips,
    const std::function<bool(const asio::ip::address&)>& is_own) {
  if (ips.empty()) {
    const std::string text = std::string(method) + " got zero len public ip";
    velmora::log::event(velmora::log::Level::Warn, kTarget, text);
    return velmora::err(Error::from_text(text));
  }
  if (static_cast<std::size_t>(ips.size()) > kMaxPublicIps) {
    return velmora::err(Error::from_text(
        fmt::format("{} request over limits: {} public_ips (at most {})", method, ips.size(), kMaxPublicIps)));
  }
  std::vector<asio::ip::address_v4> out;
  for (const auto& ip : ips) {
    const asio::ip::address_v4 v4(ip.addr());
    if (check_destination(UdpEndpoint(v4, 1), is_own) != DestinationVerdict::Allowed) {
      return velmora::err(Error::from_text(fmt::format("{} destination not allowed", method)));
    }
    out.push_back(v4);
  }
  return out;
}

}  // namespace

Outcome<SymServePlan> plan_easy_sym_serve(const ::peer_rpc::SendPunchPacketEasySymRequest& request,
                                          const std::function<bool(const UdpEndpoint&)>& has_listener,
                                          const std::function<bool(const asio::ip::address&)>& is_own) {
  constexpr std::string_view kMethod = "send_punch_packet_easy_sym";
  if (!request.has_listener_mapped_addr()) {
    return velmora::err(Error::from_static("send_punch_packet_easy_sym request missing listener_addr"));
  }
  SymServePlan plan;
  plan.listener_mapped_addr = to_endpoint(request.listener_mapped_addr());
  if (!has_listener(plan.listener_mapped_addr)) {
    return velmora::err(Error::from_static("send_punch_packet_easy_sym failed to find listener"));
  }
  auto ips = plan_public_ips(kMethod, request.public_ips(), is_own);
  if (!ips) return velmora::err(std::move(ips).error());
  plan.public_ips = std::move(*ips);
  const std::uint64_t count = request.max_port_num() == 0 ? 1 : request.max_port_num();
  const std::uint64_t base = request.base_port_num();
  constexpr std::uint64_t kTop = 0xffffffffULL;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (request.is_incremental()) {
    first = std::min(base + 1, kTop);
    last = std::min(base + count, kTop);
  } else {
    first = base > count ? base - count : 0;
    last = base > 1 ? base - 1 : 0;
  }
  // More than 256 ports would let one request list up to 4 billion of them.
  if (!(last > first) || count > kMaxEasySymPorts) {
    return velmora::err(Error::from_static("send_punch_packet_easy_sym invalid port range"));
  }
  for (std::uint64_t p = first; p <= last; ++p) plan.ports.push_back(static_cast<std::uint16_t>(p & 0xffff));
  plan.transaction_id = request.transaction_id();
  return plan;
}

Outcome<SymServePlan> plan_hard_sym_serve(const ::peer_rpc::SendPunchPacketHardSymRequest& request,
                                          const std::function<bool(const UdpEndpoint&)>& has_listener,
                                          const std::function<bool(const asio::ip::address&)>& is_own) {
  constexpr std::string_view kMethod = "try_punch_symmetric";
  if (!request.has_listener_mapped_addr()) {
    return velmora::err(Error::from_static("try_punch_symmetric request missing listener_addr"));
  }
  SymServePlan plan;
  plan.listener_mapped_addr = to_endpoint(request.listener_mapped_addr());
  if (!has_listener(plan.listener_mapped_addr)) {
    return velmora::err(Error::from_static("try_punch_symmetric failed to find listener"));
  }
  auto ips = plan_public_ips(kMethod, request.public_ips(), is_own);
  if (!ips) return velmora::err(std::move(ips).error());
  plan.public_ips = std::move(*ips);
  plan.transaction_id = request.transaction_id();
  plan.port_index = request.port_index();
  plan.round = request.round();
  return plan;
}

Outcome<BothEasyServePlan> plan_both_easy_sym_serve(const ::peer_rpc::SendPunchPacketBothEasySymRequest& request,
                                                    const std::function<bool(const asio::ip::address&)>& is_own) {
  constexpr std::string_view kMethod = "send_punch_packet_both_easy_sym";
  if (!request.has_public_ip()) return velmora::err(Error::from_static("public_ip is required"));
  if (request.udp_socket_count() > kMaxBothEasySockets || request.dst_port_num() > 0xffff) {
    return velmora::err(Error::from_text(
        fmt::format("{} request over limits: udp_socket_count {} (at most {}), dst_port_num {} (at most 65535)", kMethod,
                    request.udp_socket_count(), kMaxBothEasySockets, request.dst_port_num())));
  }
  BothEasyServePlan plan;
  plan.destination = UdpEndpoint(asio::ip::address_v4(request.public_ip().addr()),
                                 static_cast<std::uint16_t>(request.dst_port_num()));
  if (check_destination(plan.destination, is_own) != DestinationVerdict::Allowed) {
    return velmora::err(Error::from_text(fmt::format("{} destination not allowed", kMethod)));
  }
  plan.socket_count = request.udp_socket_count();
  plan.transaction_id = request.transaction_id();
  plan.window_ms = std::min(request.wait_time_ms(), kMaxBothEasyWindowMs);
  return plan;
}

Outcome<void> check_peer_given_address(std::string_view what, const UdpEndpoint& addr,
                                       const std::function<bool(const asio::ip::address&)>& is_own) {
  if (check_destination(addr, is_own) == DestinationVerdict::Allowed) return {};
  return velmora::err(Error::from_text(fmt::format("{} destination not allowed", what)));
}

std::size_t hard_sym_budget(std::uint32_t drawn, std::uint32_t round) {
  std::size_t budget = drawn;
  if (round > 2) budget = std::max<std::size_t>(budget * 2 / round, 180);
  return budget;
}

bool PeerRequestLimiter::admit(std::uint32_t peer_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto refill = [&](Bucket& b) {
    if (now > b.at) {
      const double added = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(refill_every_);
      b.tokens = std::min(burst_, b.tokens + added);
    }
    b.at = now;
  };
  auto [it, fresh] = buckets_.try_emplace(peer_id, Bucket{burst_, now});
  if (!fresh) refill(it->second);
  // Full buckets say nothing a fresh one would not: forget them when many peers have asked.
  if (buckets_.size() > 1024) {
    for (auto i = buckets_.begin(); i != buckets_.end();) {
      refill(i->second);
      if (i->first != peer_id && i->second.tokens >= burst_) i = buckets_.erase(i);
      else ++i;
    }
  }
  if (it->second.tokens < 1.0) return false;
  it->second.tokens -= 1.0;
  return true;
}

ServeSlots::Slot ServeSlots::try_take() {
  std::lock_guard lock(state_->mutex);
  if (state_->used >= state_->limit) return Slot{};
  ++state_->used;
  auto state = state_;
  return Slot(std::shared_ptr<void>(static_cast<void*>(state.get()), [state](void*) {
    std::lock_guard inner(state->mutex);
    --state->used;
  }));
}

void RefusalLog::refused(std::string_view method, const std::string& reason, std::uint32_t peer_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  ++total_;
  const std::string key = std::string(method) + ": " + reason;
  auto it = last_logged_.find(key);
  if (it != last_logged_.end() && now - it->second < std::chrono::seconds(1)) return;
  last_logged_[key] = now;
  if (last_logged_.size() > 256) last_logged_.clear();
  velmora::log::event(velmora::log::Level::Warn, kTarget, "punch request refused",
                      {{"method", std::string(method)}, {"reason", reason}, {"peer_id", std::to_string(peer_id)},
                       {"refused_total", std::to_string(total_)}});
}

std::uint64_t RefusalLog::count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace tarnwick::udp_hole_punch
