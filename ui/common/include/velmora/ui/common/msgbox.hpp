#pragma once
// Message boxes: the generic box of the core's session messages (msgBox, driven by the tokens of its type), the
// content block the dedicated dialogs share (msgboxContent, msgboxIcon), the link-aware dialog text, the titled
// dialog msgBoxCommon, the standard dialog button, the self-pressing countdown button and closeConnection.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::common {

// The buttons and looks a type asks for (tested as substrings unless the rule says equals).
struct MsgBoxTokens {
  bool insecure = false;  // contains "insecure-connection"
  bool ok = true;         // not: equals "connecting" or "success", or contains "nook"
  bool cancel = true;     // not: contains "error" or "nocancel", or equals "restarting"
  bool close = false;     // contains "hasclose"
  bool custom = false;    // contains "custom": OK never closes the connection
  bool error = false;     // contains "error" or equals "re-input-password"
  bool success = false;   // contains "success"
  bool info = false;      // contains "info"
};
MsgBoxTokens msgbox_tokens(std::string_view type);

// The product layout's symbol of a box: warning for errors, shield for privacy titles, lock for passwords,
// hourglass for waits, else info.
std::string msgbox_symbol(std::string_view type, std::string_view title);
// The upstream icon (a product symbol name, or empty for none) and its colour.
std::string msgboxIcon(std::string_view type);
Argb msgbox_icon_color(std::string_view type);

// translateText of msgboxContent: "Failed..." texts piece by piece, "<key>_tip rest" as two translations.
std::string msgbox_translate_text(const std::string& text, const std::function<std::string(const std::string&)>& tr);

Node msgboxContent(const DialogEnvironment& env, const std::string& type, const std::string& title,
                   const std::string& text);

// One run of a dialog text: plain, or a link (shown as found; opened without trailing ". , ; ! ?").
struct TextRun {
  std::string text;
  bool link = false;
  std::string url;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};
std::vector<TextRun> split_links(std::string_view text);
// createDialogContent: selectable text at 15 points with clickable web links.
Node createDialogContent(const std::string& text);

// dialogButton: the label translated; disabled without onPressed.
Node dialogButton(const DialogEnvironment& env, const std::string& text, std::function<void()> onPressed,
                  std::string symbol = {}, bool isOutline = false);

// A dialog button that counts down once a second and, with submitOnTimeout, presses itself on the first tick at
// 0 (submitTimeout + 1 seconds after it was first shown). The timer dies with the object.
class CountDownButton {
 public:
  CountDownButton(runtime::Scheduler& scheduler, std::string text, std::function<void()> onPressed, int submitTimeout,
                  bool submitOnTimeout, std::function<void()> redraw);
  ~CountDownButton();
  CountDownButton(const CountDownButton&) = delete;
  CountDownButton& operator=(const CountDownButton&) = delete;

  // Starts the countdown; called when the button is first shown (later calls do nothing).
  void start();
  int remaining() const { return remaining_; }
  // The button as the dialog shows it now ("OK (5s)").
  Node node(const DialogEnvironment& env, bool enabled = true) const;
  void setOnPressed(std::function<void()> onPressed) { on_pressed_ = std::move(onPressed); }

 private:
  void tick();

  runtime::Scheduler& scheduler_;
  std::string text_;
  std::function<void()> on_pressed_;
  int remaining_;
  bool submit_on_timeout_;
  std::function<void()> redraw_;
  runtime::TimerHandle timer_;
  bool started_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct MsgBoxOptions {
  std::function<void()> onSubmit = {};
  std::function<void(OverlayDialogManager&, const std::string& sessionId, bool forceRelay)> reconnect = {};
  std::optional<int> reconnectTimeout = std::nullopt;
  std::optional<int> submitTimeout = std::nullopt;
};

// Shows the box (first dismissing every dialog of the manager); returns at once.
void msgBox(DialogEnvironment& env, const std::string& sessionId, const std::string& type, const std::string& title,
            const std::string& text, const std::string& link, OverlayDialogManager& dialogManager,
            MsgBoxOptions options = {});

// A titled dialog without type logic; Esc closes it.
void msgBoxCommon(DialogEnvironment& env, OverlayDialogManager& dialogManager, const std::string& title,
                  Node content, std::function<Nodes(std::function<void()> close)> buttons);

// Closes one session tab of the window (the selected one without an id); the failure text when the window has no
// tab controller.
velmora::Result<void, std::string> closeConnection(DialogEnvironment& env, std::optional<std::string> id = {});

}  // namespace velmora::ui::common
