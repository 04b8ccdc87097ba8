#include "velmora/host/platform/curl_transfer.hpp"

#include <curl/curl.h>

#include <mutex>

namespace velmora::host {

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_common_options(CURL* handle, const CurlSettings& settings, curl_slist*& connect_to) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
  for (const std::string& entry : settings.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
  if (connect_to != nullptr) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to);
}

namespace {

struct FetchBuffer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buffer = static_cast<FetchBuffer*>(user);
  const std::size_t bytes = size * count;
  if (buffer->body.size() + bytes > buffer->limit) {
    buffer->too_large = true;
    return 0;  // stops the transfer
  }
  buffer->body.append(data, bytes);
  return bytes;
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

Result<FetchResult, std::string> fetch(const std::string& url, std::size_t limit, const CurlSettings& settings,
                                       std::chrono::seconds timeout, const std::atomic<bool>* stop) {
  ensure_curl_initialized();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return err(std::string("cannot start a transfer"));
  curl_slist* connect_to = nullptr;
  FetchBuffer buffer;
  buffer.limit = limit;
  apply_common_options(handle, settings, connect_to);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &buffer);
  if (stop != nullptr) {
    // Asked several times a second, also while nothing arrives.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &check_stop);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  }
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  curl_slist_free_all(connect_to);
  if (buffer.too_large) return err(url + ": the response is too large");
  if (code != CURLE_OK) return err(url + ": " + curl_easy_strerror(code));
  return FetchResult{status, std::move(buffer.body)};
}

}  // namespace velmora::host
