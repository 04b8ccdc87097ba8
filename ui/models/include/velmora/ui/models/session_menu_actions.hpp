#pragma once
// The session menus' toggles and choices that take more than one core call: a toggle is awaited before it is read
// back (the core applies it first), the cursor menu's follow-cursor rule, the keyboard menu's show-my-cursor rule,
// the codec choice and the true-colour toggle (each followed by the core's re-read of the stored preference), and
// the toolbar's block-input entry, the OS-password entry, a resolution change and the choice of an input source.
// UI thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FFI;

// Flips `name` and reads it back; the answer of the read (false when the read fails).
runtime::Task<bool> toggleAndRead(bridge::ParlaneImpl& core, bridge::SessionId sessionId, std::string name);

// While the cursor menu is built: when "follow-remote-cursor" is on and "show-remote-cursor" off, flips the latter.
// Returns whether "show-remote-cursor" was off when the menu was built (the follow entry needs it later).
runtime::Task<bool> applyFollowCursorRuleOnBuild(bridge::ParlaneImpl& core, bridge::SessionId sessionId);
// The "Follow remote cursor" entry: flips it, and also "show-remote-cursor" when that was off at build time.
runtime::Task<bool> switchFollowRemoteCursor(bridge::ParlaneImpl& core, bridge::SessionId sessionId,
                                             bool showRemoteCursorWasOff);

struct ShowMyCursorState {
  bool showMyCursor = false;
  bool viewOnly = false;
};
// "Show my cursor": flips and reads it; switched on outside view-only mode it also flips "view-only".
runtime::Task<ShowMyCursorState> switchShowMyCursor(bridge::ParlaneImpl& core, bridge::SessionId sessionId);
// "View Mode": flips "view-only" and reads both back.
runtime::Task<ShowMyCursorState> switchViewOnly(bridge::ParlaneImpl& core, bridge::SessionId sessionId);

// A codec choice: stores "codec-preference" (awaited), then asks the core to apply it (not awaited). False when the
// store failed (nothing more is sent).
runtime::Task<bool> chooseCodec(bridge::ParlaneImpl& core, bridge::SessionId sessionId, std::string codec);
// "True color (4:4:4)": flips "i444", then asks the core to apply the preference; the new state.
runtime::Task<bool> switchTrueColor(bridge::ParlaneImpl& core, bridge::SessionId sessionId);

// The toolbar's block entry: sends "block-input", or "unblock-input" while input is blocked; the toolbar's own
// state after the call (flipped even if the core failed, as the entry flips after the call whatever it answered).
runtime::Task<bool> switchBlockInput(bridge::ParlaneImpl& core, bridge::SessionId sessionId, bool blocked);

// The toolbar's "OS Password": sends the stored "os-password" when there is one (not awaited); otherwise runs
// `openDialog` (the OS-password dialog in login mode). True when it sent.
runtime::Task<bool> osPasswordEntry(bridge::ParlaneImpl& core, bridge::SessionId sessionId, std::function<void()> openDialog);

// A resolution chosen for the current display, awaited; never sent while all displays are shown (-1): false then.
runtime::Task<bool> changeResolution(bridge::ParlaneImpl& core, bridge::SessionId sessionId, int currentDisplay,
                                     int32_t width, int32_t height);

// An input source chosen in the keyboard menu: stored (awaited) and read back, the session's view leaves, and the
// keyboard mode is chosen again and re-read.
runtime::Task<void> chooseInputSource(FFI& ffi, std::string source);

// The view-style, scroll-style and edge-thickness controls: each value is stored (awaited) and then handed to the
// session's canvas, which reads it back. The thickness is rounded. False when the core refused the value.
runtime::Task<bool> chooseViewStyle(FFI& ffi, std::string style);
runtime::Task<bool> chooseScrollStyle(FFI& ffi, std::string style);
runtime::Task<bool> chooseEdgeScrollThickness(FFI& ffi, double pixels);

// The custom-scale control: the clamped percent is stored (awaited), the view style becomes "custom" when it is not
// already, and the canvas reads the style again. A failure logs "[CustomScale] Apply failed: " and the error.
runtime::Task<bool> applyCustomScale(FFI& ffi, int64_t percent);

// Whether the session's wheel is reversed: its own "Y" or "N", else (empty or absent) the user-default option
// "reverse_mouse_wheel" read the same way.
bool reverseMouseWheel(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId);
// The "Reverse mouse wheel" toggle: stores "Y" or "N" (awaited) and reads the state back.
runtime::Task<bool> switchReverseMouseWheel(bridge::ParlaneImpl& core, bridge::SessionId sessionId, bool reversed);

// The toolbar's entries that open another connection to the same peer, with their labels, and the token of this
// session they hand to the shared connect step (none: the new connection starts without one).
enum class NewConnectionKind { fileTransfer, viewCamera, terminal, portForward };
struct NewConnectionEntry {
  NewConnectionKind kind;
  std::string label;
};
std::vector<NewConnectionEntry> newConnectionEntries(const std::function<std::string(const std::string&)>& tr);
std::optional<std::string> newConnectionToken(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId);

// "Send clipboard keystrokes": types the clipboard's plain text on the remote side, only when it holds text.
void sendClipboardKeystrokes(bridge::ParlaneImpl& core, const bridge::SessionId& sessionId,
                             const std::optional<std::string>& clipboardText);

}  // namespace velmora::ui::models
