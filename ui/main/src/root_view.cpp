#include "velmora/ui/main/root_view.hpp"

#include <QStyle>

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::main {

namespace {
// The X11 key symbol of the left Shift key (the right one is 0xFFE2).
constexpr quint32 kLeftShiftKeysym = 0xFFE1;
}  // namespace

RootView::RootView(common::MyTheme& theme, QWidget* home, Options options)
    : theme_(theme), home_(home ? home : new QWidget()), options_(std::move(options)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(home_);
  setWindowTitle(options_.title);
  apply();
  mode_subscription_ = theme_.engineThemeMode().listen([this](common::ThemeMode) { apply(); });
  if (options_.on_left_shift) qApp->installEventFilter(this);
}

RootView::~RootView() {
  if (options_.on_left_shift) qApp->removeEventFilter(this);
}

void RootView::apply() {
  const common::ThemeData& upstream = theme_.activeTheme();
  drawn_ = options_.product_look ? desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{upstream, false})
                                 : upstream;
  common::views::apply_theme(*this, drawn_);
}

void RootView::rebuild() {
  apply();
  for (QWidget* child : findChildren<QWidget*>()) {
    child->style()->unpolish(child);
    child->style()->polish(child);
    child->update();
  }
  update();
}

bool RootView::is_left_shift(const QKeyEvent& event) {
  return event.key() == Qt::Key_Shift && event.nativeVirtualKey() == kLeftShiftKeysym;
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
  // Key events of this window only: the receiver is this view or inside it.
  if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    auto* key = static_cast<QKeyEvent*>(event);
    if ((widget == this || isAncestorOf(widget)) && is_left_shift(*key) && !key->isAutoRepeat()) {
      options_.on_left_shift(event->type() == QEvent::KeyPress);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RootView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ApplicationPaletteChange && options_.on_brightness_change) {
    options_.on_brightness_change();
  }
}

}  // namespace velmora::ui::main
