#include "tarnwick/udp_hole_punch/nat_class.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnwick::udp_hole_punch {

std::optional<UdpNatType> udp_nat_type_from(int value) {
  if (value < 0 || value > 9) return std::nullopt;
  const auto t = static_cast<::common::NatType>(value);
  switch (t) {
    case ::common::OpenInternet: return UdpNatType{UdpNatKind::Open, t, false};
    case ::common::NoPAT:
    case ::common::FullCone:
    case ::common::Restricted:
    case ::common::PortRestricted: return UdpNatType{UdpNatKind::Cone, t, false};
    case ::common::SymmetricEasyInc: return UdpNatType{UdpNatKind::EasySymmetric, t, true};
    case ::common::SymmetricEasyDec: return UdpNatType{UdpNatKind::EasySymmetric, t, false};
    case ::common::Symmetric:
    case ::common::SymUdpFirewall: return UdpNatType{UdpNatKind::HardSymmetric, t, false};
    default: return UdpNatType{};
  }
}

std::string to_string(const UdpNatType& type) {
  const std::string name = ::common::NatType_Name(type.nat_type);
  switch (type.kind) {
    case UdpNatKind::Unknown: return "Unknown";
    case UdpNatKind::Open: return "Open(" + name + ")";
    case UdpNatKind::Cone: return "Cone(" + name + ")";
    case UdpNatKind::EasySymmetric: return "EasySymmetric(" + name + (type.increasing ? ", true)" : ", false)");
    case UdpNatKind::HardSymmetric: return "HardSymmetric(" + name + ")";
  }
  return "Unknown";
}

std::string_view to_string(UdpPunchMethod method) {
  switch (method) {
    case UdpPunchMethod::None: return "None";
    case UdpPunchMethod::Cone: return "Cone";
    case UdpPunchMethod::SymToCone: return "SymToCone";
    case UdpPunchMethod::BothEasySym: return "BothEasySym";
  }
  return "None";
}

UdpPunchMethod select_punch_method(const UdpNatType& own, const UdpNatType& peer, bool disable_sym) {
  using K = UdpNatKind;
  using M = UdpPunchMethod;
  if (disable_sym && own.symmetric()) return peer.symmetric() ? M::None : M::Cone;
  if (peer.kind == K::Unknown) return own.symmetric() ? M::SymToCone : M::Cone;
  if (own.kind == K::Unknown) return peer.symmetric() ? M::None : M::Cone;
  if (own.kind == K::Open || peer.kind == K::Open) return M::None;
  switch (own.kind) {
    case K::Cone: return peer.kind == K::Cone ? M::Cone : M::None;
    case K::EasySymmetric:
      if (peer.kind == K::Cone) return M::SymToCone;
      return peer.kind == K::EasySymmetric ? M::BothEasySym : M::None;
    case K::HardSymmetric: return peer.kind == K::Cone ? M::SymToCone : M::None;
    default: return M::None;
  }
}

std::string to_string(const PunchTaskInfo& info) {
  return fmt::format("PunchTaskInfo {{ dst_peer_id: {}, dst_nat_type: {}, my_nat_type: {} }}", info.dst_peer_id,
                     to_string(info.dst_nat_type), to_string(info.my_nat_type));
}

std::string peer_task_key_text(const PunchTaskInfo& info) { return to_string(info); }

std::size_t PunchTaskInfoHash::operator()(const PunchTaskInfo& info) const {
  auto mix = [](std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  std::size_t h = std::hash<std::uint32_t>{}(info.dst_peer_id);
  for (const auto* t : {&info.dst_nat_type, &info.my_nat_type}) {
    h = mix(h, static_cast<std::size_t>(t->kind));
    h = mix(h, static_cast<std::size_t>(t->nat_type));
    h = mix(h, t->increasing ? 1 : 0);
  }
  return h;
}

boost::asio::awaitable<void> BackOff::sleep_for_next_backoff(velmora::async::Clock& clock) {
  const std::uint64_t d = backoffs_ms.at(current_idx);
  current_idx = std::min(current_idx + 1, backoffs_ms.size() - 1);
  if (d == 0) co_return;
  co_await clock.sleep_for(std::chrono::milliseconds(d));
}

std::string BackOff::debug_string() const {
  return fmt::format("BackOff {{ backoffs_ms: [{}], current_idx: {} }}", fmt::join(backoffs_ms, ", "), current_idx);
}

}  // namespace tarnwick::udp_hole_punch
