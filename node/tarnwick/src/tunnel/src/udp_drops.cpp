#include "tarnwick/tunnel/udp_drops.hpp"

namespace tarnwick::tunnel {

std::string_view drop_reason_name(UdpDropReason reason) {
  switch (reason) {
    case UdpDropReason::TooShort: return "too_short";
    case UdpDropReason::LengthMismatch: return "length_mismatch";
    case UdpDropReason::Truncated: return "truncated";
    case UdpDropReason::BadSyn: return "bad_syn";
    case UdpDropReason::AcceptQueueFull: return "accept_queue_full";
    case UdpDropReason::SackSendFailed: return "sack_send_failed";
    case UdpDropReason::NoConnection: return "no_connection";
    case UdpDropReason::NotData: return "not_data";
    case UdpDropReason::WrongConnId: return "wrong_conn_id";
    case UdpDropReason::WrongSource: return "wrong_source";
    case UdpDropReason::RingFull: return "ring_full";
    case UdpDropReason::ReaderGone: return "reader_gone";
    case UdpDropReason::StunDecode: return "stun_decode";
    case UdpDropReason::StunNotMarked: return "stun_not_marked";
    case UdpDropReason::StunResponse: return "stun_response";
    case UdpDropReason::StunInFlight: return "stun_in_flight";
    case UdpDropReason::StunAnswerFailed: return "stun_answer_failed";
    case UdpDropReason::HolePunchNotLoopback: return "hole_punch_not_loopback";
    case UdpDropReason::HolePunchWrongFamily: return "hole_punch_wrong_family";
    case UdpDropReason::HolePunchShort: return "hole_punch_short";
    case UdpDropReason::HolePunchRate: return "hole_punch_rate";
    case UdpDropReason::HolePunchSendFailed: return "hole_punch_send_failed";
    case UdpDropReason::ReceiveTransient: return "receive_transient";
    case UdpDropReason::SendTransient: return "send_transient";
    case UdpDropReason::OutgoingTooShort: return "outgoing_too_short";
    case UdpDropReason::Count: break;
  }
  return "?";
}

}  // namespace tarnwick::tunnel
