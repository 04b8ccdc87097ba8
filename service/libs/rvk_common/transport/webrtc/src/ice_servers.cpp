#include "service/webrtc/ice_servers.hpp"

#include <optional>
#include <string>

#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/url.hpp"

namespace service::webrtc {

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
constexpr std::uint16_t kDefaultIcePort = 3478;

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims Unicode white space from both ends of a UTF-8 text (the option text is UTF-8; stray bytes stay).
std::string_view trim(std::string_view text) {
  std::string_view bytes = text;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto step = velmora::next_utf8(bytes, start);
    if (!step.ok || !is_white_space(step.code_point)) break;
    start += step.length;
  }
  std::size_t end = bytes.size();
  while (end > start) {
    // Walk back to the start of the last character.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(bytes[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    auto step = velmora::next_utf8(bytes, begin);
    if (!step.ok || begin + step.length != end || !is_white_space(step.code_point)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// A decimal 16-bit port with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultIcePort;
};

// "host:port" of a URL without authority, as written after the scheme's ":" (query and fragment left out).
std::optional<HostPort> host_port_without_authority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!text.starts_with('[')) {
    const auto first = text.find(':');
    if (first != std::string_view::npos && text.find(':', first + 1) != std::string_view::npos) {
      VELMORA_LOG_WARN(kLogTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", text);
      return std::nullopt;
    }
    if (first == std::string_view::npos || first == 0) return HostPort{std::string(text), kDefaultIcePort};
    auto port = parse_port(text.substr(first + 1));
    if (!port) {
      VELMORA_LOG_WARN(kLogTarget, "Ignoring ICE server {}: invalid port", text);
      return std::nullopt;
    }
    return HostPort{std::string(text.substr(0, first)), *port};
  }
  const auto close = text.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  HostPort result{std::string(text.substr(0, close + 1)), kDefaultIcePort};
  std::string_view rest = text.substr(close + 1);
  if (rest.starts_with(':')) result.port = parse_port(rest.substr(1)).value_or(kDefaultIcePort);
  return result;
}

std::string mask(const std::string& secret) { return secret.empty() ? std::string() : std::string("***"); }

}  // namespace

std::string IceServer::debug() const {
  std::string out = "IceServer { urls: [";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + urls[i] + "\"";
  }
  out += "], username: \"" + mask(username) + "\", credential: \"" + mask(credential) + "\" }";
  return out;
}

std::vector<IceServer> ice_servers_from_option(std::string_view option, const IceServerSettings& settings) {
  std::vector<IceServer> servers;
  bool has_stun = false;
  std::size_t pos = 0;
  while (pos <= option.size()) {
    auto comma = option.find(',', pos);
    if (comma == std::string_view::npos) comma = option.size();
    std::string_view piece = trim(option.substr(pos, comma - pos));
    pos = comma + 1;

    auto url = velmora::net::Url::parse(piece);
    if (!url) continue;
    const std::string& scheme = url->scheme();
    if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") continue;

    HostPort host_port;
    if (url->host_kind() == velmora::net::HostKind::None) {
      // The usual form "turn:host:port" has no authority: the whole text after the scheme is the path.
      std::string path = url->path();
      auto found = host_port_without_authority(path);
      if (!found) continue;
      host_port = std::move(*found);
    } else {
      auto host = url->host_str();
      if (!host || host->empty()) continue;
      host_port = HostPort{*host, url->port().value_or(kDefaultIcePort)};
    }

    std::string username = velmora::net::percent_decode(url->username());
    std::string credential = velmora::net::percent_decode(url->password());
    if ((scheme == "turn" || scheme == "turns") && (username.empty() || credential.empty())) {
      VELMORA_LOG_WARN(kLogTarget, "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
                       scheme, host_port.host, host_port.port, scheme);
      continue;
    }
    std::string text = scheme + ":" + host_port.host + ":" + std::to_string(host_port.port);
    if (text.starts_with("stun:") || text.starts_with("stuns:")) has_stun = true;
    servers.push_back(IceServer{{std::move(text)}, std::move(username), std::move(credential)});
  }
  if (!has_stun) servers.insert(servers.begin(), IceServer{settings.builtin_stun_urls, {}, {}});
  return servers;
}

}  // namespace service::webrtc
