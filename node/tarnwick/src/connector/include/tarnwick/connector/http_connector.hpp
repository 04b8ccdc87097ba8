#pragma once
// The connector of http:// and https:// peer URLs: on every connect it fetches the URL once (a GET with the
// node's user agent and network name, no redirects followed), takes a peer URL from the redirect target, one of
// its query values, or a line of a 2xx body, has the factory build that URL's connector and connects it.
//
// Limits: the body is read up to 1 MiB ("response body too large"); the response must arrive within the
// response limit once the request is sent. The request runs on a blocking pool and finishes even when the
// connect is abandoned.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/connector/connector_factory.hpp"

namespace tarnwick::connector {

enum class HttpRedirectType : std::uint8_t { Unknown = 0, RedirectToQuery = 1, RedirectToUrl = 2, BodyUrls = 3 };
std::string_view debug_name(HttpRedirectType type);

struct HttpConnectorSettings {
  std::chrono::milliseconds response_limit{20'000};
  std::size_t max_body = 1 << 20;
  // Trust roots for https: the system's when empty.
  std::string ca_file;
  // "tarnwick/" and the node's version text: the program puts in its own, build identifier included, at start.
  std::string user_agent = "tarnwick/2.6.4";
};
void set_http_connector_settings(HttpConnectorSettings settings);
HttpConnectorSettings http_connector_settings();

// What one request gave: the status, the headers (names as sent), and the body.
struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// One header line of an answer as the client hands it over (the status line included): "Name: value" adds the
// pair, a status line starts the list again, a line without a colon adds nothing.
void read_header_line(HttpResponse& response, std::string_view line);

// The URLs of a redirect target's query, in query order (values that parse; names ignored).
std::vector<tunnel::Url> query_urls(const tunnel::Url& target);
// The non-empty lines of a body, trimmed of white space.
std::vector<std::string> body_lines(std::string_view body);

class HttpTunnelConnector final : public tunnel::TunnelConnector {
 public:
  HttpTunnelConnector(tunnel::Url url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx, int depth = 0);

  boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> connect() override;
  tunnel::Url remote_url() const override { return addr_; }
  void set_bind_addrs(std::vector<tunnel::SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(IpVersion version) override { ip_version_ = version; }

  boost::asio::awaitable<CommonResult<ConnectorPtr>> get_redirected_connector(std::string original_url);
  boost::asio::awaitable<CommonResult<ConnectorPtr>> handle_302_redirect(tunnel::Url new_url, std::string url_str);
  boost::asio::awaitable<CommonResult<ConnectorPtr>> handle_200_success(std::string body);

  HttpRedirectType redirect_type() const { return redirect_type_; }
  std::string debug() const;

 private:
  boost::asio::awaitable<CommonResult<ConnectorPtr>> create(std::string url);

  tunnel::Url addr_;
  std::vector<tunnel::SocketAddr> bind_addrs_;
  IpVersion ip_version_ = IpVersion::Both;
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
  HttpRedirectType redirect_type_ = HttpRedirectType::Unknown;
  int depth_ = 0;
};

}  // namespace tarnwick::connector
