#include "velmora/ui/models/peers_view_queries.hpp"

namespace velmora::ui::models {

PeersViewQueries::PeersViewQueries(Deps deps) : deps_(std::move(deps)) {
  lastVisibilityChange_ = deps_.scheduler->now();
  lastQueryTime_ = deps_.scheduler->now();
  tasks_.add(start());
}

PeersViewQueries::~PeersViewQueries() { *alive_ = false; }

runtime::Task<void> PeersViewQueries::start() {
  std::weak_ptr<bool> alive = alive_;
  bool public_server = true;
  if (deps_.isUsingPublicServer) {
    auto asked = deps_.isUsingPublicServer();
    public_server = co_await asked;
  }
  if (alive.expired()) co_return;
  usingPublicServer_ = public_server;
  if (!usingPublicServer_) queryInterval_ = kOtherInterval;
  tick();
}

void PeersViewQueries::tick() {
  std::weak_ptr<bool> alive = alive_;
  timer_ = runtime::ScopedTimer(deps_.scheduler->post_after(kTick, [this, alive] {
    if (alive.expired()) return;
    const auto now = deps_.scheduler->now();
    if (visibleIds_ == lastQueriedIds_) {
      const bool allowed = periodicQueryCount_ < kPublicRepeats || !usingPublicServer_;
      if (windowActive_ && allowed && now - lastQueryTime_ >= queryInterval_ && !visibleIds_.empty()) {
        send(visibleIds_);
        lastQueryTime_ = now;
        ++periodicQueryCount_;
      }
    } else if (now - lastVisibilityChange_ > kStill) {
      queryNow(false);
    }
    tick();
  }));
}

void PeersViewQueries::send(const std::set<std::string>& ids) {
  if (deps_.queryOnlines) deps_.queryOnlines(std::vector<std::string>(ids.begin(), ids.end()));
}

void PeersViewQueries::queryNow(bool load) {
  if (!visibleIds_.empty()) {
    send(visibleIds_);
    periodicQueryCount_ = 0;
  }
  lastQueriedIds_ = visibleIds_;
  if (load) {
    lastVisibilityChange_ = deps_.scheduler->now();
  } else {
    // The next periodic query is due at once.
    lastQueryTime_ = deps_.scheduler->now() - queryInterval_;
  }
}

void PeersViewQueries::onLoad(const std::vector<std::string>& shownIds) {
  visibleIds_ = std::set<std::string>(shownIds.begin(), shownIds.end());
  queryNow(true);
}

void PeersViewQueries::onVisibilityChanged(const std::string& id, double visibleFraction) {
  if (visibleFraction > kVisibleFraction) {
    visibleIds_.insert(id);
  } else {
    visibleIds_.erase(id);
  }
  lastVisibilityChange_ = deps_.scheduler->now();
}

void PeersViewQueries::onWindowFocus(bool focused) {
  periodicQueryCount_ = focused ? 0 : kPublicRepeats;
  windowActive_ = focused;
}

}  // namespace velmora::ui::models
