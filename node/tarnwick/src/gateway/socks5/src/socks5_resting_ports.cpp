#include "tarnwick/gateway/socks5_resting_ports.hpp"

namespace tarnwick::gateway::socks5 {

void RestingPorts::forget_rested(Time now) const {
  while (!order_.empty() && order_.front().first <= now) {
    const auto [until, port] = order_.front();
    order_.pop_front();
    // A port let go of again later has a later time of its own, still queued.
    if (auto it = until_.find(port); it != until_.end() && it->second == until) until_.erase(it);
  }
}

void RestingPorts::released(std::uint16_t port, Time now) {
  std::lock_guard lock(mutex_);
  forget_rested(now);
  // Times may come from several threads' reads of the clock: a release never shortens a rest.
  Time until = now + rest_;
  if (!order_.empty() && order_.back().first > until) until = order_.back().first;
  order_.emplace_back(until, port);
  until_[port] = until;
}

bool RestingPorts::resting(std::uint16_t port, Time now) const {
  std::lock_guard lock(mutex_);
  forget_rested(now);
  const auto it = until_.find(port);
  return it != until_.end() && it->second > now;
}

std::size_t RestingPorts::size(Time now) const {
  std::lock_guard lock(mutex_);
  forget_rested(now);
  return until_.size();
}

}  // namespace tarnwick::gateway::socks5
