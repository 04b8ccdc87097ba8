#include "velmora/ui/utils/http/http_service.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::utils {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get: return "get";
    case HttpMethod::post: return "post";
    case HttpMethod::put: return "put";
    case HttpMethod::del: break;
  }
  return "delete";
}

HttpService::HttpService(HttpClient& core_road, HttpClient& ui_road, RoadChoice use_core)
    : core_road_(core_road), ui_road_(ui_road), use_core_(std::move(use_core)) {}

runtime::Task<HttpResult> HttpService::sendRequest(std::string url, HttpMethod method,
                                                   std::optional<HttpHeaderList> headers,
                                                   std::optional<std::string> body) {
  HttpHeaderList sent = headers ? std::move(*headers) : HttpHeaderList{{"Content-Type", "application/json"}};
  if (method == HttpMethod::get) body.reset();
  const bool through_core = co_await use_core_();
  HttpClient& road = through_core ? core_road_ : ui_road_;
  co_return co_await road.send(method, std::move(url), std::move(sent), std::move(body));
}

namespace {

runtime::Task<bool> through_core(bridge::ParlaneImpl& core) {
  // Like every "enable-" key, on unless it is "N"; a core that cannot say counts as on.
  auto option = core.mainGetLocalOption("enable-ui-http-on-core");
  if (!option || *option != "N") co_return true;
  auto proxy = co_await core.mainGetProxyStatus();
  co_return !proxy || *proxy;
}

}  // namespace

HttpService::RoadChoice core_road_choice(bridge::ParlaneImpl& core) {
  return [&core] { return through_core(core); };
}

}  // namespace velmora::ui::utils
