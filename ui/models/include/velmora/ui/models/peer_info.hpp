#pragma once
// What the core reports of the peer of a session: its displays, features, resolutions and platform additions, and
// the cached form with which a tab that moves to another window rebuilds its session state. Plain records and the
// decoders of the core's texts; the session state (FfiModel) owns one PeerInfo and applies them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/result.hpp"

namespace velmora::ui::models {

using Json = nlohmann::ordered_json;

struct Display {
  int64_t velmoraDisplayId = 0;
  double x = 0.0;
  double y = 0.0;
  int64_t width = 1080;
  int64_t height = 720;
  bool cursorEmbedded = false;
  int64_t originalWidth = -1;  // -1: unknown; 0 x 0 marks a virtual display
  int64_t originalHeight = -1;
  double scale = 1.0;

  // Equal when position, size and the cursor flag are (identifier, original size and scale do not count).
  friend bool operator==(const Display& a, const Display& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.cursorEmbedded == b.cursorEmbedded;
  }
  bool isOriginalResolution() const;
  bool isOriginalResolutionSet() const { return originalWidth != -1 && originalHeight != -1; }
  bool isVirtualDisplayResolution() const { return originalWidth == 0 && originalHeight == 0; }
};

struct Resolution {
  int64_t width = 0;
  int64_t height = 0;
  std::string text() const { return "Resolution(" + std::to_string(width) + "," + std::to_string(height) + ")"; }
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct Features {
  bool privacyMode = false;
  friend bool operator==(const Features&, const Features&) = default;
};

struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct PeerInfo {
  std::string version;
  std::string username;
  std::string hostname;
  std::string platform;
  bool sasEnabled = false;
  bool multiUiSession = false;
  int currentDisplay = 0;  // -1: all displays at once
  int initialDisplay = -1;
  std::vector<Display> displays;
  Features features;
  std::vector<Resolution> resolutions;
  Json platformAdditions = Json::object();
  bool infoReceived = false;

  std::size_t displayCount() const { return displays.size(); }
  // All displays for -1, the current one when it is inside the list, else none.
  std::vector<Display> getCurDisplays() const;
  std::optional<Display> tryGetDisplay() const;
  std::optional<Display> tryGetDisplayIfNotAllDisplay(std::optional<int> index = std::nullopt) const;
  double scaleOfDisplay(int index) const;
  std::optional<Rect> getDisplayRect(int index) const;
  bool cursorEmbedded() const;

  bool isWayland() const;
  bool isInstalled() const;
  bool isAmyuniIdd() const;
  bool isParlaneIdd() const;
  int64_t amyuniVirtualDisplayCount() const;
  std::vector<int64_t> ParlaneVirtualDisplays() const;
};

// One display of a "peer_info" / "sync_peer_info" display list. A scaled width that is no positive integer keeps
// the scale at 1.0 and sets `scale_note` to the log line saying so. Fails on a field of the wrong type.
velmora::Result<Display, std::string> evtToDisplay(const Json& object, std::string* scale_note = nullptr);
// The JSON text of a display list (a list of objects), decoded whole or refused whole.
velmora::Result<std::vector<Display>, std::string> decode_displays(const std::string& text,
                                                                   std::vector<std::string>* notes = nullptr);
// "resolutions": a JSON list, or an object holding one under "resolutions"; items without positive integer width
// and height are left out; sorted by width, then height, both descending.
velmora::Result<std::vector<Resolution>, std::string> decode_resolutions(const std::string& text);
// "features": the JSON text of an object.
velmora::Result<Features, std::string> decode_features(const std::string& text);

// The saved display of a peer ("velmora-last-screen"): {"currentDisplay": i} and, for i >= 0, "displayId".
std::string encodeVelmoraDisplay(int index, const std::vector<Display>& displays);
// The index a saved text names for these displays: by display id where it still exists, else its index when that
// is inside the list (or -1 with displays), else 0.
int velmoraSavedDisplay(const std::string& saved, const std::vector<Display>& displays);

// The product's name of a session: the first of alias, host name and tab label that is not empty once trimmed, holds
// no control character and does not begin with "vlr-" (trimmed as found); else the peer id, or "远程电脑" for a
// "vlr-" peer id.
std::string velmoraSessionName(const std::string& alias, const std::string& hostname, const std::string& peerId,
                               const std::string& tabLabel);

// What a moved tab needs to rebuild the session state; its text form has exactly these keys, in this order.
struct CachedPeerData {
  Json updatePrivacyMode = Json::object();
  Json peerInfo = Json::object();
  Json lastCursorId = Json::object();
  std::map<std::string, bool> permissions;
  bool secure = false;
  bool direct = false;
  std::string streamType;

  Json to_json() const;
  std::string toString() const { return to_json().dump(); }
  // Fails with "Failed to parse CachedPeerData: " + the reason.
  static velmora::Result<CachedPeerData, std::string> fromString(const std::string& text);
};

}  // namespace velmora::ui::models
