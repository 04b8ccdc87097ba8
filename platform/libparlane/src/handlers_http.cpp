// The account server's requests through the core: main_http_request starts the request as a job of the core's pool
// and main_get_http_status answers " " while it runs, then the answer {"status_code", "headers", "body"}, or
// nothing when it failed (a request the core's shutdown cut short included). Only http and https addresses are
// fetched, and redirects are not followed.

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <functional>

#include "parlane_core/account_server_client.hpp"
#include "parlane_core/core.hpp"
#include "parlane_core/option_records.hpp"
#include "service/config/config.hpp"

namespace velmora::platform::parlane {

namespace {

CoreState& state() { return Core::instance().state; }

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto trim = [](std::string text) {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return std::string();
      return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    };
    std::string name = trim(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*static_cast<nlohmann::json*>(out))[name] = trim(line.substr(colon + 1));
  }
  return size * count;
}

// Numbers the requests of the process; never reset, so that a request that outlived a reset of the core's state
// cannot pass for one made after it.
std::atomic<uint64_t> last_http_request{0};

// One request, as a job of the pool; the answer is stored for the url (none: failed), unless a later request was made
// for the same url meanwhile: the UI polls by url, and the answer it waits for is that of the request it made last.
void perform(uint64_t request, std::string url, std::string method, std::optional<std::string> body,
             nlohmann::json headers) {
  std::optional<std::string> answer;
  if (CURL* curl = curl_easy_init()) {
    std::string received;
    nlohmann::json received_headers = nlohmann::json::object();
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : headers.items()) {
      const std::string line = name + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
      header_list = curl_slist_append(header_list, line.c_str());
    }
    std::string verb = method;
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else if (verb == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    use_configured_proxy(curl);
    give_up_when_core_stops(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received_headers);
    if (curl_easy_perform(curl) == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      nlohmann::ordered_json out;
      out["status_code"] = status;
      out["headers"] = received_headers;
      out["body"] = received;
      answer = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    curl_slist_free_all(header_list);
    curl_easy_cleanup(curl);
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
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string url = call.args.get_text("url");
    std::optional<nlohmann::json> headers = read_request_headers(call.args.get_text("header"));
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
