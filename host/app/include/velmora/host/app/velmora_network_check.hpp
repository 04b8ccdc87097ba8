#pragma once
// The local-network check: a probe advertises a service of its own ("Velmora-" and a fresh UUID, type
// "_velmora-setup._tcp") and browses for services of that type; seeing its own advertisement means that
// local-network traffic works (true). A failing listener or browser, a cancel, or 30 seconds without seeing
// itself answer false. One probe runs at a time; checks made while it runs wait for its result. Every step runs
// on the network-check queue; completions run on the main queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/host/channel/host_services.hpp"
#include "velmora/host/platform/dns_sd.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

// A fresh random UUID in its standard text form, upper case: the part of a probe's name after "Velmora-".
std::string new_probe_uuid();

class VelmoraNetworkCheck final : public NetworkCheckService {
 public:
  static constexpr const char* kServiceType = "_velmora-setup._tcp";
  static constexpr const char* kNamePrefix = "Velmora-";
  static constexpr std::chrono::milliseconds kProbeLimit{30'000};

  // `queue` is the network-check queue; `make_uuid` gives a fresh UUID's text (upper case). All must outlive
  // the check.
  VelmoraNetworkCheck(DnsSd& dns_sd, ui::runtime::Scheduler& queue, ui::runtime::Scheduler& main_queue,
                      std::function<std::string()> make_uuid);
  ~VelmoraNetworkCheck() override;

  // Both are called on the queue (the host channel queues them there).
  void start(std::function<void(bool)> completion) override;
  void cancel(std::function<void()> completion) override;

  // The running probe's advertised name, or empty; on the queue.
  std::string current_name() const;

 private:
  struct Probe;
  void run(const std::shared_ptr<Probe>& probe);
  void finish(const std::shared_ptr<Probe>& probe, bool result);

  DnsSd& dns_sd_;
  ui::runtime::Scheduler& queue_;
  ui::runtime::Scheduler& main_queue_;
  std::function<std::string()> make_uuid_;
  // The only strong holder of the running probe.
  std::shared_ptr<Probe> current_;
};

}  // namespace velmora::host
