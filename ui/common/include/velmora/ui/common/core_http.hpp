#pragma once
// The account code's HTTP service through the core: the core fetches the address on a thread of its own
// (`main_http_request`) and is asked for the answer until it has one (`main_get_http_status`: " " while the request
// runs, then {"status_code", "headers", "body"}, or nothing when it failed). The core keys a request by its address,
// so two requests to one address at once are not told apart. UI thread only.

#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::common {

// The answer of the core's HTTP status text: the status and the body, or why there is none ("still running" is not
// an answer; the caller asks again). Decodes outside input: a fuzz target reads it.
struct CoreHttpStatus {
  bool running = false;
  HttpResponse response;
};
velmora::Result<CoreHttpStatus, std::string> decode_core_http_status(const std::optional<std::string>& status);

// One request; `body` empty sends none. Fails with the core's or the answer's reason, or after `limit`.
runtime::Task<velmora::Result<HttpResponse, std::string>> coreHttpRequest(
    runtime::Scheduler& scheduler, bridge::ParlaneImpl& core, std::string method, std::string url, std::string body,
    HttpHeaders headers, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace velmora::ui::common
