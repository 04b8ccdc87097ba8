// The account server's requests through the core: main_http_request starts the request as a job of the core's pool
// and main_get_http_status answers " " while it runs, then the answer {"status_code", "headers", "body"}, or
// nothing when it failed (a request the core's shutdown cut short included). Only http and https addresses are
// fetched, and redirects are not followed.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <functional>

#include "velmora/platform/parlane/account_server_client.hpp"
#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/option_records.hpp"
#include "service/config/config.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/trim.hpp"

namespace velmora::platform::parlane {

namespace {

CoreState& state() { return Core::instance().state; }

// One received header line into the answer's header object: the name lower-cased, the value trimmed; a later line
// of the same name wins.
void take_header(nlohmann::json& received, std::string_view data) {
  std::string line(data);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    const std::string name = velmora::ascii_lower(velmora::trim_ascii(line.substr(0, colon), " \t\r\n"));
    received[name] = std::string(velmora::trim_ascii(line.substr(colon + 1), " \t\r\n"));
  }
}

// Numbers the requests of the process; never reset, so that a request that outlived a reset of the core's state
// cannot pass for one made after it.
std::atomic<uint64_t> last_http_request{0};

// One request, as a job of the pool; the answer is stored for the url (none: failed), unless a later request was made
// for the same url meanwhile: the UI polls by url, and the answer it waits for is that of the request it made last.
void perform(uint64_t request, std::string url, std::string method, std::optional<std::string> body,
             nlohmann::ordered_json headers) {
  std::optional<std::string> answer;
  velmora::http::Request http_request;
  http_request.url = url;
  for (const auto& [name, value] : headers.items()) {
    http_request.headers.push_back(name + ": " + (value.is_string() ? value.get<std::string>() : value.dump()));
    // A caller that asks for a compressed answer reads it decoded: the answer travels on as text.
    if (velmora::ascii_lower(name) == "accept-encoding") http_request.decode_content = true;
  }
  http_request.method = velmora::ascii_upper(method);
  http_request.body = std::move(body);
  http_request.timeout = std::chrono::seconds(30);
  http_request.proxy = configured_proxy();
  // Certificates are always checked; a test authority can be trusted besides the system's (libcurl keeps the
  // system's certificate directory when a file is given).
  if (const char* ca = std::getenv("PARLANE_ACCOUNT_CA_FILE"); ca != nullptr && ca[0] != '\0') http_request.ca_file = ca;
  http_request.keep_going = core_keeps_running;
  nlohmann::json received_headers = nlohmann::json::object();
  http_request.on_header_line = [&received_headers](std::string_view line) { take_header(received_headers, line); };
  // A failed request (a header line holding a line break among them) has no answer.
  if (auto done = velmora::http::perform(http_request)) {
    nlohmann::ordered_json out;
    out["status_code"] = done->status;
    out["headers"] = received_headers;
    out["body"] = done->body;
    answer = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::lock_guard lock(Core::instance().state_mutex);
  auto found = state().http_answers.find(url);
  if (found == state().http_answers.end() || found->second.request != request) return;
  if (answer) {
    found->second.text = std::move(*answer);
  } else {
    state().http_answers.erase(found);
  }
}

}  // namespace

void add_http_handlers(HandlerMap& h) {
  h[Fn::main_http_request] = [](Call& call) {
    const std::string url = call.args.get_text("url");
    std::optional<nlohmann::ordered_json> headers = read_request_headers(call.args.get_text("header"));
    if (!headers) return Reply::error("INVALID_HEADER", "the request headers are not a JSON object");
    if (!(url.starts_with("http://") || url.starts_with("https://"))) {
      return Reply::error("INVALID_URL", "only http and https addresses are requested");
    }
    const uint64_t request = ++last_http_request;
    state().http_answers[url] = HttpAnswer{request, " "};
    std::function<void()> job = [request, url, method = call.args.get_text("method"),
                                 body = call.args.get_opt_text("body"), headers = std::move(*headers)] {
      perform(request, url, method, body, headers);
    };
    // The core is shutting down: the request fails as one cut short does.
    if (!Core::instance().workers.post(std::move(job))) state().http_answers.erase(url);
    return Reply::ok();
  };
  h[Fn::main_get_http_status] = [](Call& call) {
    auto found = state().http_answers.find(call.args.get_text("url"));
    if (found == state().http_answers.end()) return Reply::ok(CoreValue::null());
    return Reply::ok(found->second.text);
  };
  h[Fn::main_get_proxy_status] = [](Call&) {
    const auto socks = service::config::Config::get_socks();
    return Reply::ok((socks && !socks->proxy.empty()) ||
                     !state().options->get(OptionFamily::kMain, {}, "proxy-url").empty());
  };
}

}  // namespace velmora::platform::parlane
