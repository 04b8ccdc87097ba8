#pragma once
// The session toolbar's option builders: each reads one session's current settings from the core when a menu opens
// and returns item records (label, state, change action); a toolbar draws them and runs the actions. An item
// without an action is shown disabled. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::common::widgets {

struct TTextMenu {
  std::string label{};
  std::function<void()> onPressed{};  // none: disabled
  bool divider = false;
  std::function<void()> onEdit{};  // the small edit button at the item's end (the OS-password item only)
};
struct TRadioMenu {
  std::string label;
  std::string value;
  std::string groupValue;
  std::function<void(std::optional<std::string>)> onChanged;  // none: disabled
};
struct TToggleMenu {
  std::string label;
  bool value = false;
  std::function<void(std::optional<bool>)> onChanged;  // none: disabled
};

// A permission counts as granted unless the session's map holds false for it.
bool permitted(models::FFI& ffi, const std::string& key);

// What the control actions hand to the window: dialogs and new connections this library cannot draw or start.
struct ControlHooks {
  // The system clipboard's plain text, none when it holds no text.
  std::function<std::optional<std::string>()> clipboardText;
  // The OS-password dialog: login mode asks for the password and sends it, otherwise it edits the stored one.
  std::function<void(bool login, std::function<void()> onClose)> showSetOsPassword;
  // A new connection to the same peer: "file", "camera", "terminal" or "tunnel", with this session's token.
  std::function<void(const std::string& kind, std::optional<std::string> token)> connect;
  std::function<void()> showRequestElevation;
  std::function<void()> showRestart;
  std::function<void()> showSwitchSides;
  // The window's login dialog (true: logged in) and the main window's refresh of the current user, for the note.
  std::function<runtime::Task<std::optional<bool>>()> loginDialog;
  std::function<void()> refreshCurrentUser;
};

// The view style: "Scale original", "Scale adaptive", "Scale custom"; a change stores it and refits the canvas.
runtime::Task<std::vector<TRadioMenu>> toolbarViewStyle(std::shared_ptr<models::FFI> ffi);
// The image quality: "best", "balanced", "low" and "custom" (which opens `customDialog`).
runtime::Task<std::vector<TRadioMenu>> toolbarImageQuality(std::shared_ptr<models::FFI> ffi,
                                                           std::function<void()> customDialog);
// The codec preference (outside the product); empty when the core offers no alternative codec.
runtime::Task<std::vector<TRadioMenu>> toolbarCodec(std::shared_ptr<models::FFI> ffi);
// Quality monitor, mute, clipboard and lock-after-session-end toggles.
std::vector<TToggleMenu> toolbarDisplayToggle(std::shared_ptr<models::FFI> ffi);
// Swap control-command, reverse wheel, swap mouse buttons.
std::vector<TToggleMenu> toolbarKeyboardToggles(std::shared_ptr<models::FFI> ffi);
// The control actions, in the menu's order; dividers marked.
std::vector<TTextMenu> toolbarControls(std::shared_ptr<models::FFI> ffi, const ControlHooks& hooks);
// Privacy mode, one entry per implementation the peer lists (or the one toggle option).
std::vector<TToggleMenu> toolbarPrivacyMode(std::shared_ptr<models::FFI> ffi);
// The cursor options: show the remote cursor, follow the remote cursor and window focus, zoom the cursor; only the
// rows the peer and the session allow.
runtime::Task<std::vector<TToggleMenu>> toolbarCursor(std::shared_ptr<models::FFI> ffi);

// Virtual displays are offered for installed Windows peers with one of the two display drivers.
bool showVirtualDisplayMenu(models::FFI& ffi);
// The virtual-display entries: for the first driver four check entries (one per display) and "Plug out all"; for
// the second a count with its remove and add buttons, and "Plug out all". Actions left empty are disabled (all
// while privacy mode is on). `afterToggle` runs after each request.
struct VirtualDisplayMenu {
  enum class Driver { none, parlane, amyuni } driver = Driver::none;
  std::vector<TToggleMenu> displays;
  int64_t count = 0;
  std::function<void()> remove;
  std::function<void()> add;
  std::string plugOutAllLabel;
  std::function<void()> plugOutAll;
};
VirtualDisplayMenu virtualDisplayMenu(std::shared_ptr<models::FFI> ffi, std::function<void()> afterToggle = {});

// Whether the peer may switch displays while privacy mode `implKey` is on: a "Mac OS" peer always, a "Windows" one
// of 1.4.8 or later with one of the two implementations that leave the other displays alone.
bool allowDisplaySwitchInPrivacyMode(models::FFI& ffi, const std::string& implKey);

}  // namespace velmora::ui::common::widgets
