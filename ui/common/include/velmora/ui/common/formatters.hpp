#pragma once
// The small formatters and rules every screen shares: sizes, durations, connection descriptions, session tab
// labels, peer search, selection-keeping text updates, avatars given as data URLs, logo candidates and the
// remote-input block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/common/text_controller.hpp"

namespace velmora::ui::common {

// Enumerations the screens share. The text form of a member is the enumeration's name, a dot and the member's name
// ("MouseButtons.left").
enum class AccessMode { custom, full, view };  // the values of the option "access-mode"
enum class LocationStatus { bread, pathLocation, fileSearchBar };  // what the file manager's location bar shows
enum class SwitchType { scheckbox };  // control kind of a settings switch
enum class MouseButtons { left, right, wheel, back };  // mouse buttons of remote input
std::string_view memberName(AccessMode value);
std::string_view memberName(LocationStatus value);
std::string_view memberName(SwitchType value);
std::string_view memberName(MouseButtons value);
std::string toText(AccessMode value);
std::string toText(LocationStatus value);
std::string toText(SwitchType value);
std::string toText(MouseButtons value);
// The member an "access-mode" option names; none for any other text (the empty text included).
std::optional<AccessMode> accessModeOf(std::string_view option);

std::string readableFileSize(double size);
std::string formatDurationToTime(std::chrono::seconds duration);
// `translate` makes the four connection descriptions.
std::string getConnectionText(bool secure, bool direct, const std::string& streamType,
                              const std::function<std::string(const std::string&)>& translate);
// A session tab's security tooltip: the connection text and, outside the product, "Fingerprint" and the peer's
// fingerprint ("N/A" when empty), broken once after its 40th character with nothing left out; the product shows
// "Direct and encrypted connection" alone for a secure direct connection.
std::string connectionTooltip(bool secure, bool direct, const std::string& streamType, const std::string& fingerprint,
                              bool product, const std::function<std::string(const std::string&)>& translate);
std::string toCapitalized(std::string_view text);
// Every space replaced by U+00A0.
std::string nonBreaking(std::string_view text);
struct PointF {
  double x, y;
};
struct RectF {
  double left, top, right, bottom;
};
bool isPointInRect(PointF point, RectF rect);

// The upstream tab label: label + "@" + host name unless the label holds it (any case); an empty label is the id.
// `peer_json` is the core's stored peer record (its "info"."hostname"); a record that does not parse gives the
// plain label and a line for `log`.
std::string upstream_tab_label(const std::string& peerId, const std::string& label, const std::string& peer_json,
                               const std::function<void(const std::string&)>& log);
// The product's session name (velmoraSessionName): the first of label, host name and remote name that, trimmed, is
// not empty, has no control characters and does not begin with "vlr-"; else "远程电脑" for a "vlr-" peer, else the id.
std::string velmoraSessionName(const std::string& label, const std::string& hostName, const std::string& peerId,
                               const std::string& remoteName);
// The product tab label: for a "vlr-" peer the remote name from the core's "velmora-remote-state", else the host
// name of the stored peer record.
std::string product_tab_label(const std::string& peerId, const std::string& label, const std::string& peer_json,
                              const std::string& remote_state_json);

// Full lower case, with the capital sigma at the end of a word as the final small sigma (Qt maps every one to the
// medial form, so "ΟΔΟΣ" would not find a name written "Οδος" with its final letter).
std::string lowerText(std::string_view text);

struct PeerSearchFields {
  std::string id, hostname, username, alias, note;
};
// `query` trimmed and lower-cased by the caller; the note counts only on the address-book and group tabs.
bool matchPeer(const std::string& query, const PeerSearchFields& peer, bool noteTab);

// Replaces the text; a non-empty selection before becomes the whole new text.
void updateTextAndPreserveSelection(TextController& controller, std::string text);

// The image bytes of an avatar given as "data:image/...,<base64>"; none for anything else or a bad encoding.
std::optional<std::vector<std::uint8_t>> avatar_data_url_bytes(std::string_view avatar);
enum class AvatarSource { none, data, url };
AvatarSource avatar_source(std::string_view avatar);

std::vector<std::string> logoAssetCandidatesForBrightness(bool dark);
// "assets/" + name + ".svg": mac, linux, android, win (anything else); empty for an empty platform.
std::string platform_image_asset(std::string_view platform);

// canBeBlocked: whether a remote controller's pointer is kept from the settings. `common` is the core's
// "is-remote-modify-enabled-by-control-permissions", `accessMode` the option "access-mode", `allowRemoteConfig` the
// option "allow-remote-config-modification".
bool canBeBlocked(std::string_view common, std::string_view accessMode, std::string_view allowRemoteConfig);
// shouldBeBlocked's verdict from t0 (ms since the epoch) and the core's last remote mouse time.
bool blocked_by_mouse_time(double t0_ms, std::optional<double> mouse_time_ms);

}  // namespace velmora::ui::common
