/*
 * Keeps track of the menus a toolbar has open and runs an action once the pointer has left the
 * toolbar alone for a while. The menu state is told of openings and closings and answers through
 * its callbacks. The idle part is an event filter: pointer events call reset(), the timer ends in
 * expired(), and that either acts or starts another wait.
 */
#include "velmora/ui/desktop/widgets/velmora_toolbar_idle.hpp"

#include <QChildEvent>
#include <QEvent>
#include <QMenu>
#include <QWidget>
#include <algorithm>

namespace velmora::ui::desktop::widgets {

VelmoraMenuLayerState::VelmoraMenuLayerState(std::function<void()> activity, std::function<bool()> shown,
                                             std::function<void()> rebuild)
    : activity_(std::move(activity)), shown_(std::move(shown)), rebuild_(std::move(rebuild)) {}

// Activity is reported even for a null menu or while the layer isn't shown; recording and
// rebuilding need both. A menu opened twice keeps one entry.
void VelmoraMenuLayerState::opened(QMenu* menu) {
  if (menu != nullptr && shown()) {
    const bool known = std::any_of(menus_.begin(), menus_.end(), [menu](const QPointer<QMenu>& m) { return m == menu; });
    if (!known) menus_.emplace_back(menu);
    if (rebuild_) rebuild_();
  }
  if (activity_) activity_();
}

void VelmoraMenuLayerState::closed(QMenu* menu) {
  // A menu closed by dismiss() reports here while the set is walked: the walk empties the set itself.
  if (dismissing_) return;
  const auto found = std::find_if(menus_.begin(), menus_.end(), [menu](const QPointer<QMenu>& m) { return m == menu; });
  if (found == menus_.end()) return;
  menus_.erase(found);
  // Menus already deleted leave null entries behind: they are gone as well.
  std::erase_if(menus_, [](const QPointer<QMenu>& m) { return m.isNull(); });
  if (activity_) activity_();
  if (rebuild_ && shown()) rebuild_();
}

bool VelmoraMenuLayerState::hasOpenMenus() const {
  return std::any_of(menus_.begin(), menus_.end(), [](const QPointer<QMenu>& m) { return m && m->isVisible(); });
}

void VelmoraMenuLayerState::dismiss() {
  dismissing_ = true;
  // Walks a copy, since handlers run by close() may call opened() and grow menus_ under the loop.
  const std::vector<QPointer<QMenu>> menus = menus_;
  for (const QPointer<QMenu>& m : menus) {
    if (m) m->close();
  }
  dismissing_ = false;
  if (shown()) {
    menus_.clear();
    if (rebuild_) rebuild_();
  }
}

VelmoraToolbarIdle::VelmoraToolbarIdle(runtime::Scheduler& scheduler, QWidget* toolbar, std::function<bool()> mayHide,
                                       std::function<void()> idleAction)
    : QObject(toolbar), scheduler_(scheduler), toolbar_(toolbar), may_hide_(std::move(mayHide)),
      idle_action_(std::move(idleAction)) {
  if (toolbar == nullptr) return;
  watch(toolbar);
  if (toolbar->isVisible()) {
    started_ = true;
    reset();
  }
}

VelmoraToolbarIdle::~VelmoraToolbarIdle() { timer_.cancel(); }

// A Qt event filter sees just the object it is installed on, so the walk goes down through the
// child widgets; otherwise input on a button would not count as use.
void VelmoraToolbarIdle::watch(QObject* object) {
  object->installEventFilter(this);
  for (QObject* child : object->children()) {
    if (child->isWidgetType()) watch(child);
  }
}

void VelmoraToolbarIdle::reset() {
  timer_ = runtime::ScopedTimer(scheduler_.post_after(kIdle, [this] { expired(); }));
}

void VelmoraToolbarIdle::expired() {
  if (toolbar_.isNull()) return;
  // An empty may_hide_ counts as permission. After the action no new wait starts here; the next
  // pointer event does that through eventFilter().
  if (!may_hide_ || may_hide_()) {
    if (idle_action_) idle_action_();
    return;
  }
  reset();  // asked again in 15 seconds
}

bool VelmoraToolbarIdle::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
      // The first show starts the countdown, unless the constructor already did for a visible
      // toolbar. Later shows leave the timer as it is.
      if (watched == toolbar_ && !started_) {
        started_ = true;
        reset();
      }
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Enter:
    case QEvent::HoverMove:
    case QEvent::Wheel:
      reset();  // the toolbar still gets the event
      break;
    case QEvent::ChildAdded: {
      // Buttons made later (the row is rebuilt) are watched too.
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child != nullptr && child->isWidgetType()) watch(child);
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::widgets
