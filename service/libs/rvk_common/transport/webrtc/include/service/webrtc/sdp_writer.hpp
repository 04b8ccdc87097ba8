#pragma once
// This side's session description for one data channel (one "application" section bundled on mid 0), and what
// the set-up needs from the peer's: ICE credentials, the DTLS fingerprint and role, the SCTP port, the peer's
// message limit and the candidates its SDP already lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/transport/io_error.hpp"
#include "service/webrtc/sctp.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

// a=setup: the offerer offers both, the answerer takes the active (DTLS client) role.
enum class DtlsSetup { ActPass, Active, Passive };
std::string_view dtls_setup_name(DtlsSetup setup);

struct LocalMedia {
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_password;
  std::string fingerprint;  // "sha-256 AB:..."
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  std::size_t max_message_size = kOwnMaxMessageSize;
};

// CR LF lines, no candidates (they are trickled).
std::string write_sdp(const LocalMedia& media);

struct RemoteMedia {
  std::string ice_ufrag;
  std::string ice_password;
  std::string fingerprint;
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid;
  std::uint16_t sctp_port = 5000;
  std::optional<std::size_t> max_message_size;  // absent: the peer named none
  std::vector<std::string> candidates;          // "candidate:..." texts listed in the SDP
};

// The peer's application section (the first one); its attributes win over session-level ones.
velmora::Result<RemoteMedia, transport::IoError> read_remote_media(std::string_view sdp);

}  // namespace service::webrtc
