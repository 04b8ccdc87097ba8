#include "tarnwick/upnp/natpmp_refusals.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::upnp {

void NatPmpRefusals::note(boost::asio::ip::address_v4 gateway, velmora::async::MonoTime at) {
  std::vector<velmora::async::OneshotSender<std::monostate>> woken;
  {
    std::lock_guard lock(mutex_);
    auto& last = last_refusal_[gateway];
    last = std::max(last, at);
    if (auto found = watchers_.find(gateway); found != watchers_.end()) {
      woken = std::move(found->second);
      watchers_.erase(found);
    }
  }
  // Sent outside the lock: a woken exchange may look at the board again at once.
  for (auto& sender : woken) (void)sender.send(std::monostate{});
}

bool NatPmpRefusals::refused_since(boost::asio::ip::address_v4 gateway, velmora::async::MonoTime since) const {
  std::lock_guard lock(mutex_);
  const auto found = last_refusal_.find(gateway);
  return found != last_refusal_.end() && found->second >= since;
}

void NatPmpRefusals::watch(boost::asio::ip::address_v4 gateway, velmora::async::OneshotSender<std::monostate> wake) {
  std::lock_guard lock(mutex_);
  auto& list = watchers_[gateway];
  // Watches of exchanges that already ended would pile up on a gateway that never refuses.
  std::erase_if(list, [](const auto& sender) { return sender.is_closed(); });
  list.push_back(std::move(wake));
}

}  // namespace tarnwick::upnp
