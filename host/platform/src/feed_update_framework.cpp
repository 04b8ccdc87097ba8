#include "velmora/host/platform/feed_update_framework.hpp"

#include "velmora/host/updater/appcast_feed.hpp"

namespace velmora::host {

FeedUpdateFramework::FeedUpdateFramework(BundleInfo bundle, CurlSettings settings,
                                         ui::runtime::Scheduler& main_queue, UpdateFrameworkDelegate& delegate)
    : bundle_(std::move(bundle)), settings_(std::move(settings)), main_queue_(main_queue), delegate_(delegate) {}

FeedUpdateFramework::~FeedUpdateFramework() {
  *alive_ = false;
  *stop_ = true;
  if (worker_.joinable()) worker_.join();
}

Result<void, std::string> FeedUpdateFramework::start() {
  if (!bundle_.feed_url || bundle_.feed_url->empty()) return err(std::string("the bundle names no feed"));
  started_ = true;
  return {};
}

void FeedUpdateFramework::check_for_update_information() {
  if (!started_ || in_progress_) return;
  in_progress_ = true;
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, alive = alive_, stop = stop_, feed_url = *bundle_.feed_url,
                         key = bundle_.update_public_key.value_or(""), current = bundle_.version.value_or(""),
                         settings = settings_] {
    struct Outcome {
      std::optional<AppcastItem> item;
      std::optional<UpdateError> error;
    };
    Outcome outcome;
    auto feed = fetch(feed_url, kMaximumFeedBytes, settings, std::chrono::seconds(60), stop.get());
    if (!feed) {
      outcome.error = UpdateError::system(feed.error());
    } else if (feed->status != 200) {
      outcome.error = UpdateError::system(feed_url + ": HTTP status " + std::to_string(feed->status));
    } else {
      // A feed without a valid signature is still read; its items are then refused for it.
      int status = 0;
      if (auto signature = fetch(feed_url + ".sig", kMaximumFeedSignatureBytes, settings, std::chrono::seconds(60),
                                 stop.get());
          signature && signature->status == 200) {
        status = feed_signature_status(feed->body, signature->body, key);
      }
      auto items = parse_appcast(feed->body, status);
      if (!items) {
        outcome.error = UpdateError::system(feed_url + ": " + items.error());
      } else if (const AppcastItem* newest = newest_update(*items, current)) {
        outcome.item = *newest;
      }
    }
    main_queue_.post([this, alive, outcome = std::move(outcome)] {
      if (!*alive) return;
      in_progress_ = false;
      if (outcome.error) {
        delegate_.on_check_aborted(*outcome.error);
      } else if (outcome.item) {
        delegate_.on_valid_update_found(*outcome.item);
      } else {
        delegate_.on_no_update_found();
      }
    });
  });
}

}  // namespace velmora::host
