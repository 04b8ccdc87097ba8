#pragma once
// The account server's HTTP service: every request of the account code goes through `HttpService::sendRequest`,
// which sends it through the core (its libcurl client, which follows the core's proxy setting) or through the UI's
// own client (Qt Network). The core's road is taken unless the local option "enable-ui-http-on-core" is "N" and the
// core has no proxy. UI thread only; requests never block the loop (the waits are timers).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::utils {

enum class HttpMethod { get, post, put, del };
// The lower-case name the core receives ("get", "post", "put", "delete").
std::string_view method_name(HttpMethod method);

// Header name to value, in the order they are sent.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  HttpHeaderList headers;  // names as the client reports them
  std::string body;        // bytes as received (after any content decoding the client did)
};

using HttpResult = velmora::Result<HttpAnswer, std::string>;

// One road a request can take. The failure text is what the caller reports ("The HTTP request failed", ...).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual runtime::Task<HttpResult> send(HttpMethod method, std::string url, HttpHeaderList headers,
                                         std::optional<std::string> body) = 0;
};

// How long a request may take on either road.
inline constexpr std::chrono::seconds kHttpRequestLimit{30};
// The longest pause between two questions to the core for a running request's answer (the first ones come after
// 2, 4, 8 ... ms).
inline constexpr std::chrono::milliseconds kCorePollInterval{100};

// The core keys a request's answer by its URL alone, so two requests to one URL at a time would take each other's
// answer: one object per process (shared by every window) lets one request per URL be in flight, and a second one
// waits for the first to end. Any thread.
class CoreHttpRequests {
 public:
  CoreHttpRequests();
  ~CoreHttpRequests();
  CoreHttpRequests(const CoreHttpRequests&) = delete;
  CoreHttpRequests& operator=(const CoreHttpRequests&) = delete;

  // True when the URL was free and is now taken by the caller, who must release it.
  bool try_take(const std::string& url);
  void release(const std::string& url);

 private:
  struct Guarded;
  std::unique_ptr<Guarded> guarded_;
};

// The road through the core: main_http_request starts the request, main_get_http_status is asked for its answer
// at once, then after 2, 4, 8 ... ms and from then on every 100 ms (" " while it runs), for at most 30 s in all. `log` takes debug lines (never a body).
class CoreHttpClient final : public HttpClient {
 public:
  CoreHttpClient(runtime::Scheduler& scheduler, bridge::ParlaneImpl& core, CoreHttpRequests& requests,
                 std::function<void(const std::string&)> log = {});
  runtime::Task<HttpResult> send(HttpMethod method, std::string url, HttpHeaderList headers,
                                 std::optional<std::string> body) override;

 private:
  runtime::Scheduler& scheduler_;
  bridge::ParlaneImpl& core_;
  CoreHttpRequests& requests_;
  std::function<void(const std::string&)> log_;
};

// The core's answer text: the running mark " ", the finished answer, or why it is no answer. Outside input (it holds
// the server's headers and body): a fuzz target reads it.
struct CoreHttpPoll {
  bool running = false;
  HttpAnswer answer;
};
velmora::Result<CoreHttpPoll, std::string> read_core_http_status(const std::optional<std::string>& text);

// The UI's own road: one Qt network client for the window's requests (its connections are kept for the next
// request to the server; a client made and closed per request paid a connection and the client's own set-up each
// time, about 25 ms on loopback, 26 times for a 2,500-peer book); certificates are checked
// against the system's authorities plus `extra_ca_file` (a PEM file; empty: none). Needs Qt's event loop on the UI
// thread (the window's, or a test's).
class QtHttpClient final : public HttpClient {
 public:
  explicit QtHttpClient(runtime::Scheduler& scheduler, std::string extra_ca_file = {});
  ~QtHttpClient() override;
  runtime::Task<HttpResult> send(HttpMethod method, std::string url, HttpHeaderList headers,
                                 std::optional<std::string> body) override;

 private:
  runtime::Scheduler& scheduler_;
  std::string extra_ca_file_;
  std::unique_ptr<class QNetworkAccessManager> client_;
};

class HttpService {
 public:
  // Whether the next request goes through the core (asked for every request).
  using RoadChoice = std::function<runtime::Task<bool>()>;
  HttpService(HttpClient& core_road, HttpClient& ui_road, RoadChoice use_core);

  // No header list sends exactly {"Content-Type": "application/json"}; a GET carries no body on either road.
  runtime::Task<HttpResult> sendRequest(std::string url, HttpMethod method,
                                        std::optional<HttpHeaderList> headers = std::nullopt,
                                        std::optional<std::string> body = std::nullopt);

 private:
  HttpClient& core_road_;
  HttpClient& ui_road_;
  RoadChoice use_core_;
};

// The road rule over a bound core: "enable-ui-http-on-core" on (any value but "N") or a proxy set.
HttpService::RoadChoice core_road_choice(bridge::ParlaneImpl& core);

}  // namespace velmora::ui::utils
