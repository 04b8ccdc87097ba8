#include "velmora/ui/desktop/pages/remote_page.hpp"

#include <QPointer>

#include "session_keyboard_host.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/desktop/widgets/velmora_mac_text_input.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

// The page is a remote-desktop session's whatever other kind the options name: it always shows the remote screen
// and has a keyboard of its own.
models::StartOptions remote_desktop_options(models::StartOptions options) {
  options.isFileTransfer = false;
  options.isViewCamera = false;
  options.isPortForward = false;
  options.isTerminal = false;
  return options;
}

}  // namespace

RemotePage::RemotePage(models::SessionContext& context, const std::string& screenName, std::string peerId,
                       models::StartOptions options, std::function<common::OverlayTarget*()> overlay,
                       models::PlatformFFI* frames, QWidget* parent, std::optional<std::string> sessionId)
    : SessionPage(context, screenName, peerId, remote_desktop_options(std::move(options)), std::move(overlay), frames,
                  parent, std::move(sessionId)) {
  auto* view = static_cast<widgets::RemoteFrameView*>(frameView());
  models::FFI* ffi = &session();
  if (context.isProduct()) {
    // Text of a local input method is composed here and only the finished text goes to the remote side.
    auto* text_input = new widgets::VelmoraMacTextInput(
        view,
        [this, ffi] {
          const models::FfiModel& model = ffi->ffiModel();
          return isVisible() && window()->isActiveWindow() && ffi->dialogManager().top() == nullptr &&
                 model.keyboard() && !model.viewOnly;
        },
        [this, ffi](const std::string& text) {
          if (bridge::ParlaneImpl* core = sessionContext().core()) {
            runtime::start_detached(core->sessionInputString(ffi->sessionId(), text));
          }
        });
    QPointer<widgets::VelmoraMacTextInput> held(text_input);
    text_input_changes_ = ffi->ffiModel().listen([held] {
      if (held) held->sync();
    });
  }
  command_route_ = std::make_unique<models::CommandRoute>(context, *ffi);
  // The page's keyboard context decides when the session holds the keyboard; the view's focus is its node.
  view->inputFollowsFocus = false;
  keyboard_ = std::make_unique<SessionKeyboardHost>(
      context, *ffi, *this, *view, *command_route_, peerId,
      [this] { return panels() != nullptr && panels()->overlayState().middleBlocked().get(); });
  view->onFocusChanged = [this](bool focused) { keyboard_->context().focusChanged(focused); };
  view->onPointerPressed = [this] { keyboard_->context().pointerPressed(); };
  if (context.isProduct()) view->keyGate = [this] { return keyboard_->context().rawKeyAllowed(); };
  syncKeyboardRoute();
  pointer_lock_debounce_.setSingleShot(true);
  pointer_lock_debounce_.setInterval(100);
  connect(&pointer_lock_debounce_, &QTimer::timeout, this, [this] {
    models::InputModel& input = session().inputModel();
    if (!isVisible() || !input.relativeMouseMode.get()) return;
    sessionContext().run(input.updatePointerLockCenter());
  });
  ffi->inputModel().relativeMouse().onDisabled = [this] { cancelPointerLockCenterDebounce(); };
  bool info_received = ffi->ffiModel().pi.infoReceived;
  peer_info_ = ffi->ffiModel().listen([this, info_received]() mutable {
    // Each arrival of the peer information (the flag turning true) is one try.
    const bool now = session().ffiModel().pi.infoReceived;
    const bool arrived = now && !info_received;
    info_received = now;
    if (arrived) normalizeWaylandKeyboardModeIfNeeded();
  });
  normalizeWaylandKeyboardModeIfNeeded();
  // Once the page has been drawn: the connection's loading dialog until the peer answers (its information
  // dismisses the session's dialogs); its cancel closes this tab.
  std::weak_ptr<bool> alive = alive_;
  QMetaObject::invokeMethod(
      this,
      [this, alive] {
        if (alive.expired() || session().ffiModel().pi.infoReceived) return;
        common::DialogEnvironment& env = sessionContext().dialogs;
        const std::string peer = session().id();
        const std::string text = env.isProduct() ? std::string("正在建立加密连接，随后验证对方的系统账号…")
                                                 : env.tr("Connecting...");
        common::DialogEnvironment* held = &env;
        session().dialogManager().showLoading(
            text, [held, peer] { (void)common::closeConnection(*held, peer); }, env.isProduct(), env.translate);
      },
      Qt::QueuedConnection);
}

namespace {

struct WaylandOutcome {
  bool normalised = false;
  bool setHere = false;  // the mode was set now (not found "map" already)
  std::optional<std::string> error;
};

runtime::Task<WaylandOutcome> normalize_wayland(std::shared_ptr<models::FFI> ffi, std::weak_ptr<bool> alive) {
  WaylandOutcome outcome;
  bridge::ParlaneImpl* core = ffi->context().core();
  if (core == nullptr) co_return outcome;
  const bridge::SessionId sid = ffi->sessionId();
  const auto supported = core->sessionIsKeyboardModeSupported(sid, "map");
  if (!supported) {
    outcome.error = supported.error().message;
    co_return outcome;
  }
  if (!*supported) co_return outcome;
  bridge::CoreFuture<std::optional<std::string>> reading = core->sessionGetKeyboardMode(sid);
  auto mode = co_await std::move(reading);
  if (alive.expired()) co_return outcome;
  if (!mode) {
    outcome.error = mode.error().message;
    co_return outcome;
  }
  if (mode->has_value() && **mode == "map") {
    outcome.normalised = true;
    co_return outcome;
  }
  bridge::CoreFuture<void> setting = core->sessionSetKeyboardMode(sid, "map");
  auto set = co_await std::move(setting);
  if (alive.expired()) co_return outcome;
  if (!set) {
    outcome.error = set.error().message;
    co_return outcome;
  }
  runtime::Task<void> rereading = ffi->inputModel().updateKeyboardMode();
  co_await rereading;
  outcome.normalised = true;
  outcome.setHere = true;
  co_return outcome;
}

}  // namespace

void RemotePage::normalizeWaylandKeyboardModeIfNeeded() {
  if (wayland_normalised_ || wayland_normalising_) return;
  const models::PeerInfo& pi = session().ffiModel().pi;
  if (!pi.infoReceived || pi.platform != "Linux" || !pi.isWayland()) return;
  wayland_normalising_ = true;
  std::weak_ptr<bool> alive = alive_;
  sessionContext().run([](RemotePage* page, std::shared_ptr<models::FFI> ffi, std::weak_ptr<bool> guard) -> runtime::Task<void> {
    runtime::Task<WaylandOutcome> normalising = normalize_wayland(std::move(ffi), guard);
    const WaylandOutcome outcome = co_await normalising;
    if (guard.expired()) co_return;
    page->wayland_normalising_ = false;
    if (outcome.error) {
      page->sessionContext().debug("Failed to normalize Wayland keyboard mode: " + *outcome.error);
      co_return;
    }
    // A mode set now counts only while the page is still shown: a hidden page tries again at the next peer
    // information.
    if (outcome.normalised && (!outcome.setHere || page->isVisible())) page->wayland_normalised_ = true;
  }(this, sharedSession(), alive));
}

RemotePage::~RemotePage() {
  *alive_ = false;
  cancelPointerLockCenterDebounce();
  session().inputModel().relativeMouse().onDisabled = nullptr;
  peer_info_.reset();
  const bool close = closesSessionOnDispose();
  sessionContext().debug("REMOTE PAGE dispose session " + session().sessionId().text() + " " + session().id());
  text_input_changes_.reset();
  auto* view = static_cast<widgets::RemoteFrameView*>(frameView());
  view->onFocusChanged = nullptr;
  view->onPointerPressed = nullptr;
  view->keyGate = nullptr;
  // A page that closes its session gives its keyboard away for good (a handed-over one already did).
  if (close) keyboard_->context().release(true);
  keyboard_.reset();
  // The window's Command shortcuts go back to the window with the page.
  command_route_->sync(false);
  command_route_.reset();
}

void RemotePage::pauseMacOSInputForTabDrag() { keyboard_->context().release(/*suppress=*/false); }

void RemotePage::releaseMacOSInputForTabTransfer() { keyboard_->context().release(/*suppress=*/true); }

void RemotePage::windowGeometryChanged() {
  if (!session().inputModel().relativeMouseMode.get()) return;
  pointer_lock_debounce_.start();  // a running wait starts again
}

KeyboardContext* RemotePage::keyboardContext() const { return &keyboard_->context(); }

void RemotePage::pointerCrossedScreen(bool over) {
  if (over) {
    keyboard_->context().pointerEntered();
  } else {
    keyboard_->context().pointerLeft();
  }
}

void RemotePage::syncKeyboardRoute() {
  // Session changes can ask while the page is still making, or already dropping, its route and keyboard.
  if (!command_route_ || !keyboard_) return;
  command_route_->sync(keyboard_->context().keyboardGrabbed());
}

}  // namespace velmora::ui::desktop::pages
