#include "service/api/api_url.hpp"

#include "service/common/server_addresses.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/net/url.hpp"

namespace service::api {

std::string url_for_log(std::string_view url) {
  auto parsed = velmora::net::Url::parse(url);
  if (!parsed) return "<invalid-url>";
  auto host = parsed->host_str();
  if (!host || parsed->host_kind() == velmora::net::HostKind::None) return "<invalid-url>";
  std::string out = parsed->scheme() + "://" + *host;
  // port() is already empty for the scheme's default port.
  if (parsed->port()) out += ":" + std::to_string(*parsed->port());
  out += parsed->path();
  return out;
}

bool is_heartbeat_url(std::string_view url) {
  auto parsed = velmora::net::Url::parse(url);
  return parsed && parsed->path().ends_with("/api/heartbeat");
}

bool is_custom_api_server_url(std::string_view url) {
  const std::string api =
      common::get_api_server(common::get_cached_option("api-server"), common::get_cached_option("custom-rendezvous-server"));
  if (api.empty() || common::is_official_public_server(api)) return false;
  auto parsed = velmora::net::Url::parse(url);
  auto server = velmora::net::Url::parse(api);
  if (!parsed || !server) return false;
  auto host = parsed->host_str();
  auto server_host = server->host_str();
  if (!host || !server_host) return false;
  return velmora::ascii_lower(*host) == velmora::ascii_lower(*server_host);
}

}  // namespace service::api
