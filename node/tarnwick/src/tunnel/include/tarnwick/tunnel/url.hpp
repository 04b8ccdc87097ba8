#pragma once
// Tunnel URLs (tcp://192.0.2.1:4000, udp://[2001:db8::1]:4000, unix:///path, ring://<uuid>): the shared WHATWG URL
// (velmora/net/url.hpp) with the few accessors and changes the tunnel code needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::tunnel {

class Url {
 public:
  // Parses an absolute URL by the WHATWG rules; the error's reason text on failure.
  static velmora::Result<Url, std::string> parse(std::string_view text);

  const std::string& scheme() const { return url_.scheme(); }
  // The host as written, without IPv6 brackets ("" when there is none).
  std::string host() const;
  std::optional<std::uint16_t> port() const { return url_.port(); }
  std::string path() const { return url_.path(); }

  // The same URL with another host (an IPv6 address is written in brackets) or port; a URL without a host keeps
  // having no port.
  void set_host(const std::string& host);
  void set_port(std::optional<std::uint16_t> port);
  // set_host for a host that comes from outside (a decoded peer URL): a host the URL refuses is an error, and the
  // URL stays as it was.
  velmora::Result<void, velmora::net::UrlParseError> try_set_host(const std::string& host);

  const std::string& to_string() const { return url_.as_str(); }
  const velmora::net::Url& value() const { return url_; }
  bool operator==(const Url& other) const { return url_ == other.url_; }

 private:
  explicit Url(velmora::net::Url url) : url_(std::move(url)) {}
  // Re-parses scheme://[userinfo@]host[:port]path[?query][#fragment] after a change.
  void rebuild(const std::string& host_text, std::optional<std::uint16_t> port);
  velmora::Result<void, velmora::net::UrlParseError> try_rebuild(const std::string& host_text, std::optional<std::uint16_t> port);
  velmora::net::Url url_;
};

}  // namespace tarnwick::tunnel
