#include "tunnel/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarnwick::tunnel {

velmora::Result<Url, std::string> Url::parse(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return velmora::err("relative URL without a base");
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return velmora::err(std::string("invalid scheme"));
    }
    url.scheme_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading separator, so to_string can append it as is; query and fragment are
  // part of it.
  url.path_ = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  // Only the authority is searched, so an "@" in the path is allowed.
  if (authority.find('@') != std::string_view::npos) return velmora::err(std::string("credentials not allowed"));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return velmora::err(std::string("invalid IPv6 address"));
    url.host_ = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return velmora::err(std::string("invalid host"));
      port_text = after.substr(1);
    }
  } else {
    auto pcolon = authority.rfind(':');
    if (pcolon != std::string_view::npos) {
      url.host_ = std::string(authority.substr(0, pcolon));
      port_text = authority.substr(pcolon + 1);
    } else {
      url.host_ = std::string(authority);
    }
  }
  for (char c : url.host_) {
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|') {
      return velmora::err(std::string("invalid host character"));
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so the end check rejects "80x"; a number too large
    // for unsigned sets ec, and 65536 fails the range check.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return velmora::err(std::string("invalid port number"));
    }
    url.port_ = static_cast<std::uint16_t>(value);
  }
  return url;
}

std::string Url::to_string() const {
  std::string out = scheme_ + "://";
  // A colon in the host marks an IPv6 address; without brackets its last group would read as a
  // port.
  if (host_.find(':') != std::string::npos) {
    out += '[' + host_ + ']';
  } else {
    out += host_;
  }
  if (port_) out += ':' + std::to_string(*port_);
  out += path_;
  return out;
}

}  // namespace tarnwick::tunnel
