#pragma once
// The upstream release downloads ("download-new-version", "download-data-", "cancel-downloader",
// "remove-downloader"): each a file fetched on a thread of its own, from the update host this core was given
// (PARLANE_UPDATE_HOST, "host[:port]") and from no other. The downloaded file is never opened or run here: the
// preparation that follows answers that this core installs nothing. Thread-safe.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

class UpdateDownloads {
 public:
  UpdateDownloads() = default;
  ~UpdateDownloads();
  UpdateDownloads(const UpdateDownloads&) = delete;
  UpdateDownloads& operator=(const UpdateDownloads&) = delete;

  // The release file's name for "download-file-" + version, or why there is none.
  static velmora::Result<std::string, std::string> file_name(const std::string& version);
  // Starts fetching `url` into a file of its own; the downloader's id, or why it cannot start (another host, a
  // scheme other than http and https, no update host).
  velmora::Result<std::string, std::string> start(const std::string& url);
  // "download-data-" + id: {"total_size", "downloaded_size", "error"}, or "error:Downloader not found".
  std::string data(const std::string& id);
  // Stops the download and forgets it with its file (cancel and remove alike); an unknown id is ignored.
  void drop(const std::string& id);
  void stop_all();
  // Each downloader's id and the file it writes; for the test backdoor.
  std::map<std::string, std::string> files();

 private:
  struct Download {
    std::string url;
    std::filesystem::path file;
    std::atomic<int64_t> total{-1};  // -1: not known (yet)
    std::atomic<int64_t> downloaded{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::string error;  // guarded by error_mutex
    std::thread worker;
  };
  static void fetch(Download& d);

  std::mutex downloads_mutex_;
  std::map<std::string, std::unique_ptr<Download>> downloads_;  // guarded by downloads_mutex_
};

}  // namespace velmora::platform::parlane
