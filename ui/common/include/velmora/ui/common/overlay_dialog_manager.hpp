#pragma once
// The dialogs of one window (or one session page): every modal dialog is shown here, drawn over the window behind
// a dimming mask, kept in a table by a text tag so that any code can close one by tag or all at once, and its
// caller gets a task that completes with the dialog's result.
//
//   auto shown = manager.show<bool>([&](DialogControls<bool>& c) {
//     CustomAlertDialog d;
//     d.content = text("Sure?");
//     d.actions = Nodes{ButtonNode{"OK", {}, false, false, [&c] { c.close(true); }}};
//     d.onSubmit = [&c] { c.close(true); };
//     return d;
//   }, {.tag = "sure"});
//   std::optional<bool> answer = *(co_await std::move(shown));   // none when dismissed from outside
//
// The manager decides; an OverlayTarget (the Qt overlay layer of the window, or a test's recorder) draws. All on the
// window's UI thread.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

class DialogEntry;

// What draws the dialogs of a manager: a layer over a window or a session page.
class OverlayTarget {
 public:
  virtual ~OverlayTarget() = default;
  // Puts the entry on top of every entry shown so far (its own mask, its own focus).
  virtual void insert(DialogEntry& entry) = 0;
  // Takes the entry away (its view and mask); the others stay as they are.
  virtual void remove(DialogEntry& entry) = 0;
  // The entry's builder ran again: draw its new description.
  virtual void rebuild(DialogEntry& entry) = 0;
  // The theme of the overlay (the mask is darker in a dark theme).
  virtual bool dark() const = 0;
};

// Named handlers consulted, newest first, when the platform asks to navigate back; a handler that answers true
// consumes the request. One per window.
class BackNavigation {
 public:
  void add(std::string name, std::function<bool()> handler);
  void remove(const std::string& name);
  // True when a handler consumed the request.
  bool navigate_back();
  bool has(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, std::function<bool()>>> handlers_;
};

// Names the overlay dialogs go into: the target registered under this state, else the window's root overlay.
class OverlayKeyState {
 public:
  OverlayKeyState() = default;
  virtual ~OverlayKeyState() = default;
  // The page that hosts dialogs registers its layer (null to unregister).
  void setOverlay(OverlayTarget* target) { target_ = target; }
  // The window's root overlay, used while no page registered one.
  void setRootOverlay(std::function<OverlayTarget*()> root) { root_ = std::move(root); }
  OverlayTarget* state() const;

 private:
  OverlayTarget* target_ = nullptr;
  std::function<OverlayTarget*()> root_;
};

// The controls a builder gets: rebuild the dialog, or close it with a result.
template <class T>
class DialogControls;

// One shown dialog.
class DialogEntry {
 public:
  const std::string& tag() const { return tag_; }
  // The description of the last build.
  const CustomAlertDialog& body() const { return body_; }
  bool clickMaskDismiss() const { return click_mask_dismiss_; }

  // Pointer rules of the mask: a release inside the dialog's view marks it; the mask then sees the same release
  // and closes the dialog only when it was not marked and clickMaskDismiss is set.
  void pointer_up_inside() { inner_click_ = true; }
  void pointer_up_on_mask();

  // The keyboard rules of CustomAlertDialog; true when the key was consumed. `key` is one of the DialogKey values.
  bool key_event(int key, bool down);
  // True after Tab was pressed in this build (Enter then no longer submits until the next build).
  bool tab_pressed() const { return tab_pressed_; }

  // Runs the builder again and tells the target.
  void setState();
  // Closes with no result.
  void dismiss();

 private:
  friend class OverlayDialogManager;
  template <class T>
  friend class DialogControls;

  std::string tag_;
  std::function<CustomAlertDialog()> build_;
  std::function<void(std::any)> complete_;  // completes the caller's task (an empty any: no result)
  std::function<void(std::any)> close_;     // the manager's close of this dialog
  CustomAlertDialog body_;
  bool click_mask_dismiss_ = false;
  bool back_dismiss_ = false;
  bool inner_click_ = false;
  bool tab_pressed_ = false;
  bool completed_ = false;
  bool inserted_ = false;
  OverlayTarget* target_ = nullptr;
};

enum DialogKey : int { kKeyEscape = 1, kKeyEnter = 2, kKeyKeypadEnter = 3, kKeyTab = 4 };

template <class T>
class DialogControls {
 public:
  explicit DialogControls(std::shared_ptr<DialogEntry> entry) : entry_(std::move(entry)) {}
  // Rebuilds the dialog's view (the builder runs again).
  void setState() const {
    if (auto e = entry_.lock()) e->setState();
  }
  // Closes the dialog; the caller's task completes with `result` (none when omitted).
  void close(std::optional<T> result = std::nullopt) const {
    auto e = entry_.lock();
    if (e && e->close_) e->close_(result ? std::any(std::move(*result)) : std::any());
  }
  const std::string& tag() const {
    static const std::string none;
    auto e = entry_.lock();
    return e ? e->tag_ : none;
  }

 private:
  std::weak_ptr<DialogEntry> entry_;
};

struct ShowOptions {
  std::optional<std::string> tag;
  bool clickMaskDismiss = false;
  bool backDismiss = false;
};

// The result of show: the dialog's result (none when it was dismissed or closed without one), or the failure text
// when no overlay was reachable.
template <class T>
using DialogResult = velmora::Result<std::optional<T>, std::string>;

inline constexpr const char* kNoOverlayError =
    "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first";

class OverlayDialogManager {
 public:
  // `back` is the window's back-navigation registry; `log` takes the debug lines.
  OverlayDialogManager(runtime::Scheduler& scheduler, BackNavigation& back, std::function<void(const std::string&)> log = {});
  ~OverlayDialogManager();
  OverlayDialogManager(const OverlayDialogManager&) = delete;
  OverlayDialogManager& operator=(const OverlayDialogManager&) = delete;

  // The overlay in use: a fresh one at construction; a session page replaces it with its own.
  OverlayKeyState& keyState() { return *key_state_; }
  void setKeyState(std::shared_ptr<OverlayKeyState> state) { key_state_ = std::move(state); }
  // Expires with the manager: work that waits (a core reply) checks it before it touches the manager again.
  std::weak_ptr<bool> aliveToken() const { return alive_; }

  // Shows a dialog. A tag that is already shown closes the earlier dialog first (its caller gets no result). The
  // task is ready at once with the failure when no overlay is reachable.
  template <class T = bool>
  runtime::Task<DialogResult<T>> show(std::function<CustomAlertDialog(DialogControls<T>&)> builder, ShowOptions options = {}) {
    runtime::Completer<std::optional<T>> done(scheduler_);
    auto controls = std::make_shared<std::optional<DialogControls<T>>>();
    auto entry = insert(options,
                        [builder = std::move(builder), controls]() { return builder(**controls); },
                        [done](std::any value) {
                          if (value.has_value()) {
                            done.complete(std::optional<T>(std::any_cast<T>(std::move(value))));
                          } else {
                            done.complete(std::optional<T>());
                          }
                        },
                        [controls](std::shared_ptr<DialogEntry> e) { controls->emplace(std::move(e)); });
    if (!entry) return failed<T>();
    return wait<T>(done.task());
  }

  // Closes every dialog, in the order they were shown; their callers get no result.
  void dismissAll();
  // The overlay `target` is gone (its window's view went first): the dialogs drawn there are no longer removed from
  // it when they close.
  void forgetTarget(const OverlayTarget* target);
  void dismissByTag(const std::string& tag);
  bool existing(const std::string& tag) const;
  // The tags shown, in the order they were shown.
  std::vector<std::string> tags() const;
  // The shown dialog of a tag (null when none): what tests and the views read.
  DialogEntry* entry(const std::string& tag) const;
  // The newest shown dialog, or null.
  DialogEntry* top() const;

  // A busy dialog with a Cancel button that closes every dialog of this manager and then runs onCancel. Returns
  // its tag. `product` picks the product look; `translate` makes the shown text.
  std::string showLoading(const std::string& text, std::function<void()> onCancel, bool product,
                          const std::function<std::string(const std::string&)>& translate);

  // The floating mobile-actions bar of a session: shown unless hidden; persisted by the caller's store.
  runtime::Observable<bool>& mobileActionsOverlayVisible() { return mobile_actions_visible_; }
  void setMobileActionsOverlayVisible(bool visible, const std::function<void(const std::string&)>& store);
  void loadMobileActionsOverlayVisible(const std::string& stored_option);

  int tagCount() const { return tag_count_; }

 private:
  std::shared_ptr<DialogEntry> insert(const ShowOptions& options, std::function<CustomAlertDialog()> build,
                                      std::function<void(std::any)> complete,
                                      const std::function<void(std::shared_ptr<DialogEntry>)>& bind);
  void close_tag(const std::string& tag, const DialogEntry* which, std::any result);
  void complete_entry(DialogEntry& entry, std::any result);

  template <class T>
  static runtime::Task<DialogResult<T>> failed() {
    co_return velmora::err(std::string(kNoOverlayError));
  }
  template <class T>
  static runtime::Task<DialogResult<T>> wait(runtime::Task<std::optional<T>> done) {
    co_return co_await std::move(done);
  }

  runtime::Scheduler& scheduler_;
  BackNavigation& back_;
  std::function<void(const std::string&)> log_;
  std::shared_ptr<OverlayKeyState> key_state_ = std::make_shared<OverlayKeyState>();
  std::vector<std::pair<std::string, std::shared_ptr<DialogEntry>>> dialogs_;  // in the order shown
  int tag_count_ = 0;
  runtime::Observable<bool> mobile_actions_visible_{true};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::common
