/*
 * Renders a GlobalCtxEvent variant as text. event_name picks a fixed string by the variant's
 * index, while parts_of visits the active alternative and turns its members into strings through
 * the text overloads. debug_string joins the two into a tuple-like form, a struct-like form with
 * named fields, or the bare name, on one line or indented. The name table has to follow the order
 * of the variant's alternatives.
 */
#include "tarnwick/global_ctx/global_ctx_event.hpp"

#include <array>

#include "tarnwick/proto/debug_text.hpp"
#include "velmora/base/debug_quote.hpp"

namespace tarnwick::global_ctx {
namespace {

using namespace event;

// Indexed by GlobalCtxEvent::index(), so a new alternative needs its name at the same position; a
// swap still compiles and mislabels events. With 26 entries the last index is 25,
// CredentialChanged.
constexpr std::array<std::string_view, 26> kNames = {
    "TunDeviceReady",
    "TunDeviceError",
    "PeerAdded",
    "PeerRemoved",
    "PeerConnAdded",
    "PeerConnRemoved",
    "ListenerAdded",
    "ListenerAddFailed",
    "ListenerAcceptFailed",
    "ConnectionAccepted",
    "ConnectionError",
    "ListenerPortMappingEstablished",
    "Connecting",
    "ConnectError",
    "VpnPortalStarted",
    "VpnPortalClientConnected",
    "VpnPortalClientDisconnected",
    "DhcpIpv4Changed",
    "DhcpIpv4Conflicted",
    "PublicIpv6Changed",
    "PublicIpv6RoutesUpdated",
    "PortForwardAdded",
    "ConfigPatched",
    "ProxyCidrsUpdated",
    "UdpBroadcastRelayStartResult",
    "CredentialChanged",
};

std::string text(const std::string& s) { return velmora::quote_debug(s); }
std::string text(const Url& url) { return "Url { url: " + velmora::quote_debug(url.as_str()) + " }"; }
std::string text(std::uint32_t v) { return std::to_string(v); }
std::string text(const google::protobuf::Message& m) { return proto::debug_text(m); }
template <class T>
std::string text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + text(*v) + ")";
  } else {
    return "Some(" + velmora::net::to_string(*v) + ")";
  }
}
// Elements go straight to the net formatter, so this serves lists of network types, not of
// strings. An empty list gives "[]".
template <class T>
std::string text(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += velmora::net::to_string(list[i]);
  }
  return out + "]";
}

// The values of a tuple variant, or the named fields of a struct variant.
struct Parts {
  std::vector<std::string> values;
  // When filled, it runs parallel to values: the name at an index belongs to the value at that
  // index.
  std::vector<std::string_view> field_names;  // empty for a tuple variant
};

// Alternatives share a branch only when their members have the same names. The order inside the
// braces is the printed order.
Parts parts_of(const GlobalCtxEvent& e) {
  return std::visit(
      [](const auto& v) -> Parts {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TunDeviceReady> || std::is_same_v<V, TunDeviceError> ||
                      std::is_same_v<V, VpnPortalStarted>) {
          return {{text(v.text)}, {}};
        } else if constexpr (std::is_same_v<V, PeerAdded> || std::is_same_v<V, PeerRemoved>) {
          return {{text(v.peer_id)}, {}};
        } else if constexpr (std::is_same_v<V, PeerConnAdded> || std::is_same_v<V, PeerConnRemoved>) {
          return {{text(v.info)}, {}};
        } else if constexpr (std::is_same_v<V, ListenerAdded> || std::is_same_v<V, Connecting>) {
          return {{text(v.url)}, {}};
        } else if constexpr (std::is_same_v<V, ListenerAddFailed> || std::is_same_v<V, ListenerAcceptFailed>) {
          return {{text(v.url), text(v.text)}, {}};
        } else if constexpr (std::is_same_v<V, ConnectionAccepted>) {
          return {{text(v.local_addr), text(v.remote_addr)}, {}};
        } else if constexpr (std::is_same_v<V, ConnectionError>) {
          return {{text(v.local_addr), text(v.remote_addr), text(v.error)}, {}};
        } else if constexpr (std::is_same_v<V, ListenerPortMappingEstablished>) {
          return {{text(v.local_listener), text(v.mapped_listener), text(v.backend)},
                  {"local_listener", "mapped_listener", "backend"}};
        } else if constexpr (std::is_same_v<V, ConnectError>) {
          return {{text(v.url), text(v.ip_version), text(v.error)}, {}};
        } else if constexpr (std::is_same_v<V, VpnPortalClientConnected> ||
                             std::is_same_v<V, VpnPortalClientDisconnected>) {
          return {{text(v.first), text(v.second)}, {}};
        } else if constexpr (std::is_same_v<V, DhcpIpv4Changed> || std::is_same_v<V, PublicIpv6Changed>) {
          return {{text(v.previous), text(v.current)}, {}};
        } else if constexpr (std::is_same_v<V, DhcpIpv4Conflicted>) {
          return {{text(v.dropped)}, {}};
        } else if constexpr (std::is_same_v<V, PublicIpv6RoutesUpdated> || std::is_same_v<V, ProxyCidrsUpdated>) {
          return {{text(v.added), text(v.removed)}, {}};
        } else if constexpr (std::is_same_v<V, PortForwardAdded>) {
          return {{text(v.config)}, {}};
        } else if constexpr (std::is_same_v<V, ConfigPatched>) {
          return {{text(v.patch)}, {}};
        } else if constexpr (std::is_same_v<V, UdpBroadcastRelayStartResult>) {
          return {{text(v.capture_backend), text(v.error)}, {"capture_backend", "error"}};
        } else {
          // Makes the chain exhaustive at compile time: a new alternative without a branch of its
          // own lands here and stops the build instead of printing without its values.
          static_assert(std::is_same_v<V, CredentialChanged>);
          return {};
        }
      },
      e);
}

}  // namespace

std::string_view event_name(const GlobalCtxEvent& event) { return kNames[event.index()]; }

std::string debug_string(const GlobalCtxEvent& event, bool pretty) {
  std::string out(event_name(event));
  Parts parts = parts_of(event);
  // An event without values is its bare name in both modes, with no empty parentheses.
  if (parts.values.empty()) return out;
  const bool is_struct = !parts.field_names.empty();
  auto item = [&](std::size_t i) {
    return is_struct ? std::string(parts.field_names[i]) + ": " + parts.values[i] : parts.values[i];
  };
  // Each value gets its own line and a trailing comma, the last one included: PeerAdded{7} becomes
  // "PeerAdded(\n    7,\n)". Value text is inserted as it is, so a nested value gets no further
  // indentation.
  if (pretty) {
    out += is_struct ? " {\n" : "(\n";
    for (std::size_t i = 0; i < parts.values.size(); ++i) out += "    " + item(i) + ",\n";
    return out + (is_struct ? "}" : ")");
  }
  out += is_struct ? " { " : "(";
  for (std::size_t i = 0; i < parts.values.size(); ++i) {
    if (i) out += ", ";
    out += item(i);
  }
  return out + (is_struct ? " }" : ")");
}

}  // namespace tarnwick::global_ctx
