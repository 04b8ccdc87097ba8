/*
 * Turns key presses, named keys and mouse messages into calls on the core for one session. A key
 * event passes the view-only and input-source gates, updates the held-modifier flags and then
 * becomes one core call; mouse messages are stamped with the same flags and sent as JSON text.
 * When the context is a product, both kinds go through queues created on first use, so that steps
 * keep their order and waiting presses can be dropped on focus loss; otherwise they start
 * directly. Coroutines nobody awaits are parked in waits_, which the destructor cancels first, and
 * members that resume after a wait check alive_ before touching the model.
 */
#include "velmora/ui/models/input_model.hpp"

#include <algorithm>
#include <cmath>

#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

using bridge::SessionId;

// One key call; its own coroutine so that a queued step keeps its values in its frame.
runtime::Task<bool> send_key(SessionContext* context, SessionId sessionId, std::string character, int32_t usbHid,
                             int32_t lockModes, bool down) {
  // The core is looked up when the step runs, not when it was queued, so a window unbound in
  // between gives false instead of a call through an old pointer.
  bridge::ParlaneImpl* core = context->core();
  if (core == nullptr) co_return false;
  auto sent = co_await core->sessionHandleUiKeyEvent(sessionId, character, usbHid, lockModes, down);
  co_return static_cast<bool>(sent);
}

// Lets a step with nothing left to send finish as a success, so dispatchKeyboard does not log a
// failure for it.
runtime::Task<bool> sent_already() { co_return true; }

// Takes the text by value because the coroutine frame must own it across the wait. A core error is
// flattened to one string, "code: message".
runtime::Task<velmora::Result<void, std::string>> send_mouse(SessionContext* context, SessionId sessionId,
                                                             std::string json) {
  bridge::ParlaneImpl* core = context->core();
  if (core == nullptr) co_return velmora::err(std::string("the window is not bound"));
  auto sent = co_await core->sessionSendMouse(sessionId, json);
  if (!sent) co_return velmora::err(sent.error().code + ": " + sent.error().message);
  co_return velmora::Result<void, std::string>();
}

// The product's mouse step: records pressed buttons, sends, forgets released ones.
runtime::Task<bool> send_tracked_mouse(SessionContext* context, SessionId sessionId, Json message,
                                       std::shared_ptr<std::vector<std::string>> pressed) {
  // Moves and wheel turns have no tracked button name or no "down"/"up" type, so they pass through
  // here without changing the list.
  const std::string type = message.value("type", "");
  const std::string name = message.value("buttons", "");
  const bool tracked = name == "left" || name == "right" || name == "wheel" || name == "back" || name == "forward";
  // The press is listed before it is sent: a release made while the answer is pending must already
  // find this button. A repeated "down" does not list it twice.
  if (tracked && type == "down" && std::find(pressed->begin(), pressed->end(), name) == pressed->end()) {
    pressed->push_back(name);
  }
  runtime::Task<velmora::Result<void, std::string>> sending = send_mouse(context, sessionId, message.dump());
  auto sent = co_await sending;
  // The button stays listed until the core has answered its "up", and then leaves the list even if
  // that call failed.
  if (tracked && type == "up") std::erase(*pressed, name);
  co_return static_cast<bool>(sent);
}

// Stops between buttons once the model is gone: its window's context may have gone with it.
runtime::Task<bool> release_pressed(SessionContext* context, SessionId sessionId,
                                    std::shared_ptr<std::vector<std::string>> pressed, std::weak_ptr<bool> alive) {
  // One failed release only marks the result; the loop goes on, so the remaining buttons still get
  // their "up".
  bool ok = true;
  // Works on a copy, because other code may change the shared list during each wait and would
  // invalidate an iterator into it.
  const std::vector<std::string> names = *pressed;
  for (const std::string& name : names) {
    if (alive.expired()) co_return false;
    // Taken off the list before the release goes out: a release made at once meanwhile (the window closing while
    // this one waits for its answer) must not send the same button up a second time.
    if (std::erase(*pressed, name) == 0) continue;
    runtime::Task<velmora::Result<void, std::string>> sending =
        send_mouse(context, sessionId, Json{{"type", "up"}, {"buttons", name}}.dump());
    auto sent = co_await sending;
    if (!sent) ok = false;
  }
  co_return ok;
}

// Slots are grouped by modifier: 0 and 1 are shift, 2 and 3 ctrl, 4 and 5 alt. What remains, 6 to
// 8, counts as command, and the two handlers below rely on that as their last branch.
bool is_shift_slot(std::size_t slot) { return slot <= 1; }
bool is_ctrl_slot(std::size_t slot) { return slot == 2 || slot == 3; }
bool is_alt_slot(std::size_t slot) { return slot == 4 || slot == 5; }

}  // namespace

// Matches the whole value, not single bits: 2 gives "right", but 3 (left and right together) gives
// an empty name, which is then not tracked as pressed.
std::string mouseButtonName(int64_t buttons) {
  switch (buttons) {
    case 1: return "left";
    case 2: return "right";
    case 4: return "wheel";
    case 8: return "back";
    case 16: return "forward";
    default: return "";
  }
}

// Joins the mouse queue with the names of the buttons now down. The list is shared because running
// steps hold it in their own frames and may outlast this object.
struct InputModel::MouseQueue {
  explicit MouseQueue(runtime::Scheduler& scheduler) : queue(scheduler) {}
  KeyboardDispatchQueue queue;
  std::shared_ptr<std::vector<std::string>> pressed = std::make_shared<std::vector<std::string>>();
};

InputModel::InputModel(SessionContext& context, std::weak_ptr<FFI> session, std::string sessionId)
    : context_(context), session_(std::move(session)), session_id_(std::move(sessionId)) {
  // Uses the window's shared relative-mouse state if the context has one. Otherwise the model owns
  // a private one, which must stay alive as long as relative_mouse_ refers to it.
  RelativeMouseWindow* window = context.relativeMouse;
  if (window == nullptr) {
    own_window_ = std::make_unique<RelativeMouseWindow>();
    window = own_window_.get();
  }
  // The two hooks that reach the core capture the context and the id instead of the model, so a
  // send under way does not read the model. The other hooks capture this and are valid only while
  // the model lives.
  SessionContext* ctx = &context_;
  const SessionId id(session_id_);
  RelativeMouseSession hooks;
  hooks.keyboardPermission = [this] { return keyboardPerm(); };
  hooks.isViewCamera = [this] { return isViewCamera(); };
  hooks.peerVersion = [this] { return peerVersion(); };
  hooks.peerPlatform = [this] { return peerPlatform(); };
  hooks.modify = [this](Json& message) { modify(message); };
  hooks.pointerInsideImage = [this] { return pointer_inside_image_; };
  hooks.setPointerInsideImage = [this](bool inside) { pointer_inside_image_ = inside; };
  hooks.sendMouse = [ctx, id](const std::string& json) { return send_mouse(ctx, id, json); };
  hooks.setCursorPosition = [ctx](int32_t x, int32_t y) {
    bridge::ParlaneImpl* core = ctx->core();
    if (core == nullptr) return false;
    auto placed = core->mainSetCursorPosition(x, y);
    return placed && *placed;
  };
  relative_mouse_ = std::make_unique<RelativeMouseModel>(context_, *window, session_id_, std::move(hooks),
                                                         relativeMouseMode);
  // Copies each mode change into the window-wide map under the peer's id. With the session gone
  // the id is empty and there is no key to write under.
  mode_mirror_ = relativeMouseMode.listen([this](const bool& on) {
    const std::string peer = peerId();
    if (peer.empty()) return;
    context_.stateGlobal.relativeMouseModeState.update([&](auto& map) { map[peer] = on; });
  });
}

InputModel::~InputModel() {
  // The waits first: they reach into the queues and the window's context.
  waits_.cancel_all();
  // The listener goes before the relative mouse model, so a mode change during that model's
  // teardown no longer reaches the shared map.
  mode_mirror_.reset();
  relative_mouse_.reset();
  *alive_ = false;
}

// Like the getters below, this asks the session afresh and falls back to false or an empty value
// once it is gone. Here that means input is refused.
bool InputModel::keyboardPerm() const {
  auto ffi = session();
  return ffi && ffi->ffiModel().keyboard();
}

bool InputModel::isViewCamera() const {
  auto ffi = session();
  return ffi && ffi->connType() == ConnType::viewCamera;
}

bool InputModel::isViewOnly() const {
  auto ffi = session();
  return ffi && ffi->ffiModel().viewOnly;
}

std::string InputModel::peerId() const {
  auto ffi = session();
  return ffi ? ffi->id() : std::string();
}

std::string InputModel::peerVersion() const {
  auto ffi = session();
  return ffi ? ffi->ffiModel().pi.version : std::string();
}

// No value means that the session is gone, which stays distinct from a session whose platform text
// is empty.
std::optional<std::string> InputModel::peerPlatform() const {
  auto ffi = session();
  if (!ffi) return std::nullopt;
  return ffi->ffiModel().pi.platform;
}

// --- keyboard ----------------------------------------------------------------------------------------------------

void InputModel::handleKeyEvent(const KeyEvent& event) {
  if (isViewOnly() || isViewCamera()) return;
  // Outside the product, key events count only with input source 2. In the product that condition
  // applies just to synthesized repeats, while synthesized downs are dropped and synthesized ups
  // go on.
  bool needsSource2 = !context_.isProduct();
  if (context_.isProduct()) {
    if (event.usbHid == 0 && event.logicalKey == 0) return;
    if (event.synthesized && event.kind == KeyKind::kDown) return;
    needsSource2 = event.synthesized && event.kind == KeyKind::kRepeat;
  }
  if (needsSource2 && context_.stateGlobal.getInputSource(context_.core(), context_.isProduct()) != kInputSource2) {
    return;
  }
  // The relative mouse model gets the key first, with the flags as they were before this event. A
  // key it takes is neither tracked as a modifier nor sent.
  if (relative_mouse_->handleKeyEvent(event, alt, command, ctrl)) return;
  // Only the keyboard page keeps its meaning under the 16-bit mask: a key of another page (a media key of the
  // consumer page) would reach the peer as an unrelated keyboard key.
  const uint32_t page = event.usbHid >> 16;
  // For example 0x00070004 has page 7 and goes on as 4, while 0x000C00CD has page 12 and stops
  // here. Page 0 is let through for values that carry no page.
  if (page != 0 && page != 7) return;
  // The flags change before the key is sent. A repeat changes no flag, yet goes out as "down"
  // below, since only kUp counts as a release.
  if (event.kind == KeyKind::kUp) {
    handleKeyUpEventModifiers(event);
  } else if (event.kind == KeyKind::kDown) {
    handleKeyDownEventModifiers(event);
  }
  newKeyboardMode(event.character.value_or(""), static_cast<int32_t>(event.usbHid & 0xFFFF),
                  event.kind != KeyKind::kUp);
}

void InputModel::handleKeyDownEventModifiers(const KeyEvent& event) {
  auto slot = ToReleaseKeys::slotOf(event.logicalKey);
  if (!slot) return;
  if (is_shift_slot(*slot)) {
    shift = true;
  } else if (is_ctrl_slot(*slot)) {
    ctrl = true;
  } else if (is_alt_slot(*slot)) {
    alt = true;
  } else {
    command = true;
  }
  // The whole event is kept, since a later forced release needs its usbHid to send the matching
  // "up".
  to_release_.hold(event);
}

void InputModel::handleKeyUpEventModifiers(const KeyEvent& event) {
  auto slot = ToReleaseKeys::slotOf(event.logicalKey);
  if (!slot) return;
  // The slot is emptied before the flag is worked out again from its group. With both shift keys
  // down, letting go of slot 0 leaves slot 1 held, so shift stays true.
  to_release_.drop(*slot);
  if (is_shift_slot(*slot)) {
    shift = to_release_.held(0) || to_release_.held(1);
  } else if (is_ctrl_slot(*slot)) {
    ctrl = to_release_.held(2) || to_release_.held(3);
  } else if (is_alt_slot(*slot)) {
    alt = to_release_.held(4) || to_release_.held(5);
  } else {
    command = to_release_.held(6) || to_release_.held(7) || to_release_.held(8);
  }
}

void InputModel::newKeyboardMode(const std::string& character, int32_t usbHid, bool down) {
  // Lock states are read at the moment of the event and travel with the step; by the time a queued
  // step runs they may have changed. Without a lockModes callback they are 0.
  const int32_t locks = lockModes ? lockModes() : 0;
  SessionContext* ctx = &context_;
  const SessionId id(session_id_);
  dispatchKeyboard([ctx, id, character, usbHid, locks, down] { return send_key(ctx, id, character, usbHid, locks, down); },
                   down);
}

// Outside the product the step starts at once and its result is discarded. In the product it joins
// the queue, where isPress marks a step that may be dropped when the focus is released; releases
// pass false so that they survive.
void InputModel::dispatchKeyboard(KeyboardDispatchQueue::Step step, bool isPress) {
  if (!context_.isProduct()) {
    waits_.add(runtime::discard_value(step()));
    return;
  }
  if (!keyboard_dispatch_) keyboard_dispatch_ = std::make_unique<KeyboardDispatchQueue>(context_.scheduler);
  SessionContext* ctx = &context_;
  // The waiting coroutine below receives its values as parameters, not captures: the lambda object
  // dies at the end of the statement, while the parameters live on in the coroutine frame.
  runtime::Task<bool> done = keyboard_dispatch_->send(std::move(step), isPress);
  // The queue may answer after this model (and possibly its window's context) is gone when the window closes first.
  waits_.add([](SessionContext* window, std::weak_ptr<bool> living, runtime::Task<bool> step_done) -> runtime::Task<void> {
    const bool ok = co_await step_done;
    if (!ok && !living.expired()) window->debug("Velmora keyboard dispatch failed");
  }(ctx, alive_, std::move(done)));
}

runtime::Task<void> InputModel::keyCallsSent() {
  // With no queue there is nothing to wait for here. Key calls started directly, outside the
  // product, are not covered by this wait.
  if (!keyboard_dispatch_) co_return;
  // A step that does nothing, queued behind the others: the queue runs its steps one after another.
  runtime::Task<bool> marker = keyboard_dispatch_->send([]() -> runtime::Task<bool> { co_return true; }, false);
  (void)co_await marker;
}

void InputModel::resetModifiers() {
  command = false;
  alt = false;
  ctrl = false;
  shift = false;
}

// Clearing the flags alone would leave keys down at the peer, so each stored press also gets an
// "up" through releaseKey. The store is then emptied, and a second call has nothing to release.
void InputModel::releaseTrackedMacKeys() {
  resetModifiers();
  to_release_.release([this](const KeyEvent& release) { releaseKey(static_cast<int32_t>(release.usbHid & 0xFFFF)); });
  to_release_.reset();
  resetModifiers();
}

void InputModel::releaseKey(int32_t usbHid) {
  if (!context_.isProduct()) {
    newKeyboardMode("", usbHid, false);
    return;
  }
  const int32_t locks = lockModes ? lockModes() : 0;
  SessionContext* ctx = &context_;
  const SessionId id(session_id_);
  // The code is listed before its step is queued, so releaseQueuedKeysNow can find releases that
  // still wait. The list is shared with the step, and one entry stands for one release.
  unsent_releases_->push_back(usbHid);
  dispatchKeyboard(
      [ctx, id, usbHid, locks, unsent = unsent_releases_]() -> runtime::Task<bool> {
        // Removes just one matching entry, so two queued releases of the same key need two entries
        // and both go out. If the list was emptied meanwhile, the release has already been made.
        auto listed = std::find(unsent->begin(), unsent->end(), usbHid);
        if (listed == unsent->end()) return sent_already();  // handed to the core past the queue
        unsent->erase(listed);
        return send_key(ctx, id, "", usbHid, locks, false);
      },
      false);
}

void InputModel::releaseQueuedKeysNow() {
  if (unsent_releases_->empty()) return;
  bridge::ParlaneImpl* core = context_.core();
  // Without a core the list is left as it is, so the queued steps still own their releases.
  if (core == nullptr) return;
  const int32_t locks = lockModes ? lockModes() : 0;
  const SessionId id(session_id_);
  // The calls reach the core now; their answers have nobody left to wait for them.
  for (int32_t usbHid : *unsent_releases_) (void)core->sessionHandleUiKeyEvent(id, "", usbHid, locks, false);
  // Emptying the shared list is what keeps the queued steps from sending the same releases again
  // when they run.
  unsent_releases_->clear();
}

void InputModel::enterOrLeave(bool enter) {
  // Waiting presses are dropped before the releases are queued; otherwise a press could still
  // reach the peer for a view that no longer has the focus.
  if (!enter && keyboard_dispatch_) keyboard_dispatch_->releaseFocus();
  releaseTrackedMacKeys();
  // Makes the first press after entering send the pointer's position ahead of itself, unless a
  // move comes first.
  pointer_moved_after_enter_ = false;
  pointer_inside_image_ = enter;
  if (!enter) resetModifiers();
  relative_mouse_->onEnterOrLeaveImage(enter);
  // A pending fling step would move the remote cursor after the view changed hands.
  fling_timer_.cancel();
  fling_ = false;
  // Local state is already settled at this point, so a missing core skips only the calls to it.
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  const SessionId id(session_id_);
  (void)core->sessionEnterOrLeave(id, enter);
  if (enter) waits_.add(runtime::discard_value(core->setCurSessionId(id)));
}

// A button or key let go while another window has the focus may bring no "up" event here, so
// whatever is held is released now.
void InputModel::onWindowBlur() {
  waits_.add(releaseTrackedMouseButtons());
  releaseTrackedMacKeys();
  relative_mouse_->onWindowBlur();
}

void InputModel::onWindowFocus() { relative_mouse_->onWindowFocus(); }

// Sends a key by name straight to the core with the current modifier flags. It bypasses the
// keyboard queue, so it has no fixed order against key steps that still wait there.
void InputModel::inputKey(const std::string& name, bool down, bool press) {
  if (!keyboardPerm() || isViewCamera()) return;
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  waits_.add(runtime::discard_value(
      core->sessionInputKey(SessionId(session_id_), name, down, press, alt, ctrl, shift, command)));
}

runtime::Task<void> InputModel::tapHidKey(int32_t usage) {
  // The weak pointer is taken before the wait, because after it the members may be gone. The
  // second half of the tap runs only if the model is still there.
  std::weak_ptr<bool> alive = alive_;
  newKeyboardMode("ui_key", usage, true);
  co_await runtime::sleep_for(context_.scheduler, std::chrono::milliseconds(100));
  if (alive.expired()) co_return;
  newKeyboardMode("ui_key", usage, false);
}

runtime::Task<void> InputModel::updateKeyboardMode() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  const SessionId id(session_id_);
  auto mode = co_await core->sessionGetKeyboardMode(id);
  if (alive.expired()) co_return;
  // A failed call and an answer without a value both end as "legacy".
  keyboard_mode_ = mode && mode->has_value() ? **mode : std::string("legacy");
}

runtime::Task<void> InputModel::onMobileApps() {
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<void> down = sendMouse("down", "wheel");
  co_await down;
  // Holds the wheel button down for half a second, where tap sends the "up" as soon as the "down"
  // is answered.
  co_await runtime::sleep_for(context_.scheduler, std::chrono::milliseconds(500));
  if (alive.expired()) co_return;
  runtime::Task<void> up = sendMouse("up", "wheel");
  co_await up;
}

runtime::Task<void> InputModel::onMobileHome() { return tap("wheel"); }

runtime::Task<void> InputModel::onMobileBack() {
  std::string version = peerVersion();
  // An unknown version is treated as the reference itself, so it does not count as older and
  // "back" is sent. Version 1.3.7 compares below 1.3.8 and gets "right"; if either conversion
  // fails, "back" is used.
  if (version.empty()) version = "1.3.8";
  bool older = false;
  if (bridge::ParlaneImpl* core = context_.core()) {
    auto number = core->versionToNumber(version);
    auto reference = core->versionToNumber("1.3.8");
    older = number && reference && *number < *reference;
  }
  return tap(older ? "right" : "back");
}

// --- pointer -----------------------------------------------------------------------------------------------------

Json& InputModel::modify(Json& message) const {
  // Only held modifiers are written, as the text "true"; one that is not held has no key in the
  // message.
  if (ctrl) message["ctrl"] = "true";
  if (shift) message["shift"] = "true";
  if (alt) message["alt"] = "true";
  if (command) message["command"] = "true";
  return message;
}

runtime::Task<void> InputModel::sendMouse(std::string type, std::string button) {
  if (!keyboardPerm() || isViewCamera()) co_return;
  Json message = {{"type", type}, {"buttons", button}};
  modify(message);
  runtime::Task<void> forwarding = forwardMouse(std::move(message));
  co_await forwarding;
}

runtime::Task<void> InputModel::moveMouse(double x, double y) {
  if (!keyboardPerm() || isViewCamera()) co_return;
  // Every value of a mouse message is text: the coordinates as decimal integers.
  Json message = Json::object();
  // Fractions are cut toward zero: 12.9 becomes "12" and -3.7 becomes "-3". The message has no
  // type, which is how a move differs from "down" and "up".
  message["x"] = std::to_string(static_cast<int64_t>(std::trunc(x)));
  message["y"] = std::to_string(static_cast<int64_t>(std::trunc(y)));
  modify(message);
  runtime::Task<void> forwarding = forwardMouse(std::move(message));
  co_await forwarding;
}

runtime::Task<void> InputModel::tap(std::string button) {
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<void> down = sendMouse("down", button);
  co_await down;
  // The "down" has been answered by now, and the model may have gone during that wait; sendMouse
  // must not be called on it then.
  if (alive.expired()) co_return;
  runtime::Task<void> up = sendMouse("up", button);
  co_await up;
}

void InputModel::startQueuedSteps() {
  if (keyboard_dispatch_) keyboard_dispatch_->startWaiting();
  if (mouse_) mouse_->queue.startWaiting();
}

runtime::Task<void> InputModel::forwardMouse(Json message) {
  SessionContext* ctx = &context_;
  const SessionId id(session_id_);
  if (!context_.isProduct()) {
    runtime::Task<velmora::Result<void, std::string>> sending = send_mouse(ctx, id, message.dump());
    (void)co_await sending;
    co_return;
  }
  if (!mouse_) mouse_ = std::make_unique<MouseQueue>(context_.scheduler);
  auto pressed = mouse_->pressed;
  // Losing a move or a press on focus release does no lasting harm, but losing an "up" would leave
  // the button held at the remote side.
  const bool droppable = message.value("type", "") != "up";
  runtime::Task<bool> step = mouse_->queue.send(
      [ctx, id, message, pressed] { return send_tracked_mouse(ctx, id, message, pressed); }, droppable);
  (void)co_await step;
}

runtime::Task<void> InputModel::updateTrackpadSpeed() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  const SessionId id(session_id_);
  auto speed = co_await core->sessionGetTrackpadSpeed(id);
  if (alive.expired()) co_return;
  int value = speed && speed->has_value() ? **speed : kDefaultTrackpadSpeed;
  // Accepts 10 to 1000 and replaces anything outside by the default. The value is a percentage:
  // 150 becomes the factor 1.5 that pan distances are multiplied by.
  if (value < 10 || value > 1000) value = kDefaultTrackpadSpeed;
  trackpad_speed_ = value;
  trackpad_speed_inner_ = value / 100.0;
}

runtime::Task<void> InputModel::releaseTrackedMouseButtons() {
  if (!context_.isProduct() || !mouse_) co_return;
  // Moves and presses still queued are dropped, held buttons or not: a press sent later would hold its button
  // down at the remote side with no release to follow.
  mouse_->queue.releaseFocus();
  // With no button held there is nothing to release: queueing an empty step would make the session's close wait
  // a turn of the loop, which a closing window does not give it.
  if (mouse_->pressed->empty()) co_return;
  SessionContext* ctx = &context_;
  const SessionId id(session_id_);
  auto pressed = mouse_->pressed;
  std::weak_ptr<bool> alive = alive_;
  // Queued as not droppable, so the release runs after the step in progress, whose press may be
  // the one to undo.
  runtime::Task<bool> step =
      mouse_->queue.send([ctx, id, pressed, alive] { return release_pressed(ctx, id, pressed, alive); }, false);
  const bool ok = co_await step;
  if (alive.expired()) co_return;
  if (!ok) ctx->debug("Velmora mouse cleanup failed");
}

// Calls the core directly instead of waiting for a turn of the queue. Clearing the shared list
// makes a release_pressed still under way skip these buttons, because its own erase finds nothing.
void InputModel::releaseTrackedMouseButtonsNow() {
  if (!mouse_ || mouse_->pressed->empty()) return;
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  const SessionId id(session_id_);
  for (const std::string& name : *mouse_->pressed) {
    (void)core->sessionSendMouse(id, Json{{"type", "up"}, {"buttons", name}}.dump());
  }
  mouse_->pressed->clear();
}

// --- relative mouse ----------------------------------------------------------------------------------------------

void InputModel::exitRelativeMouseModeWithKeyRelease() {
  if (!relativeMouseMode.get()) return;
  if (bridge::ParlaneImpl* core = context_.core()) {
    const SessionId id(session_id_);
    // Both sides of each modifier get an "up" with all flags false, whether or not they are held.
    for (const char* key : {"Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R", "Meta_L", "Meta_R"}) {
      waits_.add(runtime::discard_value(core->sessionInputKey(id, key, false, false, false, false, false, false)));
    }
  }
  resetModifiers();
  relative_mouse_->setRelativeMouseMode(false);
}

void InputModel::disposeRelativeMouseMode() {
  relative_mouse_->dispose();
  // The listener is removed before the map entry is erased, since a later mode change would
  // otherwise put the entry back.
  mode_mirror_.reset();
  const std::string peer = peerId();
  if (!peer.empty()) context_.stateGlobal.relativeMouseModeState.update([&](auto& map) { map.erase(peer); });
}

}  // namespace velmora::ui::models
