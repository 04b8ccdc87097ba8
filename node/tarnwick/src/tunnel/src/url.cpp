#include "tarnwick/tunnel/url.hpp"

#include <cstdlib>

namespace tarnwick::tunnel {

velmora::Result<Url, std::string> Url::parse(std::string_view text) {
  auto parsed = velmora::net::Url::parse(text);
  if (!parsed) return velmora::err(std::string(velmora::net::reason_text(parsed.error())));
  return Url(std::move(parsed).value());
}

std::string Url::host() const {
  std::string h = url_.host_str().value_or("");
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

namespace {
std::string host_text_of(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
}  // namespace

void Url::set_host(const std::string& host) { rebuild(host_text_of(host), port()); }

velmora::Result<void, velmora::net::UrlParseError> Url::try_set_host(const std::string& host) {
  return try_rebuild(host_text_of(host), port());
}

void Url::set_port(std::optional<std::uint16_t> port) {
  // A URL without a host (unix:///path) cannot have a port, as a URL's port setter leaves it: written in,
  // "unix://:1000/path" would not parse again.
  if (url_.host_kind() == velmora::net::HostKind::None || url_.host_kind() == velmora::net::HostKind::Empty) return;
  rebuild(url_.host_str().value_or(""), port);
}

void Url::rebuild(const std::string& host_text, std::optional<std::uint16_t> port) {
  // The parts come from a URL that parsed and a host or port the tunnel code chose: a failure is a program fault.
  if (!try_rebuild(host_text, port)) std::abort();
}

velmora::Result<void, velmora::net::UrlParseError> Url::try_rebuild(const std::string& host_text,
                                                             std::optional<std::uint16_t> port) {
  std::string text = url_.scheme() + "://";
  // The user information stays, as a URL's host and port setters leave it (kept in its escaped form).
  if (!url_.username().empty() || !url_.password().empty()) {
    text += url_.username();
    if (!url_.password().empty()) text += ":" + url_.password();
    text += "@";
  }
  text += host_text;
  if (port) text += ":" + std::to_string(*port);
  text += url_.path();
  if (url_.query()) text += "?" + *url_.query();
  if (url_.fragment()) text += "#" + *url_.fragment();
  auto parsed = velmora::net::Url::parse(text);
  if (!parsed) return velmora::err(parsed.error());
  url_ = std::move(parsed).value();
  return {};
}

}  // namespace tarnwick::tunnel
