#include "velmora/ui/models/relative_mouse_model.hpp"

#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

class ChannelHost final : public RelativeMouseHost {
 public:
  ChannelHost(std::shared_ptr<runtime::MethodChannel> channel, RelativeMouseWindow& window)
      : channel_(std::move(channel)), window_(window) {}

  runtime::Task<velmora::Result<bool, std::string>> enableNativeRelativeMouseMode() override {
    installHandler();
    std::string method = "enableNativeRelativeMouseMode";
    const runtime::Reply reply = co_await channel_->invoke_method(std::move(method));
    if (reply.is_error()) co_return velmora::err(reply.error().code + ": " + reply.error().message);
    if (reply.is_not_implemented()) co_return velmora::err(std::string("the host does not capture the pointer"));
    const bool* granted = reply.value().as_bool();
    co_return granted != nullptr && *granted;
  }

  runtime::Task<velmora::Result<void, std::string>> disableNativeRelativeMouseMode() override {
    std::string method = "disableNativeRelativeMouseMode";
    const runtime::Reply reply = co_await channel_->invoke_method(std::move(method));
    if (reply.is_error()) co_return velmora::err(reply.error().code + ": " + reply.error().message);
    if (reply.is_not_implemented()) co_return velmora::err(std::string("the host does not capture the pointer"));
    co_return velmora::Result<void, std::string>();
  }

 private:
  void installHandler() {
    if (installed_) return;
    installed_ = true;
    RelativeMouseWindow* window = &window_;
    channel_->set_method_call_handler([window](const runtime::MethodCall& call, runtime::ReplySink reply) {
      if (call.method != "onMouseDelta") {
        reply.not_implemented();
        return;
      }
      auto number = [&](const char* key) -> int64_t {
        const runtime::Value::Map* map = call.arguments.as_map();
        if (map == nullptr) return 0;
        auto found = map->find(key);
        const int64_t* value = found == map->end() ? nullptr : found->second.as_int();
        return value != nullptr ? *value : 0;
      };
      window->onMouseDelta(number("dx"), number("dy"));
      reply.success();
    });
  }

  std::shared_ptr<runtime::MethodChannel> channel_;
  RelativeMouseWindow& window_;
  bool installed_ = false;
};


}  // namespace

std::shared_ptr<RelativeMouseHost> hostChannelRelativeMouse(std::shared_ptr<runtime::MethodChannel> channel,
                                                            RelativeMouseWindow& window) {
  return std::make_shared<ChannelHost>(std::move(channel), window);
}

void RelativeMouseWindow::onMouseDelta(int64_t dx, int64_t dy) {
  if (activeModel != nullptr) activeModel->onNativeMouseDelta(dx, dy);
}

RelativeMouseModel::RelativeMouseModel(SessionContext& context, RelativeMouseWindow& window, std::string sessionId,
                                       RelativeMouseSession session, runtime::Observable<bool>& enabled)
    : context_(context),
      window_(window),
      session_id_(std::move(sessionId)),
      session_(std::move(session)),
      enabled_(enabled) {}

RelativeMouseModel::~RelativeMouseModel() {
  dispose();
  if (window_.activeModel == this) window_.activeModel = nullptr;
  *alive_ = false;
}

bool RelativeMouseModel::isSupported() const {
  const std::optional<std::string> platform = session_.peerPlatform ? session_.peerPlatform() : std::nullopt;
  if (platform && *platform == "Linux") return false;
  const std::string version = session_.peerVersion ? session_.peerVersion() : std::string();
  if (version.empty()) return false;
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return false;
  auto number = core->versionToNumber(version);
  auto minimum = core->versionToNumber(kMinimumPeerVersion);
  return number && minimum && *number >= *minimum;
}

bool RelativeMouseModel::setRelativeMouseMode(bool on) {
  if (!on) {
    // An enable still waiting for the host loses: its grant, when it comes, is given back.
    ++enable_generation_;
    sendDisableMarker();
    runtime::start_detached(disableNative());
    enabled_.set(false);
    resetState();
    if (onDisabled) onDisabled();
    return true;
  }
  if (!session_.keyboardPermission() || session_.isViewCamera()) return false;
  if (!image_view_size_) {
    common::showToast(context_.dialogs.toasts, context_.dialogs.tr("rel-mouse-not-ready-tip"));
    return false;
  }
  if (!isSupported()) {
    common::showToast(context_.dialogs.toasts, context_.dialogs.tr("rel-mouse-not-supported-peer-tip"));
    return false;
  }
  const uint64_t generation = ++enable_generation_;
  if (!window_.host) {
    // No app host to capture the pointer: the request fails at once.
    disableWithCleanup();
    return false;
  }
  std::weak_ptr<bool> alive = alive_;
  runtime::start_detached([](RelativeMouseModel* self, std::weak_ptr<bool> living, uint64_t asked) -> runtime::Task<void> {
    const bool granted = co_await self->enableNative();
    if (living.expired()) co_return;
    if (!granted) co_return;
    if (self->enable_generation_ == asked) {
      self->completeEnable();
    } else {
      self->log("[RelMouse] Enabled after it was switched off: releasing");
      runtime::start_detached(self->disableNative());
    }
  }(this, alive, generation));
  return true;
}

runtime::Task<bool> RelativeMouseModel::enableNative() {
  if (window_.activeModel != nullptr && window_.activeModel != this) {
    log("[RelMouse] Another model already has native relative mouse mode active");
    co_return false;
  }
  std::shared_ptr<RelativeMouseHost> host = window_.host;
  RelativeMouseWindow& window = window_;
  std::weak_ptr<bool> alive = alive_;
  auto answer = co_await host->enableNativeRelativeMouseMode();
  if (alive.expired()) {
    // The session went while the host was asked: give the capture back at once.
    if (answer && *answer) runtime::start_detached(host->disableNativeRelativeMouseMode());
    co_return false;
  }
  if (!answer) {
    log("[RelMouse] Failed to enable native relative mouse mode: " + answer.error());
    co_return false;
  }
  if (!*answer) co_return false;
  window.activeModel = this;
  co_return true;
}

runtime::Task<void> RelativeMouseModel::disableNative() {
  if (!window_.host || window_.activeModel != this) co_return;
  std::shared_ptr<RelativeMouseHost> host = window_.host;
  RelativeMouseWindow& window = window_;
  SessionContext& context = context_;
  RelativeMouseModel* self = this;
  std::weak_ptr<bool> alive = alive_;
  auto answer = co_await host->disableNativeRelativeMouseMode();
  // A gone model gave the capture back in its destructor, and its window may have gone with it.
  if (alive.expired()) co_return;
  if (!answer) context.debug("[RelMouse] Failed to disable native relative mouse mode: " + answer.error());
  if (window.activeModel == self) window.activeModel = nullptr;
}

void RelativeMouseModel::completeEnable() {
  enabled_.set(true);
  common::showToast(context_.dialogs.toasts, context_.dialogs.tr("rel-mouse-exit-{Cmd+G}-tip"), 0.0, 0.0);
  Json marker = {{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}};
  runtime::start_detached([](RelativeMouseModel* self, std::weak_ptr<bool> living, Json message) -> runtime::Task<void> {
    runtime::Task<bool> sending = self->sendMessage(std::move(message), false, false);
    const bool sent = co_await sending;
    if (!sent && !living.expired()) self->log("[RelMouse] Failed to send enable marker");
  }(this, alive_, std::move(marker)));
}

runtime::Task<bool> RelativeMouseModel::sendMessage(Json message, bool bypassKeyboardPerm, bool disableOnError) {
  if (!bypassKeyboardPerm && !session_.keyboardPermission()) co_return false;
  if (session_.isViewCamera()) co_return false;
  session_.modify(message);
  std::weak_ptr<bool> alive = alive_;
  auto send = session_.sendMouse;  // the session's sender outlives this model's frame
  const std::string text = message.dump();
  auto sent = co_await send(text);
  if (sent) co_return true;
  if (alive.expired()) co_return false;
  log("[RelMouse] Error sending mouse message: " + sent.error());
  if (disableOnError && enabled_.get()) disableWithCleanup();
  co_return false;
}

void RelativeMouseModel::sendDisableMarker() {
  Json marker = {{"relative_mouse_mode", "0"}};
  // The marker reaches the core at once (a task runs until it first waits); only the wait for its answer is kept.
  std::erase_if(marker_sends_, [](const runtime::Task<bool>& send) { return send.is_ready(); });
  marker_sends_.push_back(sendMessage(std::move(marker), true, false));
}

void RelativeMouseModel::disableWithCleanup() {
  performCleanupCore();
  enabled_.set(false);
  if (onDisabled) onDisabled();
}

void RelativeMouseModel::performCleanupCore() {
  ++enable_generation_;  // as a switch-off: a grant still to come is given back
  sendDisableMarker();
  runtime::start_detached(disableNative());
  resetState();
}

void RelativeMouseModel::resetState() {
  center_local_.reset();
  center_screen_.reset();
  region_top_left_.reset();
  if (session_.setPointerInsideImage) session_.setPointerInsideImage(false);
}

void RelativeMouseModel::disableIfOn() {
  if (enabled_.get()) {
    disableWithCleanup();
  }
}

bool RelativeMouseModel::handleKeyEvent(const KeyEvent& event, bool, bool command, bool) {
  // The G of the exit shortcut went nowhere: its release (and repeats), which come once the mode is off, go nowhere
  // either, or the remote side would see a G released that was never pressed.
  if (exit_key_held_ && event.logicalKey == logical_keys::kKeyG) {
    if (event.kind == KeyKind::kUp) exit_key_held_ = false;
    return true;
  }
  if (!session_.keyboardPermission() || session_.isViewCamera() || !enabled_.get()) return false;
  if (event.kind == KeyKind::kDown && event.logicalKey == logical_keys::kKeyG && command) {
    exit_key_held_ = true;
    setRelativeMouseMode(false);
    return true;
  }
  return false;
}

bool RelativeMouseModel::handleRelativeMouseMove(Offset) { return enabled_.get() && holdsCapture(); }

void RelativeMouseModel::onNativeMouseDelta(int64_t dx, int64_t dy) {
  if (!enabled_.get()) return;
  Json movement = {{"type", "move_relative"}, {"x", std::to_string(dx)}, {"y", std::to_string(dy)}};
  runtime::start_detached(sendMessage(std::move(movement), false, true));
}

runtime::Task<void> RelativeMouseModel::sendRelativeMouseButton(Json eventMap) {
  if (!enabled_.get()) co_return;
  std::weak_ptr<bool> alive = alive_;
  co_await ensurePointerLockEngaged();
  if (alive.expired()) co_return;
  auto type = eventMap.find("type");
  auto buttons = eventMap.find("buttons");
  if (type == eventMap.end() || !type->is_string() || buttons == eventMap.end() || !buttons->is_number_integer()) {
    co_return;
  }
  const std::string kind = type->get<std::string>();
  const std::string upOrDown = kind == "mousedown" ? "down" : kind == "mouseup" ? "up" : "";
  const std::string name = mouseButtonName(buttons->get<int64_t>());
  if (upOrDown.empty() || name.empty()) co_return;
  Json message = {{"type", upOrDown}, {"buttons", name}};
  runtime::Task<bool> sending = sendMessage(std::move(message), false, true);
  (void)co_await sending;
}

runtime::Task<void> RelativeMouseModel::ensurePointerLockEngaged() {
  if (!enabled_.get()) co_return;
  if (session_.setPointerInsideImage) session_.setPointerInsideImage(true);
  if (center_local_ && center_screen_) co_return;
  std::weak_ptr<bool> alive = alive_;
  co_await updatePointerLockCenter();
  if (alive.expired()) co_return;
  co_await recenterMouse();
}

void RelativeMouseModel::updatePointerRegionTopLeftGlobal(Offset positionInWindow, Offset positionInView) {
  region_top_left_ = Offset{positionInWindow.x - positionInView.x, positionInWindow.y - positionInView.y};
}

void RelativeMouseModel::updateImageViewSize(ViewSize size) {
  image_view_size_ = size;
  if (enabled_.get()) center_local_ = Offset{size.width / 2, size.height / 2};
}

runtime::Task<void> RelativeMouseModel::updatePointerLockCenter() {
  const std::optional<int> id = window_.windowId ? window_.windowId() : std::nullopt;
  if (!id) {
    disableIfOn();
    co_return;
  }
  const std::optional<Rect> frame = window_.windowFrame ? window_.windowFrame() : std::nullopt;
  if (!frame || frame->width <= 0 || frame->height <= 0 || !image_view_size_) {
    disableIfOn();
    co_return;
  }
  center_local_ = Offset{image_view_size_->width / 2, image_view_size_->height / 2};
  const std::optional<ViewMetrics> view = window_.firstView ? window_.firstView() : std::nullopt;
  if (!view) {
    log("[RelMouse] No view available for coordinate calculation");
    disableIfOn();
    co_return;
  }
  if (region_top_left_ && view->devicePixelRatio > 0) {
    const Offset p{region_top_left_->x + center_local_->x, region_top_left_->y + center_local_->y};
    // The middle term is the height of the window's title area above the view.
    center_screen_ = Offset{frame->left + p.x,
                            frame->top + (frame->height - view->heightPx / view->devicePixelRatio) + p.y};
  } else {
    center_screen_ = Offset{frame->left + frame->width / 2, frame->top + frame->height / 2};
  }
}

runtime::Task<void> RelativeMouseModel::recenterMouse() {
  if (recentering_) co_return;
  recentering_ = true;
  std::weak_ptr<bool> alive = alive_;
  for (int attempt = 1; attempt <= kRecenterTries; ++attempt) {
    if (!enabled_.get() || !session_.pointerInsideImage() || !center_screen_) {
      recentering_ = false;
      co_return;
    }
    const bool placed = session_.setCursorPosition &&
                        session_.setCursorPosition(static_cast<int32_t>(center_screen_->x),
                                                   static_cast<int32_t>(center_screen_->y));
    if (placed) {
      recentering_ = false;
      co_return;
    }
    if (attempt < kRecenterTries) {
      co_await runtime::sleep_for(context_.scheduler, kRecenterPause);
      if (alive.expired()) co_return;
    }
  }
  recentering_ = false;
  disableWithCleanup();
  common::showToast(context_.dialogs.toasts, context_.dialogs.tr("rel-mouse-lock-failed-tip"));
}

void RelativeMouseModel::onEnterOrLeaveImage(bool enter) {
  if (enabled_.get() && session_.setPointerInsideImage) session_.setPointerInsideImage(enter);
}

void RelativeMouseModel::onWindowBlur() {
  if (enabled_.get() && session_.setPointerInsideImage) session_.setPointerInsideImage(false);
}

void RelativeMouseModel::onWindowFocus() {
  if (enabled_.get() && holdsCapture() && session_.setPointerInsideImage) session_.setPointerInsideImage(false);
}

void RelativeMouseModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  performCleanupCore();
  image_view_size_.reset();
  enabled_.set(false);
  if (onDisabled) onDisabled();
  onDisabled = nullptr;
}

}  // namespace velmora::ui::models
