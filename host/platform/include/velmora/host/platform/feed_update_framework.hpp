#pragma once
// The update framework on the appcast feed: a check fetches the feed and its detached signature on a thread of
// its own, reads the items and reports the newest one that is newer than the running build, or that there is
// none, or why the check failed. It never checks, downloads or installs on its own.

#include <atomic>
#include <memory>
#include <thread>

#include "velmora/host/platform/bundle_info.hpp"
#include "velmora/host/platform/curl_transfer.hpp"
#include "velmora/host/platform/update_framework.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

class FeedUpdateFramework final : public UpdateFramework {
 public:
  // `main_queue` and `delegate` must outlive the framework.
  FeedUpdateFramework(BundleInfo bundle, CurlSettings settings, ui::runtime::Scheduler& main_queue,
                      UpdateFrameworkDelegate& delegate);
  ~FeedUpdateFramework() override;

  // Fails when the bundle names no feed.
  Result<void, std::string> start() override;
  bool session_in_progress() const override { return in_progress_; }
  void check_for_update_information() override;

 private:
  BundleInfo bundle_;
  CurlSettings settings_;
  ui::runtime::Scheduler& main_queue_;
  UpdateFrameworkDelegate& delegate_;
  bool started_ = false;
  bool in_progress_ = false;
  std::thread worker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Set when the framework goes: the check's transfers end at once, so that an app that quits does not wait for
  // an update host that stopped answering.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::host
