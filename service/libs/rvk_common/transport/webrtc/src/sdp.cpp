#include "service/webrtc/sdp.hpp"

#include <charconv>
#include <string>

namespace service::webrtc {

namespace {

velmora::Unexpected<SdpError> fail(std::size_t line_number, std::string_view why) {
  return velmora::err(SdpError{"SDP line " + std::to_string(line_number) + ": " + std::string(why)});
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

velmora::Result<SdpMedia, SdpError> parse_media_line(std::size_t line_number, std::string_view value) {
  auto parts = split_spaces(value);
  if (parts.size() < 4) {
    return fail(line_number, "a media line needs a media type, a port, a protocol and a format");
  }
  SdpMedia media;
  media.media = std::string(parts[0]);
  std::string_view port = parts[1];
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    media.port_count = parse_u16(port.substr(slash + 1));
    if (!media.port_count) {
      return fail(line_number, "invalid port count");
    }
    port = port.substr(0, slash);
  }
  auto port_number = parse_u16(port);
  if (!port_number) return fail(line_number, "invalid port");
  media.port = *port_number;
  media.proto = std::string(parts[2]);
  for (std::size_t i = 3; i < parts.size(); ++i) media.formats.emplace_back(parts[i]);
  return media;
}

SdpAttribute parse_attribute(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return SdpAttribute{std::string(value), std::nullopt};
  return SdpAttribute{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace

velmora::Result<Sdp, SdpError> parse_sdp(std::string_view text) {
  if (text.empty()) return velmora::err(SdpError{"SDP text is empty"});
  Sdp sdp;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;

    if (line.empty()) return fail(line_number, "empty line");
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return fail(line_number, "not of the form <letter>=<value>");
    }
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
      return fail(line_number, std::string("a control character in the value of ") + type + "=");
    }
    if (line_number == 1 && (type != 'v' || value != "0")) return fail(line_number, "expected v=0");

    if (type == 'm') {
      VELMORA_TRY(auto media, parse_media_line(line_number, value));
      sdp.media.push_back(std::move(media));
    } else if (type == 'a') {
      auto attribute = parse_attribute(value);
      if (attribute.name.empty()) return fail(line_number, "attribute without a name");
      (sdp.media.empty() ? sdp.session_attributes : sdp.media.back().attributes).push_back(std::move(attribute));
    } else {
      (sdp.media.empty() ? sdp.session_lines : sdp.media.back().lines).push_back(SdpLine{type, std::string(value)});
    }
  }
  return sdp;
}

const SdpAttribute* find_attribute(const std::vector<SdpAttribute>& attributes, std::string_view name) {
  for (const auto& attribute : attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

}  // namespace service::webrtc
