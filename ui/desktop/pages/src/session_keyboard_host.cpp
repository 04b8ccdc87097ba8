/*
 * Connects a KeyboardContext to Qt for one session page. Events flow in through an event filter on
 * the page and its window, the application-state signal, a tab-list subscription and, in the
 * product, a timer; the handlers pass them to the context. The context works back through the
 * host's overrides, which read or change the session models, the frame view and the shared window
 * flags. The context is built before any of these sources is hooked up, because their handlers
 * dereference it unchecked.
 */
#include "session_keyboard_host.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/models/recording_model.hpp"

namespace velmora::ui::desktop::pages {

namespace {

// Gives both the state the context starts with and each later change, so the two can't disagree. A
// value outside the four cases falls out of the switch and becomes unknown.
AppLifecycle lifecycle_of(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return AppLifecycle::resumed;
    case Qt::ApplicationInactive: return AppLifecycle::inactive;
    case Qt::ApplicationHidden: return AppLifecycle::hidden;
    case Qt::ApplicationSuspended: return AppLifecycle::paused;
  }
  return AppLifecycle::unknown;
}

}  // namespace

SessionKeyboardHost::SessionKeyboardHost(models::SessionContext& context, models::FFI& ffi, QWidget& page,
                                         widgets::RemoteFrameView& view, models::CommandRoute& route,
                                         std::string peerId, std::function<bool()> middleBlocked)
    : session_context_(context), ffi_(ffi), page_(&page), view_(&view), route_(route), peer_id_(std::move(peerId)),
      middle_blocked_(std::move(middleBlocked)) {
  context_ = std::make_unique<KeyboardContext>(*this, context.isProduct(),
                                               lifecycle_of(QGuiApplication::applicationState()));
  page.installEventFilter(this);
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                   [this](Qt::ApplicationState state) { context_->lifecycleChanged(lifecycle_of(state)); });
  // The controller is looked up once, here: if the registry holds none at construction, no tab
  // changes are reported later.
  if (auto controller = context.registry.find<widgets::DesktopTabController>()) {
    tabs_ = controller->observable().listen([this](const widgets::DesktopTabState&) { context_->tabListChanged(); });
  }
  if (context.isProduct()) {
    periodic_.setInterval(KeyboardContext::kPeriodicCheckMs);
    QObject::connect(&periodic_, &QTimer::timeout, this, [this] { context_->periodicCheck(); });
    periodic_.start();
  }
  watchWindow();
}

// The event sources are cut off before the members go. context_ is declared after periodic_ and
// tabs_, so it is destroyed before them, and a late tick or tab change would otherwise reach a
// dead context. The QPointers are null if Qt has already deleted the window or page.
SessionKeyboardHost::~SessionKeyboardHost() {
  *alive_ = false;
  periodic_.stop();
  tabs_.reset();
  if (window_) window_->removeEventFilter(this);
  if (page_) page_->removeEventFilter(this);
}

// Moves the filter to the page's present top-level window, and is safe to call repeatedly: an
// unchanged window returns early. A page without a parent is its own window() and is skipped,
// since eventFilter already handles the page separately.
void SessionKeyboardHost::watchWindow() {
  if (!page_) return;
  QWidget* window = page_->window();
  if (window == window_.data() || window == page_.data()) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  // Baseline for the next state change, so a window that is already full screen isn't reported as
  // entering it.
  window_state_ = window->windowState();
  window->installEventFilter(this);
  // A page added to a window that already has the focus hears no activation of its own.
  if (window->isActiveWindow()) setWindowFocusedFlag(true);
}

bool SessionKeyboardHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == page_.data()) {
    // Showing or reparenting the page can put it under another window, so the window is looked up
    // again.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) watchWindow();
    return false;
  }
  if (watched != window_.data()) return false;
  switch (event->type()) {
    case QEvent::WindowActivate: context_->windowFocused(); break;
    case QEvent::WindowDeactivate: context_->windowBlurred(); break;
    case QEvent::WindowStateChange: {
      const Qt::WindowStates now = window_->windowState();
      const Qt::WindowStates before = window_state_;
      // Stored before the callbacks, so a state change they trigger is compared with the current
      // state. Only flags that flipped are reported: going from full screen to full screen plus
      // minimised calls windowMinimised alone.
      window_state_ = now;
      if ((now & Qt::WindowMinimized) && !(before & Qt::WindowMinimized)) context_->windowMinimised();
      if ((now & Qt::WindowFullScreen) && !(before & Qt::WindowFullScreen)) context_->enteredFullScreen();
      if (!(now & Qt::WindowFullScreen) && (before & Qt::WindowFullScreen)) context_->leftFullScreen();
      break;
    }
    default: break;
  }
  return false;
}

bool SessionKeyboardHost::windowFocusedFlag() const { return session_context_.stateGlobal.windowFocused.get(); }
void SessionKeyboardHost::setWindowFocusedFlag(bool focused) { session_context_.stateGlobal.windowFocused.set(focused); }
bool SessionKeyboardHost::fullScreenFlag() const { return session_context_.stateGlobal.fullscreen.get(); }
// The window is already where the event says: only the shared flag follows.
void SessionKeyboardHost::setFullScreenFlag(bool on) { session_context_.stateGlobal.setFullscreen(on); }

// Without a tab controller the page counts as selected. Otherwise the index is checked first: -1,
// or 2 with two tabs, gives false instead of reading past the list.
bool SessionKeyboardHost::selectedTab() const {
  auto controller = session_context_.registry.find<widgets::DesktopTabController>();
  if (!controller) return true;
  const widgets::DesktopTabState& state = controller->state();
  return state.selected >= 0 && static_cast<std::size_t>(state.selected) < state.tabs.size() &&
         state.tabs[static_cast<std::size_t>(state.selected)].key == peer_id_;
}

bool SessionKeyboardHost::pageShown() const { return page_ && page_->isVisible(); }
bool SessionKeyboardHost::middleBlocked() const { return middle_blocked_ && middle_blocked_(); }
bool SessionKeyboardHost::relativeMouseMode() const { return ffi_.inputModel().relativeMouseMode.get(); }
bool SessionKeyboardHost::keyboardPermitted() const { return ffi_.ffiModel().keyboard(); }
bool SessionKeyboardHost::viewOnly() const { return ffi_.ffiModel().viewOnly; }

bool SessionKeyboardHost::peerIsMacOs() const {
  const models::PeerInfo& pi = ffi_.ffiModel().pi;
  // The platform counts only once the peer's information has arrived; until then the answer is
  // false.
  return pi.infoReceived && pi.platform == "Mac OS";
}

std::string SessionKeyboardHost::readInputSource() {
  return session_context_.stateGlobal.getInputSource(session_context_.core(), session_context_.isProduct(), true);
}

bool SessionKeyboardHost::hasKeyFocus() const { return view_ && view_->hasFocus(); }

void SessionKeyboardHost::requestKeyFocus() {
  if (view_) view_->setFocus(Qt::OtherFocusReason);
}

void SessionKeyboardHost::dropKeyFocus() {
  if (view_) view_->clearFocus();
}

void SessionKeyboardHost::enterOrLeave(bool enter) { ffi_.inputModel().enterOrLeave(enter); }

// Held keys are tracked in the view and modifiers in the input model, so both are cleared
// together.
void SessionKeyboardHost::forgetHeldKeys() {
  if (view_) view_->forgetHeldKeys();
  ffi_.inputModel().resetModifiers();
}

void SessionKeyboardHost::tellSessionEntered() {
  if (bridge::ParlaneImpl* core = session_context_.core()) (void)core->sessionEnterOrLeave(ffi_.sessionId(), true);
}

void SessionKeyboardHost::syncCommandRoute(bool grab) { route_.sync(grab); }
void SessionKeyboardHost::inputWindowFocus() { ffi_.inputModel().onWindowFocus(); }
void SessionKeyboardHost::inputWindowBlur() { ffi_.inputModel().onWindowBlur(); }

void SessionKeyboardHost::refreshVideo() {
  session_context_.run(models::sessionRefreshVideo(session_context_, ffi_.sessionId(), ffi_.ffiModel().pi));
}

void SessionKeyboardHost::afterFrame(std::function<void()> step) {
  // The repaint is posted first, so the step runs on the turn after the frame it asked for.
  if (view_) view_->update();
  std::weak_ptr<bool> alive = alive_;
  runtime::Scheduler& scheduler = session_context_.scheduler;
  // The lambda is mutable so that step can be moved on into the second post. The weak pointer
  // expires with the host and is tested on both turns, as the host may go between them; a dropped
  // step is simply never run.
  scheduler.post([alive, &scheduler, step = std::move(step)]() mutable {
    if (alive.expired()) return;
    scheduler.post([alive, step = std::move(step)] {
      if (!alive.expired()) step();
    });
  });
}

// Queues the step even when it could run at once, so the caller finishes first. Unlike afterFrame,
// it asks for no repaint and waits a single turn.
void SessionKeyboardHost::soon(std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  session_context_.scheduler.post([alive, step = std::move(step)] {
    if (!alive.expired()) step();
  });
}

void SessionKeyboardHost::log(const std::string& line) { session_context_.debug(line); }

}  // namespace velmora::ui::desktop::pages
