#pragma once
// How a peer list on screen asks the core which of its peers are online: all shown ids at once after a load; after
// the cards on screen changed and stayed still for a second, those; then periodically while the same set stays
// (every 20 s and at most 3 times per reset on the public server, every 6 s without limit elsewhere), never while
// the window lacks the focus. One per shown list; the cycle ends with it. UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class PeersViewQueries {
 public:
  static constexpr std::chrono::milliseconds kTick{300};
  static constexpr std::chrono::seconds kStill{1};
  static constexpr std::chrono::seconds kPublicInterval{20};
  static constexpr std::chrono::seconds kOtherInterval{6};
  static constexpr int kPublicRepeats = 3;
  // The visible fraction above which a card counts as on screen.
  static constexpr double kVisibleFraction = 0.00001;

  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    // Sends the ids to the core (its answer comes as the online event every list hears).
    std::function<void(std::vector<std::string> ids)> queryOnlines;
    // Whether the core uses the public server (asked once, at the start of the cycle).
    std::function<runtime::Task<bool>()> isUsingPublicServer;
  };

  explicit PeersViewQueries(Deps deps);
  PeersViewQueries(const PeersViewQueries&) = delete;
  PeersViewQueries& operator=(const PeersViewQueries&) = delete;
  ~PeersViewQueries();

  // A build after a load: every shown id counts as visible and is asked for at once.
  void onLoad(const std::vector<std::string>& shownIds);
  // A card's visible fraction changed.
  void onVisibilityChanged(const std::string& id, double visibleFraction);
  void onWindowFocus(bool focused);

  const std::set<std::string>& visibleIds() const { return visibleIds_; }
  std::chrono::milliseconds queryInterval() const { return queryInterval_; }

 private:
  runtime::Task<void> start();
  void tick();
  void queryNow(bool load);
  void send(const std::set<std::string>& ids);

  Deps deps_;
  std::set<std::string> visibleIds_;
  runtime::TimePoint lastVisibilityChange_;
  std::set<std::string> lastQueriedIds_;
  runtime::TimePoint lastQueryTime_;
  int periodicQueryCount_ = 0;
  bool windowActive_ = true;
  bool usingPublicServer_ = true;
  std::chrono::milliseconds queryInterval_ = kPublicInterval;
  runtime::ScopedTimer timer_;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
