#pragma once
// HTTPS for the updater: the settings every transfer shares and a small fetch for the feed. Blocking; any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/http/client.hpp"

namespace velmora::host {

struct CurlSettings {
  // Extra certificate authorities to trust (a PEM file); empty: the system's.
  std::string ca_file;
  // curl's "connect to" overrides, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; the addresses themselves stay
  // unchanged, so every address rule still sees the real host. Tests point the update host at a loopback port.
  std::vector<std::string> connect_to;
};

// The request every transfer here starts from: `url`, HTTPS only, certificates checked, the settings above.
http::Request updater_request(const std::string& url, const CurlSettings& settings);

struct FetchResult {
  long status = 0;
  std::string body;
};

// GETs `url` (redirects followed to HTTPS addresses only, at most 5) with a body of at most `limit` bytes. The
// transfer is given up as soon as `stop` (when given) is set, from any thread.
Result<FetchResult, std::string> fetch(const std::string& url, std::size_t limit, const CurlSettings& settings,
                                       std::chrono::seconds timeout = std::chrono::seconds(60),
                                       const std::atomic<bool>* stop = nullptr);

}  // namespace velmora::host
