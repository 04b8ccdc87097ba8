#include "tarnwick/connector/http_connector.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/connector/info_override_tunnel.hpp"
#include "tarnwick/tunnel/resolve.hpp"
#include "velmora/async/abandonable_call.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/http/client.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::http_connector";

CommonError dynamic(common::Error error) { return CommonError(CommonError::DynamicError{std::move(error)}); }
CommonError invalid_url(std::string text) { return CommonError(CommonError::InvalidUrl{std::move(text)}); }

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
HttpConnectorSettings& settings_cell() {
  static HttpConnectorSettings s;
  return s;
}

velmora::async::BlockingPool& request_pool() {
  // Never destroyed: a request still running at exit is not waited for. A server that never answers holds its
  // request's thread up to the connect and response limits (80 s) after the attempt gave up at its 20 s; the pool
  // grows, so that other peer list servers are still asked meanwhile.
  static auto* pool = new velmora::async::BlockingPool(4, 512);
  return *pool;
}

// A library's own error text (curl's, the URL parser's) as the cause under a context.
struct CurlFailure {
  std::string text;
  std::string message() const { return text; }
};

// The header line that sends `network_name` unchanged. curl drops a header written "Name:" with nothing after
// the colon, so an empty name goes as "Name;", which curl sends with an empty value. A name holding CR, LF or NUL
// is no header value (curl would send what follows a line break as headers of its own): none.
std::optional<std::string> network_name_header(const std::string& network_name) {
  if (network_name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  if (network_name.empty()) return std::string("X-Network-Name;");
  return "X-Network-Name: " + network_name;
}

velmora::Result<HttpResponse, common::Error> send_request(const std::string& url, const std::string& network_name,
                                                         const HttpConnectorSettings& settings) {
  if (auto parsed = velmora::http::check_url(url); !parsed) {
    return velmora::err(common::Error::wrap_formatted(CurlFailure{parsed.error()},
                                                      fmt::format("parsing url failed. url: {}", url)));
  }
  velmora::log::event(Level::Info, kTarget,
                      fmt::format("sending http request to {}, network_name: {}", url, network_name), {});
  auto name_header = network_name_header(network_name);
  if (!name_header) {
    return velmora::err(common::Error::wrap_formatted(CurlFailure{"the network name is no valid X-Network-Name value"},
                                                      fmt::format("sending http request failed. url: {}", url)));
  }
  HttpResponse response;
  velmora::http::Request request;
  request.url = url;
  request.protocols = "http,https";
  request.http_1_1_only = true;
  request.user_agent = settings.user_agent;
  request.headers = {*name_header};
  // No proxy, not even one from the environment; redirects are the connector's own to follow.
  request.proxy = velmora::http::Proxy{};
  request.connect_timeout = std::chrono::seconds(60);
  request.response_timeout = settings.response_limit;
  request.max_body = settings.max_body;
  request.ca_file = settings.ca_file;
  request.on_header_line = [&response](std::string_view line) { read_header_line(response, line); };
  auto done = velmora::http::perform(request);
  if (!done) {
    using velmora::http::ErrorKind;
    if (done.error().kind == ErrorKind::kTooLarge) return velmora::err(common::error_from_static_text("response body too large"));
    if (done.error().kind == ErrorKind::kCannotStart) return velmora::err(common::format_error("parsing url failed. url: {}", url));
    return velmora::err(common::Error::wrap_formatted(CurlFailure{done.error().message},
                                                      fmt::format("sending http request failed. url: {}", url)));
  }
  response.status = done->status;
  response.body = std::move(done->body);
  return response;
}

void log_return(std::string_view step, const CommonResult<ConnectorPtr>& r) {
  velmora::log::event(Level::Info, kTarget, step,
                      {{"return", r ? "Ok(" + tunnel::debug_string(**r) + ")" : "Err(" + r.error().debug() + ")"}});
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string trim(std::string_view piece) {
  std::u32string wide = velmora::decode_utf8(piece);
  std::size_t begin = 0;
  std::size_t end = wide.size();
  while (begin < end && is_white_space(wide[begin])) ++begin;
  while (end > begin && is_white_space(wide[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) velmora::append_utf8(out, wide[i]);
  return out;
}

int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && from_hex(text[i + 1]) >= 0 && from_hex(text[i + 2]) >= 0) {
      out += static_cast<char>(from_hex(text[i + 1]) * 16 + from_hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return velmora::to_utf8_lossy(out);
}

template <class T>
void shuffle(std::vector<T>& items) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (std::size_t i = items.size(); i > 1; --i) {
    std::size_t j = std::uniform_int_distribution<std::size_t>(0, i - 1)(rng);
    std::swap(items[i - 1], items[j]);
  }
}

}  // namespace

std::string_view debug_name(HttpRedirectType type) {
  switch (type) {
    case HttpRedirectType::Unknown: return "Unknown";
    case HttpRedirectType::RedirectToQuery: return "RedirectToQuery";
    case HttpRedirectType::RedirectToUrl: return "RedirectToUrl";
    case HttpRedirectType::BodyUrls: return "BodyUrls";
  }
  return "Unknown";
}

void set_http_connector_settings(HttpConnectorSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_cell() = std::move(settings);
}

HttpConnectorSettings http_connector_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_cell();
}

void read_header_line(HttpResponse& response, std::string_view line) {
  // A new status line (an interim 1xx answer came first) starts the header list again.
  if (line.substr(0, 5) == "HTTP/") response.headers.clear();
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // The value without the white space (spaces and tabs) around it and the line's end.
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<tunnel::Url> query_urls(const tunnel::Url& target) {
  std::vector<tunnel::Url> out;
  const auto& query = target.value().query();
  if (!query || query->empty()) return out;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (auto url = tunnel::Url::parse(value)) out.push_back(std::move(*url));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string> body_lines(std::string_view body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    std::string line = trim(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

HttpTunnelConnector::HttpTunnelConnector(tunnel::Url url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx, int depth)
    : addr_(std::move(url)), global_ctx_(std::move(global_ctx)), depth_(depth) {}

std::string HttpTunnelConnector::debug() const {
  return fmt::format(
      "HttpTunnelConnector {{ addr: {}, bind_addrs: {}, ip_version: {}, global_ctx: .., redirect_type: {} }}",
      velmora::quote_debug(addr_.to_string()), tunnel::debug_string(bind_addrs_), tunnel::to_string(ip_version_),
      debug_name(redirect_type_));
}

boost::asio::awaitable<CommonResult<ConnectorPtr>> HttpTunnelConnector::create(std::string url) {
  UrlOrigin origin{depth_ + 1, "http response"};
  auto r = co_await create_connector_by_url(std::move(url), global_ctx_, ip_version_, std::move(origin));
  co_return r;
}

boost::asio::awaitable<CommonResult<ConnectorPtr>> HttpTunnelConnector::get_redirected_connector(
    std::string original_url) {
  redirect_type_ = HttpRedirectType::Unknown;
  velmora::log::event(Level::Info, kTarget, fmt::format("get_redirected_url: {}", original_url), {});
  std::string network_name = global_ctx_->network_identity().network_name;
  HttpConnectorSettings settings = http_connector_settings();
  auto call = [original_url, network_name, settings] { return send_request(original_url, network_name, settings); };
  // An abandoned connect stops waiting for the request, which runs to its end on its thread and is dropped.
  auto request = co_await velmora::async::run_abandonable(request_pool(), call);
  CommonResult<ConnectorPtr> result = velmora::err(CommonError(CommonError::Unknown{}));
  if (!request) {
    result = velmora::err(invalid_url("task join error: the request ended without an answer"));
    log_return("get_redirected_connector", result);
    co_return result;
  }
  auto& sent = *request;
  if (!sent) {
    result = velmora::err(dynamic(sent.error()));
    log_return("get_redirected_connector", result);
    co_return result;
  }
  std::string body = velmora::to_utf8_lossy(sent->body);
  long status = sent->status;
  if (status >= 300 && status <= 399) {
    auto location = sent->header("Location");
    if (!location) {
      result = velmora::err(invalid_url("no redirect address found"));
    } else if (auto target = tunnel::Url::parse(*location); !target) {
      // The cause is the URL parser's own error ("relative URL without a base").
      result = velmora::err(dynamic(common::Error::wrap_formatted(
          CurlFailure{target.error()}, fmt::format("parsing redirect url failed. url: {}", *location))));
    } else {
      result = co_await handle_302_redirect(std::move(*target), *location);
    }
  } else if (status >= 200 && status <= 299) {
    result = co_await handle_200_success(std::move(body));
  } else {
    std::string headers;
    for (const auto& [k, v] : sent->headers) headers += (headers.empty() ? "" : ", ") + fmt::format("{:?}: {:?}", k, v);
    result = velmora::err(invalid_url(fmt::format("unexpected response, resp: Response {{ status: {}, headers: {{{}}} }}, body: {}",
                                                  status, headers, body)));
  }
  log_return("get_redirected_connector", result);
  co_return result;
}

boost::asio::awaitable<CommonResult<ConnectorPtr>> HttpTunnelConnector::handle_302_redirect(tunnel::Url new_url,
                                                                                          std::string url_str) {
  velmora::log::event(Level::Info, kTarget, fmt::format("redirect to {}", new_url.to_string()), {});
  CommonResult<ConnectorPtr> result = velmora::err(CommonError(CommonError::Unknown{}));
  auto again = tunnel::Url::parse(new_url.to_string());
  if (!again) {
    result = velmora::err(dynamic(common::format_error("parsing redirect url failed. url: {}", new_url.to_string())));
  } else if (again->scheme() == "http" || again->scheme() == "https") {
    auto urls = query_urls(*again);
    shuffle(urls);
    std::string prefix = again->scheme() + "://";
    if (!urls.empty()) {
      velmora::log::event(Level::Info, kTarget, fmt::format("try to create connector by url: {}", urls.front().to_string()), {});
      redirect_type_ = HttpRedirectType::RedirectToQuery;
      std::string first = urls.front().to_string();
      result = co_await create(std::move(first));
    } else if (url_str.rfind(prefix, 0) == 0) {
      if (auto rest = tunnel::Url::parse(url_str.substr(prefix.size()))) {
        redirect_type_ = HttpRedirectType::RedirectToUrl;
        std::string rest_text = rest->to_string();
        result = co_await create(std::move(rest_text));
      } else {
        result = velmora::err(invalid_url(fmt::format("no valid connector url found in url: {}", again->to_string())));
      }
    } else {
      result = velmora::err(invalid_url(fmt::format("no valid connector url found in url: {}", again->to_string())));
    }
  } else {
    redirect_type_ = HttpRedirectType::RedirectToUrl;
    std::string target_text = again->to_string();
    result = co_await create(std::move(target_text));
  }
  log_return("handle_302_redirect", result);
  co_return result;
}

boost::asio::awaitable<CommonResult<ConnectorPtr>> HttpTunnelConnector::handle_200_success(std::string body) {
  auto lines = body_lines(body);
  velmora::log::event(Level::Info, kTarget, fmt::format("get {} lines of connector urls", lines.size()), {});
  shuffle(lines);
  for (const auto& line : lines) {
    if (!tunnel::Url::parse(line)) {
      velmora::log::event(Level::Warn, kTarget, fmt::format("invalid url: {}, skip it", line), {});
      continue;
    }
    redirect_type_ = HttpRedirectType::BodyUrls;
    auto r = co_await create(line);
    co_return r;
  }
  co_return velmora::err(invalid_url(fmt::format("no valid connector url found, response body: {}", body)));
}

boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> HttpTunnelConnector::connect() {
  std::string original_url = addr_.to_string();
  auto found = co_await get_redirected_connector(std::move(original_url));
  if (!found) {
    co_return velmora::err(tunnel::dynamic_error(common::common_error_with_context(found.error(), "get redirected url failed")));
  }
  ConnectorPtr inner = std::move(*found);
  inner->set_ip_version(ip_version_);
  auto tunnel = co_await inner->connect();
  inner.reset();
  if (!tunnel) co_return velmora::err(std::move(tunnel).error());
  auto info = (*tunnel)->info();
  tunnel::TunnelPtr out = std::make_unique<InfoOverrideTunnel>(std::move(*tunnel), override_info(addr_.scheme(), addr_, info));
  co_return out;
}

}  // namespace tarnwick::connector
