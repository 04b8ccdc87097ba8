#include "velmora/ui/desktop/pages/keyboard_context.hpp"

namespace velmora::ui::desktop::pages {

KeyboardContext::KeyboardContext(KeyboardContextHost& host, bool product, AppLifecycle lifecycle)
    : host_(host), product_(product), lifecycle_(lifecycle), alive_(std::make_shared<bool>(true)) {}

KeyboardContext::~KeyboardContext() { *alive_ = false; }

bool KeyboardContext::contextActive() const {
  return host_.windowFocusedFlag() && !window_blurred_ && host_.selectedTab();
}

bool KeyboardContext::wantsKeyboard(bool allowInactiveLifecycle) const {
  const bool lifecycle_ok =
      allowInactiveLifecycle || lifecycle_ == AppLifecycle::unknown || lifecycle_ == AppLifecycle::resumed;
  return lifecycle_ok && contextActive() && !suppressed_ && !host_.middleBlocked() && pointer_over_image_ &&
         !released_;
}

void KeyboardContext::sync(KeyboardSyncOptions options) {
  const std::string source = host_.readInputSource();
  const bool source_changed = source != last_input_source_;
  last_input_source_ = source;
  const bool wants = wantsKeyboard(options.allowInactiveLifecycle);
  const bool grab = wants && host_.hasKeyFocus();
  // Keys held under the old layout would never see their release under the new one.
  if (source_changed) host_.forgetHeldKeys();
  if (grab != grabbed_ || (grab && options.reassert)) {
    host_.enterOrLeave(grab);
  } else if (grab && source_changed) {
    host_.tellSessionEntered();
  }
  grabbed_ = grab;
  host_.syncCommandRoute(grab);
  if (!wants) {
    allow_inactive_pending_ = false;
    if (host_.hasKeyFocus()) host_.dropKeyFocus();
  } else if (host_.hasKeyFocus()) {
    allow_inactive_pending_ = false;
  } else {
    // The focus change completes the grab; it needs to know whether this sync allowed an inactive app.
    allow_inactive_pending_ = options.allowInactiveLifecycle;
    host_.requestKeyFocus();
  }
}

void KeyboardContext::setPointerOverImage(bool over) {
  if (pointer_over_image_ == over) return;
  pointer_over_image_ = over;
  if (onPointerOverImage) onPointerOverImage(over);
}

void KeyboardContext::pointerPressed(bool qualityMonitor) {
  if (window_blurred_) {
    host_.log("Unexpected status: onPointerDown is triggered while the remote window is in blur status");
    window_blurred_ = false;
  }
  if (qualityMonitor) return;
  if (!host_.windowFocusedFlag()) host_.setWindowFocusedFlag(true);
  setPointerOverImage(true);
  released_ = false;
  const std::string source = host_.readInputSource();
  sync({.allowInactiveLifecycle = true, .reassert = source != "Input source 2"});
}

void KeyboardContext::pointerEntered() {
  setPointerOverImage(true);
  released_ = false;
  (void)host_.readInputSource();
  sync({.allowInactiveLifecycle = true, .reassert = true});
}

void KeyboardContext::pointerLeft() {
  setPointerOverImage(false);
  sync();
}

void KeyboardContext::focusChanged(bool gained) {
  if (gained) {
    const bool pending = allow_inactive_pending_;
    allow_inactive_pending_ = false;
    if (pending && contextActive()) released_ = false;
    sync({.allowInactiveLifecycle = pending, .reassert = false});
    return;
  }
  leaveIfGrabbed();
  if (contextActive()) released_ = true;
  host_.syncCommandRoute(false);
}

void KeyboardContext::leaveIfGrabbed() {
  if (!grabbed_) return;
  host_.enterOrLeave(false);
  grabbed_ = false;
}

bool KeyboardContext::rawKeyAllowed() const {
  if (!product_) return true;
  return host_.pageShown() && contextActive() && host_.hasKeyFocus() && pointer_over_image_ && !suppressed_ &&
         !host_.middleBlocked() && host_.keyboardPermitted();
}

bool KeyboardContext::textInputEnabled() const {
  return host_.pageShown() && contextActive() && !suppressed_ && !host_.middleBlocked() && host_.keyboardPermitted() &&
         !host_.viewOnly() && !host_.cameraView();
}

void KeyboardContext::release(bool suppress) {
  recovery_.cancel();
  allow_inactive_pending_ = false;
  // A hand-over is for good: a later pause of a tab drag does not bring the keyboard back.
  suppressed_ = suppressed_ || suppress;
  released_ = true;
  host_.enterOrLeave(false);
  grabbed_ = false;
  host_.syncCommandRoute(false);
  if (host_.hasKeyFocus()) host_.dropKeyFocus();
}

void KeyboardContext::windowFocused() {
  window_blurred_ = false;
  // Coming back to the window is coming back to its keyboard context.
  released_ = false;
  (void)host_.readInputSource();
  host_.setWindowFocusedFlag(true);
  // A macOS peer may have stopped sending frames while the window was away.
  if (product_ && host_.selectedTab() && host_.peerIsMacOs()) host_.refreshVideo();
  const bool relative = host_.relativeMouseMode();
  if (host_.fullScreenFlag() && !relative) queueAfterFullScreen(/*allowHiddenLifecycle=*/true);
  if (relative) {
    if (!host_.middleBlocked()) {
      setPointerOverImage(true);
      released_ = false;
    }
    host_.inputWindowFocus();
  }
  sync({.allowInactiveLifecycle = true, .reassert = true});
}

void KeyboardContext::windowBlurred() {
  window_blurred_ = true;
  recovery_.cancel();
  released_ = true;
  host_.setWindowFocusedFlag(false);
  sync();
  host_.inputWindowBlur();
}

void KeyboardContext::windowMinimised() {
  recovery_.cancel();
  window_blurred_ = true;
  setPointerOverImage(false);
  host_.setWindowFocusedFlag(false);
  sync();
  host_.inputWindowBlur();
}

void KeyboardContext::enteredFullScreen() {
  host_.setFullScreenFlag(true);
  queueAfterFullScreen();
}

void KeyboardContext::leftFullScreen() {
  host_.setFullScreenFlag(false);
  queueAfterFullScreen();
}

void KeyboardContext::queueAfterFullScreen(bool allowHiddenLifecycle) {
  const int64_t token = recovery_.queue();
  if (lifecycle_ == AppLifecycle::paused || lifecycle_ == AppLifecycle::detached) {
    recovery_.cancel();
    return;
  }
  scheduleAfterFullScreen(token, allowHiddenLifecycle);
}

void KeyboardContext::scheduleAfterFullScreen(int64_t token, bool allowHiddenLifecycle) {
  std::weak_ptr<bool> alive = alive_;
  host_.afterFrame([this, alive, token, allowHiddenLifecycle] {
    if (alive.expired() || !host_.pageShown()) return;
    restoreAfterFullScreen(allowHiddenLifecycle, token);
  });
}

void KeyboardContext::restoreAfterFullScreen(bool allowHiddenLifecycle, int64_t token) {
  if (recovery_.pending() != token) return;
  if (!allowHiddenLifecycle && lifecycle_ == AppLifecycle::hidden) return;
  const bool context = contextActive();
  const bool reenter = !pointer_over_image_ && allowHiddenLifecycle && host_.fullScreenFlag() && context;
  const bool restore = context && !host_.middleBlocked() && (pointer_over_image_ || reenter);
  if (!recovery_.consume(token) || !restore) return;
  if (reenter) setPointerOverImage(true);
  released_ = false;
  (void)host_.readInputSource();
  sync({.allowInactiveLifecycle = true, .reassert = true});
}

void KeyboardContext::lifecycleChanged(AppLifecycle state) {
  if (state == lifecycle_) return;
  lifecycle_ = state;
  if (state == AppLifecycle::resumed) {
    sync({.allowInactiveLifecycle = false, .reassert = true});
  } else {
    leaveIfGrabbed();
  }
  const std::optional<int64_t> pending = recovery_.pending();
  if (!pending) return;
  if (state == AppLifecycle::inactive || state == AppLifecycle::resumed) {
    scheduleAfterFullScreen(*pending, /*allowHiddenLifecycle=*/false);
  } else if (state == AppLifecycle::paused || state == AppLifecycle::detached) {
    recovery_.cancel();
  }
}

void KeyboardContext::tabListChanged() {
  if (host_.selectedTab()) {
    std::weak_ptr<bool> alive = alive_;
    host_.soon([this, alive] {
      if (alive.expired() || !host_.pageShown()) return;
      sync({.allowInactiveLifecycle = false, .reassert = true});
    });
    return;
  }
  recovery_.cancel();
  sync();
}

void KeyboardContext::periodicCheck() {
  if (!host_.pageShown() || !contextActive()) return;
  sync({.allowInactiveLifecycle = grabbed_, .reassert = false});
}

}  // namespace velmora::ui::desktop::pages
