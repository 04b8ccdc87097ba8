#include "tarnwick/upnp/igd_wire.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include <fmt/format.h>

namespace tarnwick::upnp {

namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxText = 4096;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Text with its entities decoded; an entity that is not one of XML's own stays as written.
void append_decoded(std::string& out, std::string_view text) {
  while (!text.empty() && out.size() < kMaxText) {
    const auto amp = text.find('&');
    if (amp == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, amp));
    text.remove_prefix(amp);
    const auto semi = text.find(';');
    if (semi == std::string_view::npos || semi > 12) {
      out += '&';
      text.remove_prefix(1);
      continue;
    }
    const auto entity = text.substr(1, semi - 1);
    bool known = true;
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const auto digits = entity.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      known = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && code > 0 &&
              code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      if (known) append_utf8(out, code);
    } else {
      known = false;
    }
    if (!known) {
      out += '&';
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(semi + 1);
  }
  if (out.size() > kMaxText) out.resize(kMaxText);
}

// Walks the elements of a document and calls `closed(path, text)` when an element ends, with the local names of
// the open elements (the closing one last) and the element's own text. Tolerant: a stray end tag closes up to its
// match or is ignored, a document cut short ends the walk.
void walk_elements(std::string_view xml,
                   const std::function<void(const std::vector<std::string>&, const std::string&)>& closed) {
  std::vector<std::string> path;
  std::vector<std::string> texts;
  std::size_t at = 0;
  while (at < xml.size()) {
    const auto open = xml.find('<', at);
    const auto text = xml.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
    if (!texts.empty()) append_decoded(texts.back(), text);
    if (open == std::string_view::npos) break;
    const auto rest = xml.substr(open);
    if (rest.starts_with("<!--")) {
      const auto end = xml.find("-->", open + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto end = xml.find("]]>", open + 9);
      if (end == std::string_view::npos) break;
      if (!texts.empty() && texts.back().size() < kMaxText) {
        texts.back().append(xml.substr(open + 9, std::min(end - open - 9, kMaxText - texts.back().size())));
      }
      at = end + 3;
      continue;
    }
    const auto close = xml.find('>', open);
    if (close == std::string_view::npos) break;
    at = close + 1;
    auto tag = xml.substr(open + 1, close - open - 1);
    if (tag.empty() || tag.front() == '?' || tag.front() == '!') continue;
    if (tag.front() == '/') {
      const auto name = std::string(local_name(trim(tag.substr(1))));
      const auto match = std::find(path.rbegin(), path.rend(), name);
      if (match == path.rend()) continue;
      const auto keep = static_cast<std::size_t>(path.rend() - match) - 1;
      while (path.size() > keep) {
        closed(path, texts.back());
        path.pop_back();
        texts.pop_back();
      }
      continue;
    }
    const bool self_closing = tag.back() == '/';
    if (self_closing) tag.remove_suffix(1);
    const auto name_end = tag.find_first_of(" \t\r\n");
    const auto name = std::string(local_name(tag.substr(0, name_end)));
    if (name.empty()) continue;
    if (path.size() >= kMaxDepth) break;
    path.push_back(name);
    texts.emplace_back();
    if (self_closing) {
      closed(path, texts.back());
      path.pop_back();
      texts.pop_back();
    }
  }
}

bool parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  in_addr parsed{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &parsed) == 1;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = trim(text);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool IgdError::refusal() const {
  if (kind != Kind::UpnpError) return false;
  return code == 606 || code == 718 || code == 725 || code == 728 || code == 732;
}

std::string IgdError::message() const {
  switch (kind) {
    case Kind::NoGateway: return "no internet gateway device answered";
    case Kind::Transport: return fmt::format("request failed: {}", text);
    case Kind::Http: return fmt::format("http status {}", code);
    case Kind::BadAnswer: return fmt::format("unreadable answer: {}", text);
    case Kind::UpnpError:
      switch (code) {
        case 606: return "upnp error 606: action not authorized";
        case 718: return "upnp error 718: external port in use";
        case 725: return "upnp error 725: only permanent leases supported";
        case 728: return "upnp error 728: no free port mappings";
        case 732: return "upnp error 732: internal port must not be 0";
        default: return text.empty() ? fmt::format("upnp error {}", code) : fmt::format("upnp error {}: {}", code, text);
      }
  }
  return "igd error";
}

const std::vector<std::string>& ssdp_search_targets() {
  static const std::vector<std::string> targets{"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
  return targets;
}

std::string ssdp_search_request(std::string_view target) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",
                     kSsdpGroup, kSsdpPort, target);
}

std::optional<SsdpAnswer> parse_ssdp_answer(std::string_view datagram) {
  const auto first_end = datagram.find("\r\n");
  if (first_end == std::string_view::npos) return std::nullopt;
  const auto status = datagram.substr(0, first_end);
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status.substr(9, 3) != "200") return std::nullopt;
  SsdpAnswer answer;
  std::size_t at = first_end + 2;
  while (at < datagram.size()) {
    auto end = datagram.find("\r\n", at);
    if (end == std::string_view::npos) end = datagram.size();
    const auto line = datagram.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (iequals(name, "LOCATION")) answer.location = std::string(value);
    if (iequals(name, "ST")) answer.search_target = std::string(value);
  }
  if (answer.location.empty()) return std::nullopt;
  return answer;
}

std::optional<HttpTarget> parse_http_target(std::string_view url) {
  if (url.size() < 7 || !iequals(url.substr(0, 7), "http://")) return std::nullopt;
  url.remove_prefix(7);
  const auto path_at = url.find_first_of("/?");
  const auto authority = url.substr(0, path_at);
  HttpTarget target;
  target.path = path_at == std::string_view::npos ? "/" : std::string(url.substr(path_at));
  if (target.path.front() == '?') target.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto colon = authority.find(':');
  target.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    const auto port = parse_size(authority.substr(colon + 1), 10);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(*port);
  }
  if (!parse_ipv4(target.host)) return std::nullopt;
  if (target.path.find_first_of("\r\n ") != std::string::npos) return std::nullopt;
  return target;
}

std::optional<HttpTarget> resolve_http_reference(const HttpTarget& base, std::string_view reference) {
  reference = trim(reference);
  if (reference.size() >= 7 && iequals(reference.substr(0, 7), "http://")) return parse_http_target(reference);
  if (reference.find_first_of("\r\n ") != std::string_view::npos || reference.find("://") != std::string_view::npos) {
    return std::nullopt;
  }
  HttpTarget target = base;
  if (reference.starts_with("/")) {
    target.path = std::string(reference);
  } else {
    auto directory = base.path.substr(0, base.path.find('?'));
    directory = directory.substr(0, directory.rfind('/') + 1);
    if (directory.empty()) directory = "/";
    target.path = directory + std::string(reference);
  }
  return target;
}

DeviceDescription parse_device_description(std::string_view xml) {
  DeviceDescription description;
  std::optional<WanService> ip2, ip1, ppp1;
  WanService current;
  walk_elements(xml, [&](const std::vector<std::string>& path, const std::string& text) {
    const auto& name = path.back();
    if (name == "URLBase" && path.size() == 2 && !description.url_base) {
      description.url_base = std::string(trim(text));
    } else if (path.size() >= 2 && path[path.size() - 2] == "service") {
      if (name == "serviceType") current.service_type = std::string(trim(text));
      if (name == "controlURL") current.control_url = std::string(trim(text));
    } else if (name == "service") {
      if (!current.control_url.empty()) {
        if (current.service_type == "urn:schemas-upnp-org:service:WANIPConnection:2" && !ip2) ip2 = current;
        if (current.service_type == "urn:schemas-upnp-org:service:WANIPConnection:1" && !ip1) ip1 = current;
        if (current.service_type == "urn:schemas-upnp-org:service:WANPPPConnection:1" && !ppp1) ppp1 = current;
      }
      current = {};
    }
  });
  description.service = ip2 ? ip2 : ip1 ? ip1 : ppp1;
  return description;
}

std::string soap_body(std::string_view service_type, const SoapAction& action) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  body += fmt::format("<u:{} xmlns:u=\"{}\">", action.name, xml_escape(service_type));
  for (const auto& [name, value] : action.arguments) body += fmt::format("<{0}>{1}</{0}>", name, xml_escape(value));
  body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action.name);
  return body;
}

std::string soap_action_header(std::string_view service_type, std::string_view action) {
  return fmt::format("\"{}#{}\"", service_type, action);
}

velmora::Result<std::optional<std::string>, IgdError> read_soap_answer(int status, std::string_view body,
                                                                       std::string_view out_argument) {
  std::optional<std::string> value;
  std::optional<std::string> error_code;
  std::string error_description;
  walk_elements(body, [&](const std::vector<std::string>& path, const std::string& text) {
    if (!out_argument.empty() && path.back() == out_argument && !value) value = std::string(trim(text));
    if (path.back() == "errorCode" && !error_code) error_code = std::string(trim(text));
    if (path.back() == "errorDescription") error_description = std::string(trim(text)).substr(0, 200);
  });
  if (status == 200) {
    if (!out_argument.empty() && !value) {
      return velmora::err(IgdError{IgdError::Kind::BadAnswer, status, fmt::format("no {} in the answer", out_argument)});
    }
    return value;
  }
  if (error_code) {
    if (const auto code = parse_size(*error_code, 10); code && *code < 100000) {
      return velmora::err(IgdError{IgdError::Kind::UpnpError, static_cast<int>(*code), error_description});
    }
  }
  return velmora::err(IgdError{IgdError::Kind::Http, status, {}});
}

velmora::Result<HttpReadState, IgdError> read_http_reply(std::string_view bytes, bool closed, HttpReply& reply) {
  const auto bad = [](std::string text) { return velmora::err(IgdError{IgdError::Kind::BadAnswer, 0, std::move(text)}); };
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (closed) return bad("connection closed before the headers ended");
    return HttpReadState::Incomplete;
  }
  const auto head = bytes.substr(0, head_end);
  const auto first_end = head.find("\r\n");
  const auto status_line = head.substr(0, first_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return bad("no http status line");
  }
  const auto status = parse_size(status_line.substr(9, 3), 10);
  if (!status || *status < 100) return bad("no http status code");
  std::optional<std::size_t> length;
  bool chunked = false;
  std::size_t at = first_end == std::string_view::npos ? head.size() : first_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const auto line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      length = parse_size(value, 10);
      if (!length) return bad("bad content length");
    } else if (iequals(name, "Transfer-Encoding") && iequals(value, "chunked")) {
      chunked = true;
    }
  }
  auto body = bytes.substr(head_end + 4);
  reply.status = static_cast<int>(*status);
  if (chunked) {
    std::string joined;
    for (;;) {
      const auto line_end = body.find("\r\n");
      if (line_end == std::string_view::npos) return closed ? bad("chunked body cut short") : velmora::Result<HttpReadState, IgdError>(HttpReadState::Incomplete);
      auto size_text = body.substr(0, line_end);
      size_text = size_text.substr(0, size_text.find(';'));
      const auto size = parse_size(size_text, 16);
      if (!size) return bad("bad chunk size");
      body.remove_prefix(line_end + 2);
      if (*size == 0) break;
      if (body.size() < *size + 2) return closed ? bad("chunked body cut short") : velmora::Result<HttpReadState, IgdError>(HttpReadState::Incomplete);
      joined.append(body.substr(0, *size));
      body.remove_prefix(*size + 2);
    }
    reply.body = std::move(joined);
    return HttpReadState::Complete;
  }
  if (length) {
    if (body.size() < *length) return closed ? bad("body cut short") : velmora::Result<HttpReadState, IgdError>(HttpReadState::Incomplete);
    reply.body = std::string(body.substr(0, *length));
    return HttpReadState::Complete;
  }
  if (!closed) return HttpReadState::Incomplete;
  reply.body = std::string(body);
  return HttpReadState::Complete;
}

}  // namespace tarnwick::upnp
