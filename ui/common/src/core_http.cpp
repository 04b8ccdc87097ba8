#include "velmora/ui/common/core_http.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/base/text_case.hpp"

namespace velmora::ui::common {

namespace {

// How long to wait between two questions for the answer of a running request.
constexpr std::chrono::milliseconds kAskAgain{100};

}  // namespace

velmora::Result<CoreHttpStatus, std::string> decode_core_http_status(const std::optional<std::string>& status) {
  if (!status) return velmora::err(std::string("The HTTP request failed"));
  if (*status == " ") {
    CoreHttpStatus running;
    running.running = true;
    return running;
  }
  const nlohmann::json answer = nlohmann::json::parse(*status, nullptr, false);
  auto code = answer.is_object() ? answer.find("status_code") : answer.end();
  if (!answer.is_object() || code == answer.end() || !code->is_number_integer()) {
    return velmora::err("Failed to parse response.\n" + *status);
  }
  CoreHttpStatus out;
  out.response.status = code->get<int>();
  if (auto body = answer.find("body"); body != answer.end() && body->is_string()) out.response.body = body->get<std::string>();
  return out;
}

runtime::Task<velmora::Result<HttpResponse, std::string>> coreHttpRequest(runtime::Scheduler& scheduler,
                                                                          bridge::ParlaneImpl& core, std::string method,
                                                                          std::string url, std::string body,
                                                                          HttpHeaders headers,
                                                                          std::chrono::milliseconds limit) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) header[name] = value;
  if (headers.empty()) header["Content-Type"] = "application/json";
  std::optional<std::string> sent;
  if (!body.empty()) sent = std::move(body);
  auto started = co_await core.mainHttpRequest(url, velmora::ascii_lower(method), sent, header.dump());
  if (!started) co_return velmora::err(started.error().message);
  const runtime::TimePoint until = scheduler.now() + limit;
  while (true) {
    auto status = co_await core.mainGetHttpStatus(url);
    if (!status) co_return velmora::err(status.error().message);
    auto decoded = decode_core_http_status(*status);
    if (!decoded) co_return velmora::err(decoded.error());
    if (!decoded->running) co_return decoded->response;
    if (scheduler.now() >= until) co_return velmora::err(std::string("no answer within the time limit"));
    co_await runtime::sleep_for(scheduler, kAskAgain);
  }
}

}  // namespace velmora::ui::common
