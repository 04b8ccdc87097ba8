#include "parlane_core/account_server_client.hpp"

#include <chrono>

#include "parlane_core/core.hpp"
#include "service/config/config.hpp"

namespace velmora::platform::parlane {

velmora::Result<AccountServerAnswer, std::string> account_server_request(const std::string& method,
                                                                          const std::string& url,
                                                                          const std::optional<std::string>& body) {
  if (!(url.starts_with("http://") || url.starts_with("https://"))) {
    return velmora::err(std::string("the account server's address is not an http or https address"));
  }
  velmora::http::Request request;
  request.url = url;
  request.method = method;
  request.body = body;
  request.headers = {"Content-Type: application/json"};
  request.timeout = std::chrono::seconds(30);
  request.proxy = configured_proxy();
  request.keep_going = core_keeps_running;
  auto done = velmora::http::perform(request);
  if (!done) {
    if (done.error().kind == velmora::http::ErrorKind::kCannotStart) return velmora::err(std::string("no HTTP client"));
    return velmora::err(std::move(done.error().message));
  }
  return AccountServerAnswer{done->status, std::move(done->body)};
}

std::optional<velmora::http::Proxy> configured_proxy() {
  const auto socks = service::config::Config::get_socks();
  if (!socks || socks->proxy.empty()) return std::nullopt;
  const std::string address =
      socks->proxy.find("://") == std::string::npos ? "socks5h://" + socks->proxy : socks->proxy;
  // The setting wins over a no_proxy of the environment.
  return velmora::http::Proxy{address, socks->username, socks->password};
}

bool core_keeps_running() { return !Core::instance().workers.stopping(); }

std::string query_escape(const std::string& text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace velmora::platform::parlane
