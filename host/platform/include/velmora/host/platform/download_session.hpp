#pragma once
// A download of one file over HTTPS: nothing kept on disk but the downloaded file, no cache, no cookies.
// Callbacks run on the main queue, except the redirect rule, which the transfer applies itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/host/updater/update_release.hpp"

namespace velmora::host {

// The name of a body while it arrives: this prefix and six more characters, in the options' temporary folder.
// The transfer holds an flock on the file for as long as it is the transfer's own, so that a clean-up passes a
// running download by and removes only what a transfer that was killed left behind.
inline constexpr std::string_view kDownloadFilePrefix = "download-";

struct DownloadResponse {
  int status = 0;          // the final HTTP status; 0 when there was no HTTP response
  std::string final_url;   // the address of the final response; empty when there is none
};

class DownloadTask {
 public:
  virtual ~DownloadTask() = default;
  // Stops the transfer; its completion then reports the cancellation. Main thread.
  virtual void cancel() = 0;
  virtual const DownloadResponse& response() const = 0;
};

class DownloadDelegate {
 public:
  virtual ~DownloadDelegate() = default;
  virtual void on_download_progress(DownloadTask& task, std::int64_t total_written) = 0;
  // The transfer ended with a response; `file` holds its body and is removed when this returns unless it was
  // moved away.
  virtual void on_download_finished(DownloadTask& task, const std::filesystem::path& file) = 0;
  // Last callback of a task: none after a finished transfer, else the error (network, time-out, cancellation).
  virtual void on_download_completed(DownloadTask& task, const std::optional<UpdateError>& error) = 0;
};

struct DownloadOptions {
  // Whether to follow a redirect to this address; a refused redirect ends the transfer with the redirect
  // response. Called on the transfer's own thread, so it must be a pure rule.
  std::function<bool(std::string_view url)> follow_redirect;
  // A transfer that receives nothing for this long fails, and so does one that lasts longer than the limit.
  std::chrono::seconds request_timeout{60};
  std::chrono::seconds resource_timeout{3600};
  // The folder that receives the body while it arrives.
  std::filesystem::path temporary_folder;
};

class DownloadSession {
 public:
  virtual ~DownloadSession() = default;
  // Starts downloading `url`; the delegate (which outlives the task) is told what happens.
  virtual std::unique_ptr<DownloadTask> download(const std::string& url, DownloadDelegate& delegate) = 0;
  // Lets running tasks end and accepts no new ones.
  virtual void finish_tasks_and_invalidate() = 0;
};

using DownloadSessionFactory = std::function<std::unique_ptr<DownloadSession>(const DownloadOptions& options)>;

}  // namespace velmora::host
