#pragma once
// The input side of one remote session: key events of the session view become the core's key calls (with the lock
// keys and the modifier keys it tracks, one after another in product mode), the session's keyboard mode as the core
// reports it, named keys and the mobile peer's key taps, the modifier keys written into mouse messages, the mouse
// buttons pressed through the model (released when the window loses focus), the trackpad speed, and relative mouse
// mode (RelativeMouseModel). One per session object; it reaches the session through a weak reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/canvas_coords.hpp"
#include "velmora/ui/models/key_event.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/pointer_input.hpp"
#include "velmora/ui/models/relative_mouse_model.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class FFI;

// The button name of a mouse message for one button bit (1 "left", 2 "right", 4 "wheel", 8 "back", 16 "forward");
// the empty text for none or several.
std::string mouseButtonName(int64_t buttons);

class InputModel {
 public:
  static constexpr const char* kInputSource2 = "Input source 2";
  static constexpr int kDefaultTrackpadSpeed = 100;

  InputModel(SessionContext& context, std::weak_ptr<FFI> session, std::string sessionId);
  InputModel(const InputModel&) = delete;
  InputModel& operator=(const InputModel&) = delete;
  ~InputModel();

  // --- keyboard ------------------------------------------------------------------------------------------------
  // "map", "translate" or "legacy" as the core last reported it; "" until the first updateKeyboardMode.
  const std::string& keyboardMode() const { return keyboard_mode_; }
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool command = false;
  const ToReleaseKeys& toReleaseKeys() const { return to_release_; }
  const std::string& sessionId() const { return session_id_; }
  // The lock-key bits of the local keyboard now (the view sets it; 0 when it has no way to read them).
  std::function<int()> lockModes;

  // Filters one key event of the view and sends it; the event always counts as handled.
  void handleKeyEvent(const KeyEvent& event);
  void handleKeyDownEventModifiers(const KeyEvent& event);
  void handleKeyUpEventModifiers(const KeyEvent& event);
  // session_handle_ui_key_event with the lock modes of now, through the product's queue or at once.
  void newKeyboardMode(const std::string& character, int32_t usbHid, bool down);
  void resetModifiers();
  // Releases the held modifier keys at the remote side; the slots and flags are cleared even when that fails.
  void releaseTrackedMacKeys();
  // The view gains (true) or loses (false) the keyboard and pointer.
  void enterOrLeave(bool enter);
  void onWindowBlur();
  void onWindowFocus();
  // session_input_key with the current flags, when the keyboard is permitted and this is no camera view.
  void inputKey(const std::string& name, bool down = false, bool press = true);
  runtime::Task<void> tapHidKey(int32_t usage);
  runtime::Task<void> updateKeyboardMode();
  // The toolbar's keys for a mobile peer.
  runtime::Task<void> onMobilePower() { return tapHidKey(102); }
  runtime::Task<void> onMobileVolumeUp() { return tapHidKey(128); }
  runtime::Task<void> onMobileVolumeDown() { return tapHidKey(129); }
  runtime::Task<void> onMobileApps();
  runtime::Task<void> onMobileHome();
  runtime::Task<void> onMobileBack();

  // --- pointer (the parts the keyboard side and relative mode use) -----------------------------------------------
  // Adds "ctrl", "shift", "alt", "command": "true" for each flag that is set, in this order.
  Json& modify(Json& message) const;
  bool pointerInsideImage() const { return pointer_inside_image_; }
  bool pointerMovedAfterEnter() const { return pointer_moved_after_enter_; }
  // The other session windows a drag can carry the pointer into, and this window's frame (none until fetched).
  const std::vector<RemoteWindowCoords>& remoteWindowCoords() const { return *remote_window_coords_; }
  const std::optional<EdgeRect>& windowRect() const { return window_rect_; }
  // A button message ("down"/"up" and the button name), when the keyboard is permitted and this is no camera view.
  runtime::Task<void> sendMouse(std::string type, std::string button);
  runtime::Task<void> tap(std::string button);
  // The remote mouse to (x, y) of the remote desktop (truncated to whole pixels), when the keyboard is permitted
  // and this is no camera view.
  runtime::Task<void> moveMouse(double x, double y);
  int trackpadSpeed() const { return trackpad_speed_; }
  runtime::Task<void> updateTrackpadSpeed();
  // Product mode: releases every button pressed through the model. Waited for by the session close.
  runtime::Task<void> releaseTrackedMouseButtons();
  // The same releases handed to the core at once, past the queue and without waiting for answers: for a session
  // whose window is going and will run no more queued steps.
  void releaseTrackedMouseButtonsNow();
  // Product mode: completes once every key call queued so far has had its answer. The session close waits for it,
  // so that the releases of held keys reach the core before its session ends.
  runtime::Task<void> keyCallsSent();
  // The releases of held keys still waiting in the product's key queue, handed to the core at once without waiting
  // for answers: for a session whose window is going and will run no more queued steps.
  void releaseQueuedKeysNow();
  void disposeSideButtonTracking() {}

  // --- pointer events of the view (positions as PointerEvent says) ------------------------------------------------
  static constexpr int kFlingStepMs = 30;
  static constexpr double kLinuxPeerFactor = 0.06;
  static constexpr double kWindowsPeerFactor = 2.5;
  void onPointDownImage(const PointerEvent& event);
  void onPointUpImage(const PointerEvent& event);
  void onPointMoveImage(const PointerEvent& event);
  void onPointHoverImage(const PointerEvent& event);
  // A scroll signal: one wheel notch on its dominant axis.
  void onPointerSignalImage(const PointerEvent& event);
  // A trackpad gesture: pinch steps, pans as trackpad messages (pan messages for an "Android" peer), a fling after.
  void onPointerPanZoomStart(const PointerEvent& event);
  void onPointerPanZoomUpdate(const PointerEvent& event);
  void onPointerPanZoomEnd(const PointerEvent& event);
  // The event map {"buttons": integer, "type": text} of a pointer event (a button change during a move becomes a
  // press or release of the difference).
  Json getMouseEvent(const PointerEvent& event, const std::string& type);
  // The message for one event map at a window position, sent with the modifiers; none when nothing is sent.
  std::optional<Json> handleMouse(const Json& event, Offset position, bool edgeScroll = false, bool moveCanvas = true,
                                  bool onExit = false);
  std::optional<Json> processEventToPeer(const Json& event, Offset position, bool moveCanvas, bool onExit,
                                         bool edgeScroll);
  // The remote point of a window position (the canvas follows a move first); none without known displays or off
  // them.
  std::optional<RemotePoint> handlePointerDevicePos(PointerKind kind, bool isMove, const std::string& type, double x,
                                                    double y, int64_t buttons = 1, bool edgeScroll = false,
                                                    bool moveCanvas = true, bool onExit = false);
  runtime::Task<void> tapDown(std::string button) { return sendMouse("down", std::move(button)); }
  runtime::Task<void> tapUp(std::string button) { return sendMouse("up", std::move(button)); }
  // A scroll message of `y` steps (the touch gestures), unless a camera view.
  runtime::Task<void> scroll(int64_t y);
  // A relative move of the remote mouse, whole units only (fractions carried), while relative mouse mode is on.
  runtime::Task<void> sendMobileRelativeMouseMove(double dx, double dy);
  // The pan messages of an "Android" peer.
  void handlePointerEvent(const std::string& type, Offset offset);
  void refreshMousePos();
  void tryMoveEdgeOnExit(Offset position);
  // Stops a running fling at once: its pending step is cancelled and the flags cleared (nothing waits for a step
  // that would run on this same thread).
  void waitLastFlingDone();
  bool flinging() const { return fling_; }
  bool useEdgeScroll() const;
  // Last local position seen by the peer-control test.
  Offset lastMousePos;
  runtime::Observable<bool> isPhysicalMouse{false};

  // --- relative mouse mode ---------------------------------------------------------------------------------------
  runtime::Observable<bool> relativeMouseMode{false};
  RelativeMouseModel& relativeMouse() { return *relative_mouse_; }
  bool isRelativeMouseModeSupported() const { return relative_mouse_->isSupported(); }
  bool setRelativeMouseMode(bool on) { return relative_mouse_->setRelativeMouseMode(on); }
  runtime::Task<void> updatePointerLockCenter() { return relative_mouse_->updatePointerLockCenter(); }
  void updateImageViewSize(ViewSize size) { relative_mouse_->updateImageViewSize(size); }
  // The event "exit_relative_mouse_mode": the modifier keys go up at the remote side, then the mode goes off.
  void exitRelativeMouseModeWithKeyRelease();
  void disposeRelativeMouseMode();
  // The view's handler of an input event returned: the product's key and mouse queues start the steps it queued
  // now instead of on the next turn of the event loop.
  void startQueuedSteps();

 private:
  std::shared_ptr<FFI> session() const { return session_.lock(); }
  bool keyboardPerm() const;
  bool isViewCamera() const;
  bool isViewOnly() const;
  std::string peerId() const;
  std::string peerVersion() const;
  std::optional<std::string> peerPlatform() const;
  void dispatchKeyboard(KeyboardDispatchQueue::Step step, bool isPress);
  // A held key's release (empty character, up) through the product's queue or at once.
  void releaseKey(int32_t usbHid);
  runtime::Task<void> forwardMouse(Json message);
  // Sends `message` without waiting, owned by the model's waits.
  void forwardNow(Json message);
  bool checkPeerControlProtected(double x, double y);
  bool showMyCursor() const;
  bool commonGuardBlocks(bool hover) const;
  void updateRegionOrigin(const PointerEvent& event);
  void scheduleFling(double vx, double vy);
  void flingStep(double vx, double vy);
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  std::string session_id_;
  std::string keyboard_mode_;
  std::unique_ptr<KeyboardDispatchQueue> keyboard_dispatch_;
  ToReleaseKeys to_release_;
  // Product mode: the USB HID usages of key releases queued and not sent yet; shared with their queued steps.
  std::shared_ptr<std::vector<int32_t>> unsent_releases_ = std::make_shared<std::vector<int32_t>>();
  bool pointer_inside_image_ = false;
  bool pointer_moved_after_enter_ = false;
  int trackpad_speed_ = kDefaultTrackpadSpeed;
  double trackpad_speed_inner_ = 1.0;
  Offset trackpad_last_delta_;
  Offset trackpad_linux_remainder_;
  double mobile_relative_remainder_x_ = 0;
  double mobile_relative_remainder_y_ = 0;
  double last_scale_ = 1.0;
  bool stop_fling_ = true;
  bool fling_ = false;
  runtime::ScopedTimer fling_timer_;
  int64_t last_buttons_ = 0;
  bool query_other_window_coords_ = false;
  // A drag's other session windows (a new list with each press, so a fetch of an earlier press fills a list no
  // longer read) and this window's frame, none until the fetch after the press ended.
  std::shared_ptr<std::vector<RemoteWindowCoords>> remote_window_coords_ =
      std::make_shared<std::vector<RemoteWindowCoords>>();
  std::optional<EdgeRect> window_rect_;
  runtime::Task<void> queryOtherWindowCoords();
  bool mouse_pos_known_ = false;  // lastMousePos came from a pointer event
  struct MouseQueue;  // product mode: mouse messages one after another, and the buttons they pressed
  std::unique_ptr<MouseQueue> mouse_;
  std::unique_ptr<RelativeMouseWindow> own_window_;  // when the window gives none (the mode then cannot come on)
  std::unique_ptr<RelativeMouseModel> relative_mouse_;
  runtime::Subscription mode_mirror_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The model's own waits for the core and its queues: they end with the model (the window's reply ports close with
  // it, and a detached wait for an answer that never comes would stay suspended for good).
  runtime::TaskSet waits_;
};

}  // namespace velmora::ui::models
