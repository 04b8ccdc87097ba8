#pragma once
// The events a network instance reports on its event bus, in declaration order (the index of each alternative is
// its place in the enumeration). Six of them (TunDeviceReady, TunDeviceError, the three VPN portal events and
// UdpBroadcastRelayStartResult) are issued by nothing in this system and stay in their places.
//
// Text form (debug_string): a tuple variant is its name and its values in parentheses, `PeerAdded(1234)`;
// ListenerPortMappingEstablished and UdpBroadcastRelayStartResult are struct variants,
// `Name { field: value, ... }`; CredentialChanged is its bare name. Texts are quoted, optional values print as
// Some(v) or None, lists in brackets, URLs as `Url { url: "..." }` and protocol messages in their debug text. The
// pretty form puts each value on a line of its own, indented by four blanks, with a trailing comma.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::global_ctx {

namespace event {
using Url = velmora::net::Url;
struct TunDeviceReady { std::string text; };
struct TunDeviceError { std::string text; };
struct PeerAdded { std::uint32_t peer_id = 0; };
struct PeerRemoved { std::uint32_t peer_id = 0; };
struct PeerConnAdded { ::api::instance::PeerConnInfo info; };
struct PeerConnRemoved { ::api::instance::PeerConnInfo info; };
struct ListenerAdded { Url url; };
struct ListenerAddFailed { Url url; std::string text; };
struct ListenerAcceptFailed { Url url; std::string text; };
struct ConnectionAccepted { std::string local_addr; std::string remote_addr; };
struct ConnectionError { std::string local_addr; std::string remote_addr; std::string error; };
struct ListenerPortMappingEstablished { Url local_listener; Url mapped_listener; std::string backend; };
struct Connecting { Url url; };
struct ConnectError { std::string url; std::string ip_version; std::string error; };
struct VpnPortalStarted { std::string text; };
struct VpnPortalClientConnected { std::string first; std::string second; };
struct VpnPortalClientDisconnected { std::string first; std::string second; };
struct DhcpIpv4Changed { std::optional<velmora::net::Ipv4Inet> previous; std::optional<velmora::net::Ipv4Inet> current; };
struct DhcpIpv4Conflicted { std::optional<velmora::net::Ipv4Inet> dropped; };
struct PublicIpv6Changed { std::optional<velmora::net::Ipv6Inet> previous; std::optional<velmora::net::Ipv6Inet> current; };
struct PublicIpv6RoutesUpdated { std::vector<velmora::net::Ipv6Network> added; std::vector<velmora::net::Ipv6Network> removed; };
struct PortForwardAdded { ::common::PortForwardConfigPb config; };
struct ConfigPatched { ::api::config::InstanceConfigPatch patch; };
struct ProxyCidrsUpdated { std::vector<velmora::net::Ipv4Network> added; std::vector<velmora::net::Ipv4Network> removed; };
struct UdpBroadcastRelayStartResult { std::optional<std::string> capture_backend; std::optional<std::string> error; };
struct CredentialChanged {};
}  // namespace event

using GlobalCtxEvent =
    std::variant<event::TunDeviceReady, event::TunDeviceError, event::PeerAdded, event::PeerRemoved,
                 event::PeerConnAdded, event::PeerConnRemoved, event::ListenerAdded, event::ListenerAddFailed,
                 event::ListenerAcceptFailed, event::ConnectionAccepted, event::ConnectionError,
                 event::ListenerPortMappingEstablished, event::Connecting, event::ConnectError,
                 event::VpnPortalStarted, event::VpnPortalClientConnected, event::VpnPortalClientDisconnected,
                 event::DhcpIpv4Changed, event::DhcpIpv4Conflicted, event::PublicIpv6Changed,
                 event::PublicIpv6RoutesUpdated, event::PortForwardAdded, event::ConfigPatched,
                 event::ProxyCidrsUpdated, event::UdpBroadcastRelayStartResult, event::CredentialChanged>;

static_assert(std::variant_size_v<GlobalCtxEvent> == 26);

// The variant's name, "PeerAdded".
std::string_view event_name(const GlobalCtxEvent& event);
// The text form (see the top of this file).
std::string debug_string(const GlobalCtxEvent& event, bool pretty = false);

}  // namespace tarnwick::global_ctx
