#pragma once
// The vocabulary of UDP hole punching: the punch class of a NAT as STUN reported it, the method a pair of classes
// is punched with (both ends compute it alone, from their own class and the peer's), the key of one punch task and
// the retry schedule of a task.
//
// Threads: plain values; select_punch_method reads the context's flags (a fresh copy per call) from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common.pb.h"
#include "velmora/async/clock.hpp"

namespace tarnwick::udp_hole_punch {

enum class UdpNatKind { Unknown, Open, Cone, EasySymmetric, HardSymmetric };

struct UdpNatType {
  UdpNatKind kind = UdpNatKind::Unknown;
  ::common::NatType nat_type = ::common::Unknown;
  // EasySymmetric only: the NAT hands out ports upward.
  bool increasing = false;

  bool symmetric() const { return kind == UdpNatKind::EasySymmetric || kind == UdpNatKind::HardSymmetric; }
  friend bool operator==(const UdpNatType&, const UdpNatType&) = default;
};

// None for a value outside 0..9 (a peer's route may carry any number).
std::optional<UdpNatType> udp_nat_type_from(int nat_type);
// "Cone(FullCone)", "EasySymmetric(SymmetricEasyInc, true)", "Unknown".
std::string to_string(const UdpNatType& type);

enum class UdpPunchMethod { None, Cone, SymToCone, BothEasySym };
std::string_view to_string(UdpPunchMethod method);

// `disable_sym_hole_punching` makes a symmetric node punch cone-like peers with the cone method and no symmetric peer.
UdpPunchMethod select_punch_method(const UdpNatType& own, const UdpNatType& peer, bool disable_sym_hole_punching);

struct PunchTaskInfo {
  std::uint32_t dst_peer_id = 0;
  UdpNatType dst_nat_type;
  UdpNatType my_nat_type;
  friend bool operator==(const PunchTaskInfo&, const PunchTaskInfo&) = default;
};
// "PunchTaskInfo { dst_peer_id: 7, dst_nat_type: Cone(FullCone), my_nat_type: Unknown }"
std::string to_string(const PunchTaskInfo& info);
// The peer task manager's key text.
std::string peer_task_key_text(const PunchTaskInfo& info);

struct PunchTaskInfoHash {
  std::size_t operator()(const PunchTaskInfo& info) const;
};

// Delays in milliseconds, used in order; the last repeats for ever.
struct BackOff {
  std::vector<std::uint64_t> backoffs_ms;
  std::size_t current_idx = 0;

  // The delay at the current position, advancing the position; 0 does not sleep.
  boost::asio::awaitable<void> sleep_for_next_backoff(velmora::async::Clock& clock);
  // Makes the next sleep repeat the one just taken (never below the first).
  void step_back() {
    if (current_idx > 0) --current_idx;
  }
  std::string debug_string() const;
};

}  // namespace tarnwick::udp_hole_punch

template <>
struct std::hash<tarnwick::udp_hole_punch::PunchTaskInfo> : tarnwick::udp_hole_punch::PunchTaskInfoHash {};
