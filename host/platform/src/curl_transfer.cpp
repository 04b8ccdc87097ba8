#include "velmora/host/platform/curl_transfer.hpp"

namespace velmora::host {

http::Request updater_request(const std::string& url, const CurlSettings& settings) {
  http::Request request;
  request.url = url;
  request.protocols = "https";
  request.redirect_protocols = "https";
  request.ca_file = settings.ca_file;
  request.connect_to = settings.connect_to;
  return request;
}

Result<FetchResult, std::string> fetch(const std::string& url, std::size_t limit, const CurlSettings& settings,
                                       std::chrono::seconds timeout, const std::atomic<bool>* stop) {
  http::Request request = updater_request(url, settings);
  request.max_redirects = 5;
  if (timeout.count() > 0) request.timeout = timeout;  // 0: no limit
  request.max_body = limit;
  // Asked several times a second, also while nothing arrives.
  if (stop != nullptr) request.keep_going = [stop] { return !stop->load(); };
  auto done = http::perform(request);
  if (!done) {
    if (done.error().kind == http::ErrorKind::kTooLarge) return err(url + ": the response is too large");
    return err(url + ": " + done.error().message);
  }
  return FetchResult{done->status, std::move(done->body)};
}

}  // namespace velmora::host
