#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/utils/http/http_service.hpp"

namespace velmora::ui::utils {

namespace {

// Questions asked a millisecond apart before the pause between them starts to grow.
constexpr int kQuickCorePolls = 8;

constexpr const char* kRequestFailed = "The HTTP request failed";

// Gives the URL back on every path out of a request, cancellation included.
class UrlTaken {
 public:
  UrlTaken(CoreHttpRequests& requests, std::string url) : requests_(requests), url_(std::move(url)) {}
  UrlTaken(const UrlTaken&) = delete;
  UrlTaken& operator=(const UrlTaken&) = delete;
  ~UrlTaken() { requests_.release(url_); }

 private:
  CoreHttpRequests& requests_;
  std::string url_;
};

}  // namespace

struct CoreHttpRequests::Guarded {
  std::mutex urls_mutex;
  std::set<std::string> urls;
};

CoreHttpRequests::CoreHttpRequests() : guarded_(std::make_unique<Guarded>()) {}
CoreHttpRequests::~CoreHttpRequests() = default;

bool CoreHttpRequests::try_take(const std::string& url) {
  std::lock_guard lock(guarded_->urls_mutex);
  return guarded_->urls.insert(url).second;
}

void CoreHttpRequests::release(const std::string& url) {
  std::lock_guard lock(guarded_->urls_mutex);
  guarded_->urls.erase(url);
}

velmora::Result<CoreHttpPoll, std::string> read_core_http_status(const std::optional<std::string>& text) {
  if (!text) return velmora::err(std::string(kRequestFailed));
  CoreHttpPoll poll;
  if (*text == " ") {
    poll.running = true;
    return poll;
  }
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!answer.is_object()) return velmora::err(std::string("the answer is not a JSON object"));
  auto status = answer.find("status_code");
  auto headers = answer.find("headers");
  auto body = answer.find("body");
  if (status == answer.end() || !status->is_number_integer()) {
    return velmora::err(std::string("\"status_code\" is not an integer"));
  }
  if (headers == answer.end() || !headers->is_object()) return velmora::err(std::string("\"headers\" is not an object"));
  if (body == answer.end() || !body->is_string()) return velmora::err(std::string("\"body\" is not text"));
  const int64_t code = status->get<int64_t>();
  if (code < 0 || code > 999) return velmora::err(std::string("\"status_code\" is out of range"));
  poll.answer.status = static_cast<int>(code);
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return velmora::err(std::string("a header value is not text"));
    poll.answer.headers.emplace_back(name, value.get<std::string>());
  }
  poll.answer.body = body->get<std::string>();
  return poll;
}

CoreHttpClient::CoreHttpClient(runtime::Scheduler& scheduler, bridge::ParlaneImpl& core, CoreHttpRequests& requests,
                               std::function<void(const std::string&)> log)
    : scheduler_(scheduler), core_(core), requests_(requests), log_(std::move(log)) {}

runtime::Task<HttpResult> CoreHttpClient::send(HttpMethod method, std::string url, HttpHeaderList headers,
                                               std::optional<std::string> body) {
  const runtime::TimePoint until = scheduler_.now() + kHttpRequestLimit;
  // Another window's request to this URL is still running: its answer is not ours, wait for it to end.
  while (!requests_.try_take(url)) {
    if (scheduler_.now() >= until) co_return velmora::err(std::string(kRequestFailed));
    co_await runtime::sleep_for(scheduler_, kCorePollInterval);
  }
  UrlTaken taken(requests_, url);
  std::chrono::milliseconds pause{1};
  int quick_polls = 0;
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) header[name] = value;
  auto started = co_await core_.mainHttpRequest(url, std::string(method_name(method)), body, header.dump());
  if (!started) {
    if (log_) log_("http request through the core refused: " + started.error().message);
    co_return velmora::err(std::string(kRequestFailed));
  }
  while (true) {
    auto status = co_await core_.mainGetHttpStatus(url);
    if (!status) co_return velmora::err(std::string(kRequestFailed));
    auto poll = read_core_http_status(*status);
    if (!poll) {
      if (poll.error() == kRequestFailed) co_return velmora::err(poll.error());
      // The text holds the server's body (and a token may be in it): its length only.
      if (log_) {
        log_("Failed to parse response\n(" + std::to_string(status->value_or(std::string()).size()) +
             " bytes)\nError:\n" + poll.error());
      }
      co_return velmora::err("Failed to parse response.\n" + poll.error());
    }
    if (!poll->running) co_return std::move(poll->answer);
    if (scheduler_.now() >= until) co_return velmora::err(std::string(kRequestFailed));
    // A loopback or nearby server answers within a few milliseconds: the first questions come every millisecond
    // (each is one call into the core), then further and further apart up to every 100 ms.
    co_await runtime::sleep_for(scheduler_, pause);
    if (++quick_polls >= kQuickCorePolls) pause = std::min(pause * 2, kCorePollInterval);
  }
}

}  // namespace velmora::ui::utils
