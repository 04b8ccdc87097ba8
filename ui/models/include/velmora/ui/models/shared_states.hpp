#pragma once
// The window state that many screens read (StateGlobal) and the per-peer states that a session page shares with
// its views: observable values in the window's object registry under a prefix and the peer id. A state that is not
// registered (the page is gone) is found as null, and its writers skip their update.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::models {

// One per-peer state: its value type, tag prefix, initial value, and whether init keeps a registered value.
template <class T, const char* Prefix, bool KeepOnInit = false>
struct PeerState {
  using Value = T;
  using Handle = std::shared_ptr<runtime::Observable<T>>;

  static std::string tag(const std::string& id) { return std::string(Prefix) + id; }
  static void init(runtime::ObjectRegistry& registry, const std::string& id, T initial) {
    if (Handle existing = find(registry, id)) {
      if (!KeepOnInit) existing->set(std::move(initial));
      return;
    }
    registry.put(std::make_shared<runtime::Observable<T>>(std::move(initial)), tag(id));
  }
  static Handle find(const runtime::ObjectRegistry& registry, const std::string& id) {
    return registry.find<runtime::Observable<T>>(tag(id));
  }
  static void remove(runtime::ObjectRegistry& registry, const std::string& id) {
    registry.remove<runtime::Observable<T>>(tag(id));
  }
  // Sets the value when the state is registered; false when it is not.
  static bool set(const runtime::ObjectRegistry& registry, const std::string& id, T value) {
    Handle state = find(registry, id);
    if (!state) return false;
    state->set(std::move(value));
    return true;
  }
};

namespace state_tags {
inline constexpr char kCurrentDisplay[] = "current_display_";
inline constexpr char kPrivacyMode[] = "privacy_mode_";
inline constexpr char kBlockInput[] = "block_input_";
inline constexpr char kKeyboardEnabled[] = "keyboard_enabled_";
inline constexpr char kShowRemoteCursor[] = "show_remote_cursor_";
inline constexpr char kShowRemoteCursorLock[] = "show_remote_cursor_lock_";
inline constexpr char kRemoteCursorMoved[] = "remote_cursor_moved_";
inline constexpr char kFingerprint[] = "fingerprint_";
inline constexpr char kUnreadChatCount[] = "unread_chat_count_";
inline constexpr char kRemoteCount[] = "remote_count_";
inline constexpr char kZoomCursor[] = "peer_{zoom-cursor}_";
}  // namespace state_tags

using CurrentDisplayState = PeerState<int, state_tags::kCurrentDisplay>;
using PrivacyModeState = PeerState<std::string, state_tags::kPrivacyMode, true>;
using BlockInputState = PeerState<bool, state_tags::kBlockInput>;
using KeyboardEnabledState = PeerState<bool, state_tags::kKeyboardEnabled>;
using ShowRemoteCursorState = PeerState<bool, state_tags::kShowRemoteCursor>;
using ShowRemoteCursorLockState = PeerState<bool, state_tags::kShowRemoteCursorLock>;
using RemoteCursorMovedState = PeerState<bool, state_tags::kRemoteCursorMoved>;
using FingerprintState = PeerState<std::string, state_tags::kFingerprint>;
using UnreadChatCountState = PeerState<int, state_tags::kUnreadChatCount>;
using ZoomCursorOption = PeerState<bool, state_tags::kZoomCursor>;

// The number of tabs of the window ("remote_count_", one per window, no peer id): a tab page made registers it or
// starts it again at 1.
struct RemoteCountState {
  using Handle = std::shared_ptr<runtime::Observable<int>>;
  static std::string tag() { return state_tags::kRemoteCount; }
  static void init(runtime::ObjectRegistry& registry) { PeerState<int, state_tags::kRemoteCount>::init(registry, "", 1); }
  static Handle find(const runtime::ObjectRegistry& registry) {
    return PeerState<int, state_tags::kRemoteCount>::find(registry, "");
  }
};

// The connection of one peer as its tab shows it ("connection_type_" + id).
struct ConnectionType {
  static constexpr const char* kInvalid = "InvalidValueStr";
  runtime::Observable<std::string> sessionName;
  runtime::Observable<std::string> iconState{std::string("active")};
  runtime::Observable<std::string> secureType{std::string(kInvalid)};
  runtime::Observable<std::string> directType{std::string(kInvalid)};
  runtime::Observable<std::string> streamType{std::string(kInvalid)};

  void setSecure(bool secure) { secureType.set(secure ? "secure" : "insecure"); }
  void setDirect(bool direct) { directType.set(direct ? "" : "_relay"); }
  void setStreamType(std::string type) { streamType.set(std::move(type)); }
  bool isValid() const {
    return secureType.get() != kInvalid && directType.get() != kInvalid && streamType.get() != kInvalid;
  }
};

struct ConnectionTypeState {
  static std::string tag(const std::string& id) { return "connection_type_" + id; }
  static void init(runtime::ObjectRegistry& registry, const std::string& id) {
    if (!find(registry, id)) registry.put(std::make_shared<ConnectionType>(), tag(id));
  }
  static std::shared_ptr<ConnectionType> find(const runtime::ObjectRegistry& registry, const std::string& id) {
    return registry.find<ConnectionType>(tag(id));
  }
  static void remove(runtime::ObjectRegistry& registry, const std::string& id) {
    registry.remove<ConnectionType>(tag(id));
  }
};

// Made when a remote-desktop or camera-view page of the peer is created; removed when it is disposed. A page made
// again for the same peer starts from the initial values, except the privacy mode, which keeps its value.
void initSharedStates(runtime::ObjectRegistry& registry, const std::string& id);
void removeSharedStates(runtime::ObjectRegistry& registry, const std::string& id);

// The service status the home page shows, from the core's connection status.
enum class SvcStatus { notReady, connecting, ready };
// "SvcStatus." followed by the member's name.
std::string to_text(SvcStatus status);
// The core's "status_num": 1 ready, 0 connecting, -1 and any other value not ready.
SvcStatus svc_status_of(int64_t statusNum);

// The state of one window that many screens read (the parts the session model uses).
class StateGlobal {
 public:
  int windowId = -1;
  runtime::Observable<bool> fullscreen{false};
  // The window has the user's focus (its pages set it at activation and clear it when it goes to another window).
  runtime::Observable<bool> windowFocused{false};
  runtime::Observable<bool> maximize{false};
  runtime::Observable<bool> showTabBar{true};
  runtime::Observable<double> resizeEdgeSize{5.0};
  runtime::Observable<double> windowBorderWidth{1.0};
  runtime::Observable<SvcStatus> svcStatus{SvcStatus::notReady};
  runtime::Observable<int64_t> videoConnCount{0};
  // Read by the peer lists and some dialogs for a portrait layout; nothing here sets it.
  runtime::Observable<bool> isPortrait{false};
  // The address of a newer release ("url" of the update check), empty while none is known.
  runtime::Observable<std::string> updateUrl{std::string()};
  runtime::Observable<std::map<std::string, bool>> relativeMouseModeState;

  // Takes the core's connection status (`main_get_connect_status`, a JSON object): the service status from
  // "status_num" (not ready when absent or not an integer) and the video connections from "video_conn_count" (kept
  // when absent or not an integer). Fails, changing nothing, on a text that is not a JSON object.
  velmora::Result<void, std::string> applyConnectStatus(const std::string& statusJson);

  double tabBarHeight() const { return fullscreen.get() ? 0.0 : 28.0; }
  // `native` asks the window to follow (the multi-window call); null leaves the window as it is.
  void setFullscreen(bool value, const std::function<void(bool)>& native = {},
                     const std::function<void(const std::string&)>& log = {});
  double refreshResizeEdgeSize();
  void setMaximized(bool value);

  // The keyboard input source: cached outside the product (read again with `force`, or while empty); in the product
  // read from the core on every call. `core` may be null (then the cached text).
  std::string getInputSource(bridge::ParlaneImpl* core, bool isProduct, bool force = false);
  runtime::Task<void> setInputSource(bridge::ParlaneImpl* core, bridge::SessionId sessionId, std::string value);
  const std::string& cachedInputSource() const { return input_source_; }

  void setLastResolutionGroupValue(const std::string& peerId, int display, std::optional<std::string> value);
  std::optional<std::string> getLastResolutionGroupValue(const std::string& peerId, int display) const;
  void resetLastResolutionGroupValues(const std::string& peerId);

 private:
  std::map<std::string, std::map<int, std::optional<std::string>>> last_resolution_group_values_;
  std::string input_source_;
};

}  // namespace velmora::ui::models
