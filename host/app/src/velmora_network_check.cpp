/*
 * Checks whether a service advertised over DNS-SD can be found again from this process: a listener
 * is published under a fresh name, and a browser waits for that name to turn up. One probe runs at
 * a time, and callers that arrive meanwhile share its result. A match, a failure, the time limit
 * and a cancellation all meet in finish(), which tears the probe down and posts the answer to the
 * main queue.
 */
#include "velmora/host/app/velmora_network_check.hpp"

#include "velmora/base/text_case.hpp"
#include "velmora/base/uuid.hpp"


namespace velmora::host {

std::string new_probe_uuid() {
  return velmora::ascii_upper(velmora::uuid_text(velmora::random_uuid_v4()));
}

// current_ holds the lasting reference to a probe. The listener, browser and timer callbacks hold
// it weakly, so a late one finds nothing to lock.
struct VelmoraNetworkCheck::Probe {
  std::unique_ptr<DnsSdListener> listener;
  std::unique_ptr<DnsSdBrowser> browser;
  std::vector<std::function<void(bool)>> completions;
  std::string name;
  ui::runtime::TimerHandle timer;
};

VelmoraNetworkCheck::VelmoraNetworkCheck(DnsSd& dns_sd, ui::runtime::Scheduler& queue,
                                         ui::runtime::Scheduler& main_queue, std::function<std::string()> make_uuid)
    : dns_sd_(dns_sd), queue_(queue), main_queue_(main_queue), make_uuid_(std::move(make_uuid)) {}

VelmoraNetworkCheck::~VelmoraNetworkCheck() {
  // Completions still waiting are dropped here without being called. The callbacks capture a raw
  // this and use it after locking the probe, so the probe must not outlive this object.
  if (current_) {
    current_->timer.cancel();
    if (current_->listener) current_->listener->cancel();
    if (current_->browser) current_->browser->cancel();
  }
}

std::string VelmoraNetworkCheck::current_name() const { return current_ ? current_->name : std::string(); }

void VelmoraNetworkCheck::start(std::function<void(bool)> completion) {
  if (current_) {
    current_->completions.push_back(std::move(completion));
    return;
  }
  auto probe = std::make_shared<Probe>();
  probe->name = kNamePrefix + make_uuid_();
  probe->completions.push_back(std::move(completion));
  current_ = probe;
  run(probe);
}

void VelmoraNetworkCheck::run(const std::shared_ptr<Probe>& probe) {
  std::weak_ptr<Probe> weak = probe;
  auto listener = dns_sd_.create_listener(DnsSdService{probe->name, kServiceType, ""}, queue_,
                                          [this, weak](DnsSdState state) {
                                            auto alive = weak.lock();
                                            if (alive && state == DnsSdState::kFailed) finish(alive, false);
                                          });
  if (!listener) {
    finish(probe, false);
    return;
  }
  probe->listener = std::move(listener);
  probe->browser = dns_sd_.create_browser(
      kServiceType, queue_,
      [this, weak](DnsSdState state) {
        auto alive = weak.lock();
        if (alive && state == DnsSdState::kFailed) finish(alive, false);
      },
      [this, weak](const std::vector<DnsSdService>& results) {
        auto alive = weak.lock();
        if (!alive) return;
        for (const DnsSdService& result : results) {
          // Only the name counts: the type and domain of the result are not compared.
          if (result.name == alive->name) {
            finish(alive, true);
            return;
          }
        }
      });
  probe->listener->start();
  // Without a browser nothing can report true, and the probe ends with false at the time limit at
  // the latest.
  if (probe->browser) probe->browser->start();
  probe->timer = queue_.post_after(kProbeLimit, [this, weak] {
    if (auto alive = weak.lock()) finish(alive, false);
  });
}

void VelmoraNetworkCheck::finish(const std::shared_ptr<Probe>& probe, bool result) {
  if (probe->completions.empty()) return;  // ended already: a late timer, a second failure, results after success
  // Taking the list marks the probe as ended, because the check above looks for an empty list. A
  // nested call made while the parts below are being cancelled therefore returns at once.
  std::vector<std::function<void(bool)>> completions = std::move(probe->completions);
  probe->completions.clear();
  probe->timer.cancel();
  if (probe->listener) probe->listener->cancel();
  if (probe->browser) probe->browser->cancel();
  // cancel() passes current_ itself, so probe may be a reference to the very pointer reset here.
  // Nothing after this line may use it.
  if (current_ == probe) current_.reset();
  main_queue_.post([completions = std::move(completions), result] {
    for (const auto& completion : completions) completion(result);
  });
}

void VelmoraNetworkCheck::cancel(std::function<void()> completion) {
  if (current_) finish(current_, false);
  // Queued after the completions of the probe it ended.
  main_queue_.post([completion = std::move(completion)] { completion(); });
}

}  // namespace velmora::host
