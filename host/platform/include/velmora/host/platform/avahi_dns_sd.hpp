#pragma once
// DNS service discovery on Linux through the Avahi daemon (its client library over the system bus). Each
// listener and browser runs its own Avahi event thread and hands every state change to the given queue. When no
// daemon answers, listeners and browsers report that they failed.

#include "velmora/host/platform/dns_sd.hpp"

namespace velmora::host {

class AvahiDnsSd final : public DnsSd {
 public:
  std::unique_ptr<DnsSdListener> create_listener(const DnsSdService& service, ui::runtime::Scheduler& queue,
                                                 std::function<void(DnsSdState)> on_state) override;
  std::unique_ptr<DnsSdBrowser> create_browser(
      const std::string& type, ui::runtime::Scheduler& queue, std::function<void(DnsSdState)> on_state,
      std::function<void(const std::vector<DnsSdService>& results)> on_results) override;
};

}  // namespace velmora::host
