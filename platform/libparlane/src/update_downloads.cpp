/*
 * Downloads files from one configured host, each on its own thread into a temporary file, and
 * reports progress by id. start checks the URL, files a Download in the map and launches fetch;
 * data reads its counters and error; drop stops the thread, joins it and deletes the file.
 * `downloads_mutex_` guards the map, while the worker shares only atomics and the error text under
 * `error_mutex`.
 */
#include "velmora/platform/parlane/update_downloads.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "velmora/base/uuid.hpp"
#include "velmora/http/client.hpp"
#include "velmora/platform/parlane/update_download_rules.hpp"

namespace velmora::platform::parlane {

namespace {

constexpr const char* kNoHost = "the stand-in core downloads nothing";

// The configured update host ("host[:port]"); empty: none.
std::string update_host() {
  const char* named = std::getenv("PARLANE_UPDATE_HOST");
  return named != nullptr ? std::string(named) : std::string();
}

}  // namespace

// A joinable std::thread must not be destroyed, so every worker is joined before the map goes.
UpdateDownloads::~UpdateDownloads() { stop_all(); }

velmora::Result<std::string, std::string> UpdateDownloads::file_name(const std::string& version) {
  // Without an update host there is nothing to fetch from (what the app's tests without one rely on).
  if (update_host().empty()) return velmora::err(std::string(kNoHost));
  // The version becomes part of a file name and must stay one path component: "1.2" gives
  // "Velmora-1.2.dmg", while "a/b" and ".." are refused.
  if (version.empty() || version.find_first_of("/\\?#") != std::string::npos || version == "." || version == "..") {
    return velmora::err(std::string("the release has no usable version: ") + version);
  }
  return std::string("Velmora-") + version + ".dmg";
}

velmora::Result<std::string, std::string> UpdateDownloads::start(const std::string& url) {
  if (update_host().empty()) return velmora::err(std::string(kNoHost));
  if (!on_update_host(url, update_host())) return velmora::err(std::string("the address is not on the update host"));
  if (auto checked = velmora::http::check_url(url); !checked) return velmora::err(std::move(checked).error());
  const std::string id = velmora::uuid_text(velmora::random_uuid_v4());
  auto d = std::make_unique<Download>();
  d->url = url;
  d->file = std::filesystem::temp_directory_path() / ("parlane-update-" + id);
  // The map takes over the pointer, not the object, so this reference stays valid after the move
  // until drop destroys the entry.
  Download& started = *d;
  {
    std::lock_guard lock(downloads_mutex_);
    downloads_[id] = std::move(d);
  }
  started.worker = std::thread([&started] { fetch(started); });
  return id;
}

void UpdateDownloads::fetch(Download& d) {
  std::FILE* out = std::fopen(d.file.c_str(), "wb");
  if (out == nullptr) {
    std::lock_guard lock(d.error_mutex);
    d.error = "cannot write the download";
    return;
  }
  velmora::http::Request request;
  request.url = d.url;
  request.protocols = "http,https";
  request.max_redirects = 0;  // a redirect could lead off the update host
  request.connect_timeout = std::chrono::seconds(10);
  request.stall_timeout = std::chrono::seconds(30);
  request.on_head = [](const velmora::http::Head& head) { return head.status == 200; };
  request.on_header_line = [&d](std::string_view line) {
    // A negative total stands for an unknown length; data reports it as null.
    if (auto total = content_length_of(line)) d.total = *total;  // the total, when the host tells it
  };
  request.on_body = [&d, out](std::string_view chunk) {
    if (d.stop.load()) return false;
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
    d.downloaded += static_cast<int64_t>(chunk.size());
    return true;
  };
  request.keep_going = [&d] { return !d.stop.load(); };
  auto done = velmora::http::perform(request);
  std::fclose(out);
  // A stopped download records no outcome; drop, which sets the flag, has already taken it out of
  // the map.
  if (d.stop.load()) return;
  std::lock_guard lock(d.error_mutex);
  if (!done) {
    d.error = done.error().status != 0 ? "the update host answered " + std::to_string(done.error().status)
                                       : done.error().message;
  } else if (done->status != 200) {
    d.error = "the update host answered " + std::to_string(done->status);
  } else if (d.total < 0) {
    // From here on data reports a total equal to the downloaded size, so an answer without a
    // length also ends as complete.
    d.total = d.downloaded.load();  // no length given: what arrived is the whole
  } else if (d.total != d.downloaded) {
    d.error = "the download ended short of its length";
  }
}

std::string UpdateDownloads::data(const std::string& id) {
  std::lock_guard lock(downloads_mutex_);
  auto found = downloads_.find(id);
  if (found == downloads_.end()) return "error:Downloader not found";
  Download& d = *found->second;
  nlohmann::json answer = nlohmann::json::object();
  const int64_t total = d.total.load();
  answer["total_size"] = total >= 0 ? nlohmann::json(total) : nlohmann::json(nullptr);
  answer["downloaded_size"] = d.downloaded.load();
  // Taken inside `downloads_mutex_`; fetch locks only `error_mutex`, so the two cannot wait for
  // each other.
  std::lock_guard error_lock(d.error_mutex);
  answer["error"] = d.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.error);
  return answer.dump();
}

void UpdateDownloads::drop(const std::string& id) {
  std::unique_ptr<Download> gone;
  {
    std::lock_guard lock(downloads_mutex_);
    auto found = downloads_.find(id);
    if (found == downloads_.end()) return;
    // The entry leaves the map under the lock, but the join happens outside it, so other calls are
    // not held up while the worker winds down.
    gone = std::move(found->second);
    downloads_.erase(found);
  }
  gone->stop = true;
  if (gone->worker.joinable()) gone->worker.join();
  std::error_code ignored;
  // Removed only after the join, when the worker has closed the file. A failure to remove it is
  // ignored.
  std::filesystem::remove(gone->file, ignored);
}

void UpdateDownloads::stop_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(downloads_mutex_);
    // The ids are copied first because drop locks the same mutex and erases from the map being
    // walked.
    for (const auto& [id, d] : downloads_) ids.push_back(id);
  }
  for (const std::string& id : ids) drop(id);
}

std::map<std::string, std::string> UpdateDownloads::files() {
  std::lock_guard lock(downloads_mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [id, d] : downloads_) out[id] = d->file.string();
  return out;
}

}  // namespace velmora::platform::parlane
