#pragma once
// The download session on libcurl: each task runs its transfer on a thread of its own, writes the body to a
// temporary file and hands every callback to the main queue. Redirects are followed by hand, one hop at a
// time, each only when the session's rule allows the new address; the body of a redirect that is followed is
// not counted as progress (a refused one is the download's response, body and all).

#include <memory>

#include "velmora/host/platform/curl_transfer.hpp"
#include "velmora/host/platform/download_session.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

class CurlDownloadSession final : public DownloadSession {
 public:
  // `main_queue` must outlive the session and its tasks.
  CurlDownloadSession(DownloadOptions options, CurlSettings settings, ui::runtime::Scheduler& main_queue);
  ~CurlDownloadSession() override;

  std::unique_ptr<DownloadTask> download(const std::string& url, DownloadDelegate& delegate) override;
  void finish_tasks_and_invalidate() override { invalidated_ = true; }

  // The most redirects one download follows.
  static constexpr int kMaximumRedirects = 10;

 private:
  DownloadOptions options_;
  CurlSettings settings_;
  ui::runtime::Scheduler& main_queue_;
  bool invalidated_ = false;
};

}  // namespace velmora::host
