#pragma once
// Tunnel URLs: scheme://host[:port][/path]. Enough of the URL rules for the tunnel schemes (tcp, udp, unix,
// ring and the connector schemes); it gives way to the node's shared URL type once that exists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/result.hpp"

namespace tarnwick::tunnel {

class Url {
 public:
  // Parses "scheme://authority/path"; the scheme is lower-cased. An error text on failure.
  static velmora::Result<Url, std::string> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The host as written, without IPv6 brackets.
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }

  void set_host(std::string host) { host_ = std::move(host); }
  void set_port(std::optional<std::uint16_t> port) { port_ = port; }

  // The full text, e.g. tcp://[::1]:80 or unix:///tmp/a.sock.
  std::string to_string() const;
  bool operator==(const Url& other) const { return to_string() == other.to_string(); }

 private:
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
};

}  // namespace tarnwick::tunnel
