#pragma once
// Whether a remote page's session holds the keyboard, decided again at every pointer, focus, window, app-state and
// tab-list event: it grabs only while its window is focused, its tab is the selected one, the pointer is over the
// picture, nothing covers the picture and the user has not left the page's keyboard context. One sync makes every
// decision and also drives the Command-key route, so the app host always hears what the session hears.
//
// The decision logic takes no widget: the page gives it a `KeyboardContextHost` that reads the page and window and
// carries out the effects, so tests drive it with a recording host. Everything runs on the window's UI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::ui::desktop::pages {

// The application's lifecycle as the windowing system reports it.
enum class AppLifecycle { unknown, resumed, inactive, hidden, paused, detached };

// Keeps the newest full-screen keyboard restore: each queue makes a new token pending; only that token can be
// consumed, and only once.
class FullScreenFocusRecovery {
 public:
  int64_t queue() {
    pending_ = ++counter_;
    return counter_;
  }
  // True (and nothing pending any more) when `token` is the pending one.
  bool consume(int64_t token) {
    if (pending_ != token) return false;
    pending_.reset();
    return true;
  }
  void cancel() { pending_.reset(); }
  std::optional<int64_t> pending() const { return pending_; }

 private:
  int64_t counter_ = 0;
  std::optional<int64_t> pending_;
};

// What the keyboard context reads of its page and window and what it asks them to do.
class KeyboardContextHost {
 public:
  virtual ~KeyboardContextHost() = default;

  // The window's shared focused flag (shared by the window's pages).
  virtual bool windowFocusedFlag() const = 0;
  virtual void setWindowFocusedFlag(bool focused) = 0;
  virtual bool fullScreenFlag() const = 0;
  virtual void setFullScreenFlag(bool on) = 0;
  // The page is the selected tab (true without a tab list).
  virtual bool selectedTab() const = 0;
  // The page is still on screen (delayed steps do nothing otherwise).
  virtual bool pageShown() const = 0;
  // A dialog or the connecting veil covers the middle of the picture.
  virtual bool middleBlocked() const = 0;
  virtual bool relativeMouseMode() const = 0;
  // The session may type: keyboard permitted, not view-only, not a camera view.
  virtual bool keyboardPermitted() const = 0;
  virtual bool viewOnly() const = 0;
  virtual bool cameraView() const = 0;
  // The peer has answered and runs macOS.
  virtual bool peerIsMacOs() const = 0;
  // The keyboard input source, read afresh.
  virtual std::string readInputSource() = 0;

  // The picture's key focus node.
  virtual bool hasKeyFocus() const = 0;
  virtual void requestKeyFocus() = 0;
  virtual void dropKeyFocus() = 0;

  // The session's input model: enter (true) or leave the picture; forget held keys and modifiers.
  virtual void enterOrLeave(bool enter) = 0;
  virtual void forgetHeldKeys() = 0;
  // Tells the core directly that the session holds the keyboard again.
  virtual void tellSessionEntered() = 0;
  // The Command-key route, told whether the page holds the keyboard (it sends only changes).
  virtual void syncCommandRoute(bool grab) = 0;
  virtual void inputWindowFocus() = 0;
  virtual void inputWindowBlur() = 0;
  // Asks the peer for a fresh video frame.
  virtual void refreshVideo() = 0;

  // Runs `step` after the next frame is drawn and a zero-length timer after it.
  virtual void afterFrame(std::function<void()> step) = 0;
  // Runs `step` on a later turn of the UI thread, before any timer.
  virtual void soon(std::function<void()> step) = 0;
  virtual void log(const std::string& line) = 0;
};

struct KeyboardSyncOptions {
  bool allowInactiveLifecycle = false;
  bool reassert = false;
};

class KeyboardContext {
 public:
  // `host` outlives the context. `product`: the product build (Command route, raw-key gate, periodic check).
  KeyboardContext(KeyboardContextHost& host, bool product, AppLifecycle lifecycle);
  KeyboardContext(const KeyboardContext&) = delete;
  KeyboardContext& operator=(const KeyboardContext&) = delete;
  ~KeyboardContext();

  // Decides and applies the grab.
  void sync(KeyboardSyncOptions options = {});

  // The picture's pointer handlers. `qualityMonitor`: the press fell on the quality monitor (which has no enter or
  // leave handlers of its own).
  void pointerPressed(bool qualityMonitor = false);
  void pointerEntered();
  void pointerLeft();
  // The key focus node gained (true) or lost its focus.
  void focusChanged(bool gained);

  // Product: whether a key event reaching the picture goes to the session; outside the product every key does.
  bool rawKeyAllowed() const;
  // Product: whether the text input may send text to the session.
  bool textInputEnabled() const;

  // Gives the keyboard away: for good with `suppress` (the session handed over or closing), else until the user comes
  // back (a tab drag that may not move the tab).
  void release(bool suppress = true);

  // The page's window.
  void windowFocused();
  void windowBlurred();
  void windowMinimised();
  void enteredFullScreen();
  void leftFullScreen();
  void lifecycleChanged(AppLifecycle state);
  // The window's tab list changed (selection, tabs added or removed).
  void tabListChanged();
  // The product's periodic re-check (every 200 ms while the page lives).
  void periodicCheck();
  static constexpr int kPeriodicCheckMs = 200;

  bool contextActive() const;
  bool pointerOverImage() const { return pointer_over_image_; }
  bool keyboardGrabbed() const { return grabbed_; }
  bool keyboardReleased() const { return released_; }
  bool inputSuppressed() const { return suppressed_; }
  bool windowIsBlurred() const { return window_blurred_; }
  const FullScreenFocusRecovery& recovery() const { return recovery_; }
  // Told when the pointer enters (true) or leaves the picture (the toolbar's listener).
  std::function<void(bool over)> onPointerOverImage;

 private:
  bool wantsKeyboard(bool allowInactiveLifecycle) const;
  void setPointerOverImage(bool over);
  void queueAfterFullScreen(bool allowHiddenLifecycle = false);
  void scheduleAfterFullScreen(int64_t token, bool allowHiddenLifecycle);
  void restoreAfterFullScreen(bool allowHiddenLifecycle, int64_t token);
  void leaveIfGrabbed();

  KeyboardContextHost& host_;
  bool product_;
  bool window_blurred_ = false;
  bool released_ = false;
  bool grabbed_ = false;
  bool suppressed_ = false;
  bool pointer_over_image_ = false;
  bool allow_inactive_pending_ = false;
  std::string last_input_source_;
  FullScreenFocusRecovery recovery_;
  AppLifecycle lifecycle_;
  // Delayed steps hold this and do nothing once the context is gone.
  std::shared_ptr<bool> alive_;
};

}  // namespace velmora::ui::desktop::pages
