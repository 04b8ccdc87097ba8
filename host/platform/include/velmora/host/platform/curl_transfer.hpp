#pragma once
// HTTPS with libcurl for the updater: the settings every transfer shares and a small fetch for the feed.
// Blocking; any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "velmora/base/result.hpp"

namespace velmora::host {

struct CurlSettings {
  // Extra certificate authorities to trust (a PEM file); empty: the system's.
  std::string ca_file;
  // curl's "connect to" overrides, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; the addresses themselves stay
  // unchanged, so every address rule still sees the real host. Tests point the update host at a loopback port.
  std::vector<std::string> connect_to;
};

// Prepares libcurl for the process; call before any transfer (idempotent, thread-safe).
void ensure_curl_initialized();

// Applies the settings that every transfer here has: HTTPS only, no signals, certificates checked, the
// overrides above. The caller owns `handle`; `connect_to` must live as long as the transfer.
void apply_common_options(CURL* handle, const CurlSettings& settings, curl_slist*& connect_to);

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
