#include "service/webrtc/sdp_writer.hpp"

#include <charconv>

#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/sdp.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;

std::string_view dtls_setup_name(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::ActPass:
      return "actpass";
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
  }
  return "actpass";
}

std::string write_sdp(const LocalMedia& media) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(media.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + media.mid);
  line("a=msid-semantic: WMS");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + media.ice_ufrag);
  line("a=ice-pwd:" + media.ice_password);
  line("a=ice-options:trickle");
  line("a=fingerprint:" + media.fingerprint);
  line("a=setup:" + std::string(dtls_setup_name(media.setup)));
  line("a=mid:" + media.mid);
  line("a=sctp-port:5000");
  line("a=max-message-size:" + std::to_string(media.max_message_size));
  return out;
}

namespace {

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const std::string* value_of(const SdpMedia& media, const Sdp& sdp, std::string_view name) {
  if (const auto* found = find_attribute(media.attributes, name); found && found->value) return &*found->value;
  if (const auto* found = find_attribute(sdp.session_attributes, name); found && found->value) return &*found->value;
  return nullptr;
}

}  // namespace

velmora::Result<RemoteMedia, IoError> read_remote_media(std::string_view text) {
  auto sdp = parse_sdp(text);
  if (!sdp) return velmora::err(io_error(IoErrorKind::InvalidData, sdp.error().message));
  const SdpMedia* application = nullptr;
  for (const auto& media : sdp->media) {
    if (media.media == "application") {
      application = &media;
      break;
    }
  }
  if (application == nullptr) return velmora::err(io_error(IoErrorKind::InvalidData, "SDP has no application section"));
  RemoteMedia out;
  const auto* ufrag = value_of(*application, *sdp, "ice-ufrag");
  const auto* password = value_of(*application, *sdp, "ice-pwd");
  if (ufrag == nullptr || password == nullptr) {
    return velmora::err(io_error(IoErrorKind::InvalidData, "SDP has no ICE credentials"));
  }
  out.ice_ufrag = *ufrag;
  out.ice_password = *password;
  VELMORA_TRY(auto fingerprint, sdp_fingerprint(text));
  out.fingerprint = std::move(fingerprint);
  if (const auto* setup = value_of(*application, *sdp, "setup")) {
    if (*setup == "active") {
      out.setup = DtlsSetup::Active;
    } else if (*setup == "passive") {
      out.setup = DtlsSetup::Passive;
    } else if (*setup == "actpass") {
      out.setup = DtlsSetup::ActPass;
    } else {
      return velmora::err(io_error(IoErrorKind::InvalidData, "SDP setup attribute is not understood"));
    }
  }
  if (const auto* mid = value_of(*application, *sdp, "mid")) out.mid = *mid;
  if (const auto* port = value_of(*application, *sdp, "sctp-port")) {
    auto parsed = number<std::uint16_t>(*port);
    if (!parsed) return velmora::err(io_error(IoErrorKind::InvalidData, "SDP sctp-port is not a port"));
    out.sctp_port = *parsed;
  }
  if (const auto* size = value_of(*application, *sdp, "max-message-size")) {
    auto parsed = number<std::size_t>(*size);
    if (!parsed) return velmora::err(io_error(IoErrorKind::InvalidData, "SDP max-message-size is not a number"));
    out.max_message_size = *parsed;
  }
  for (const auto& attribute : application->attributes) {
    if (attribute.name == "candidate" && attribute.value) out.candidates.push_back("candidate:" + *attribute.value);
  }
  return out;
}

}  // namespace service::webrtc
