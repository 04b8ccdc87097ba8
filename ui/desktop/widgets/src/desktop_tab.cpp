#include "velmora_ui/desktop/widgets/desktop_tab.hpp"

#include <QDateTime>
#include <QEasingCurve>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWidgetAction>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "velmora_ui/common/dialog_body.hpp"
#include "velmora_ui/common/views/small_views.hpp"
#include "velmora_ui/desktop/widgets/action_icon.hpp"
#include "velmora_ui/desktop/widgets/velmora_icons.hpp"
#include "velmora_ui/runtime/completer.hpp"

namespace velmora::ui::desktop::widgets {

using runtime::Task;
using utils::WindowEvent;

// How the tabs of a strip are drawn: the theme's strip colours, the bar's own colours and its tab builder.
struct TabLook {
  common::TabbarTheme theme;
  std::optional<common::Argb> selectedBackground;
  std::optional<common::Argb> unselectedBackground;
  std::optional<common::Argb> selectedBorder;
  const std::function<QWidget*(const std::string&, QWidget*, QWidget*, TabThemeConf)>* builder = nullptr;
};

namespace {

// The product symbol of a tab icon's name (a standard glyph name, else a symbol of that name).
std::optional<std::string> tab_icon_symbol(const std::string& name) {
  if (std::optional<std::string> glyph = glyph_symbol(name)) return glyph;
  if (symbol_fragment(name)) return name;
  return std::nullopt;
}

void set_colour(QWidget* widget, QPalette::ColorRole role, common::Argb colour) {
  QPalette palette = widget->palette();
  if (palette.color(role).rgba() == colour) return;
  palette.setColor(role, QColor::fromRgba(colour));
  widget->setPalette(palette);
}

}  // namespace

// One tab of the strip: its icon (when both icons are set) and its label (elided to the widest label allowed), or
// what the bar's tab builder makes of them, and a close button shown while hovered.
class TabView final : public QWidget {
 public:
  TabView(DesktopTab&, int index, const TabInfo& tab, const QString& label, bool selected, bool divider,
          double max_width, bool main_window, const TabLook& look, QWidget* parent)
      : QWidget(parent), index_(index), closable_(tab.closable), look_(look) {
    setObjectName(QString::fromStdString("tab:" + tab.key));
    const int height = main_window ? 27 : 28;
    setFixedHeight(height);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 5, 0);
    row->setSpacing(0);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("label"));
    // A label is a peer's id or the name its device reports: one that looks like markup is shown as the text it
    // is, not drawn (with pictures from local files) as rich text.
    label_->setTextFormat(Qt::PlainText);
    const QFontMetrics metrics(label_->font());
    label_->setText(metrics.elidedText(label, Qt::ElideRight, static_cast<int>(max_width)));
    label_->setMaximumWidth(static_cast<int>(max_width));
    if (!main_window) label_->setToolTip(common::views::plain_tooltip(label));
    if (!tab.selectedIcon.empty() && !tab.unselectedIcon.empty()) {
      icon_ = new QLabel(this);
      icon_->setObjectName(QStringLiteral("icon"));
      icon_->setFixedSize(kIconSize, kIconSize);
      selected_symbol_ = tab_icon_symbol(tab.selectedIcon);
      unselected_symbol_ = tab_icon_symbol(tab.unselectedIcon);
    }
    if (look_.builder != nullptr && *look_.builder) {
      QWidget* content = (*look_.builder)(tab.key, icon_, label_, TabThemeConf{kIconSize});
      if (content != nullptr) row->addWidget(content);
      // What the builder did not place is not drawn.
      if (icon_ != nullptr && icon_->parentWidget() == this) icon_->hide();
      if (label_->parentWidget() == this) label_->hide();
    } else {
      if (icon_ != nullptr) {
        row->addWidget(icon_);
        row->addSpacing(5);
      }
      row->addWidget(label_);
    }
    row->addSpacing(10);
    // The close button's slot; the button itself is made when the pointer first comes over the tab.
    close_slot_ = new QWidget(this);
    close_slot_->setFixedSize(18, 18);
    row->addWidget(close_slot_);
    close_handler_ = tab.closeHandler;
    // A 1-pixel line inset 10 pixels at the top and the bottom.
    divider_ = new QFrame(this);
    divider_->setObjectName(QStringLiteral("divider"));
    divider_->setFrameShape(QFrame::NoFrame);
    divider_->setFixedSize(1, height - 20);
    divider_->setAutoFillBackground(true);
    set_colour(divider_, QPalette::Window, look_.theme.dividerColor);
    // A hidden divider keeps its place: a new selection then moves no tab of the strip (and redraws only the tabs
    // beside the old and new selection).
    QSizePolicy keep = divider_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    divider_->setSizePolicy(keep);
    row->addWidget(divider_, 0, Qt::AlignVCenter);
    key_ = tab.key;
    on_tap_ = tab.onTap;
    restyle(selected, divider);
  }

  // A new selection changes only how the tab is drawn.
  void restyle(bool selected, bool divider) {
    divider_->setVisible(divider);
    // Only a divider that is shown counts as the tab's divider.
    divider_->setObjectName(divider ? QStringLiteral("divider") : QStringLiteral("hiddenDivider"));
    setProperty("selected", selected);
    // The background is painted here (no palette of the tab to change, which would reach every child).
    background_ = selected ? std::optional<common::Argb>(
                                 look_.selectedBackground.value_or(look_.theme.selectedTabBackgroundColor))
                           : look_.unselectedBackground;
    set_colour(label_, QPalette::WindowText, selected ? look_.theme.selectedTextColor : look_.theme.unSelectedTextColor);
    if (icon_ != nullptr) icon_->setPixmap(iconPixmap(selected));
    if (close_ != nullptr) styleClose(selected);
    if (selected_ != selected) update();
    selected_ = selected;
  }
  const std::string& key() const { return key_; }

  bool hovered() const { return hovered_; }
  QLabel* label() const { return label_; }
  // Made on first use (hover, or a caller that needs it).
  QToolButton* closeButton() {
    if (close_ == nullptr) {
      close_ = new QToolButton(close_slot_);
      close_->setObjectName(QStringLiteral("close"));
      close_->setText(QStringLiteral("\u00d7"));
      close_->setAutoRaise(true);
      close_->setFixedSize(18, 18);
      close_->setVisible(hovered_ && closable_);
      styleClose(selected_);
      QObject::connect(close_, &QToolButton::clicked, this, [this] {
        if (close_handler_) {
          close_handler_();
        } else if (remove_self) {
          remove_self();
        }
      });
    }
    return close_;
  }
  int index() const { return index_; }
  std::function<void()> remove_self;
  std::function<void()> select_self;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!background_ && !(selected_ && look_.selectedBorder)) return;
    QPainter painter(this);
    if (background_) painter.fillRect(rect(), QColor::fromRgba(*background_));
    if (selected_ && look_.selectedBorder) {
      painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(*look_.selectedBorder));
    }
  }
  void enterEvent(QEnterEvent*) override { set_hover(true); }
  void leaveEvent(QEvent*) override { set_hover(false); }
  // A click selects the tab when the button comes up on it; a press that moved past the slop is the tab's drag
  // (or nothing) and selects nothing, so a tab dragged away leaves the selection as the removal rules set it.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      tap_pending_ = true;
      tap_press_at_ = event->globalPosition().toPoint();
      event->accept();
      return;
    }
    QWidget::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (tap_pending_ && (event->globalPosition().toPoint() - tap_press_at_).manhattanLength() > DesktopTab::kPanSlop) {
      tap_pending_ = false;
    }
    QWidget::mouseMoveEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const bool tap = tap_pending_ && rect().contains(event->position().toPoint());
    tap_pending_ = false;
    event->accept();
    if (!tap) return;
    if (select_self) select_self();
    if (on_tap_) on_tap_();
  }

 private:
  static constexpr int kIconSize = 18;

  // The icon in the selected or the other icon colour, drawn once for each.
  const QPixmap& iconPixmap(bool selected) {
    std::optional<QPixmap>& cached = selected ? selected_pixmap_ : unselected_pixmap_;
    if (!cached) {
      const std::optional<std::string>& symbol = selected ? selected_symbol_ : unselected_symbol_;
      const common::Argb colour = selected ? look_.theme.selectedTabIconColor : look_.theme.unSelectedTabIconColor;
      cached = symbol ? symbol_pixmap(*symbol, kIconSize, colour) : QPixmap();
    }
    return *cached;
  }
  // A round button: its 18-pixel close icon in the selected or the other icon colour, on the close-hover colour
  // while the pointer is over it.
  void styleClose(bool selected) {
    const common::Argb colour = selected ? look_.theme.selectedIconColor : look_.theme.unSelectedIconColor;
    if (close_colour_ == colour) return;
    close_colour_ = colour;
    close_->setIcon(QIcon(symbol_pixmap("close", 18, colour)));
    close_->setIconSize(QSize(18, 18));
    const QColor hover = QColor::fromRgba(look_.theme.closeHoverColor);
    close_->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 9px; background: transparent; }"
                                         "QToolButton:hover { background: %1; }")
                              .arg(hover.name(QColor::HexArgb)));
  }
  void set_hover(bool on) {
    hovered_ = on;
    if (on && closable_) closeButton();
    if (close_ != nullptr) close_->setVisible(on && closable_);
    if (on_hover) on_hover(on);
  }

 public:
  // Told of every change of the hover flag (the bar keeps it across rebuilds of the tab).
  std::function<void(bool)> on_hover;
  void restoreHover(bool on) {
    if (on) set_hover(true);
  }

 private:
  int index_;
  bool closable_;
  TabLook look_;
  std::optional<common::Argb> background_;
  bool selected_ = false;
  bool hovered_ = false;
  QLabel* label_ = nullptr;
  QLabel* icon_ = nullptr;
  std::optional<std::string> selected_symbol_, unselected_symbol_;
  std::optional<QPixmap> selected_pixmap_, unselected_pixmap_;
  QToolButton* close_ = nullptr;
  std::optional<common::Argb> close_colour_;
  QWidget* close_slot_ = nullptr;
  std::function<void()> close_handler_;
  QFrame* divider_ = nullptr;
  std::string key_;
  std::function<void()> on_tap_;
  bool tap_pending_ = false;
  QPoint tap_press_at_;
};

DesktopTab::DesktopTab(DesktopTabController& controller, DesktopTabWindow window, DesktopTabOptions options,
                       QWidget* parent)
    : QWidget(parent), controller_(controller), window_(std::move(window)), options_(std::move(options)) {
  setObjectName(QStringLiteral("DesktopTab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  strip_ = new QWidget(this);
  strip_->setObjectName(QStringLiteral("tabStrip"));
  strip_->setFixedHeight(28);
  auto* row = new QHBoxLayout(strip_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(78);
  // The tab list scrolls inside a clip of the strip's width (the strip shows no scroll bars).
  clip_ = new QWidget(strip_);
  clip_->setObjectName(QStringLiteral("tabClip"));
  list_ = new QWidget(clip_);
  list_->setObjectName(QStringLiteral("tabList"));
  list_layout_ = new QHBoxLayout(list_);
  list_layout_->setContentsMargins(0, 0, 0, 0);
  list_layout_->setSpacing(0);
  list_layout_->addStretch(1);
  row->addWidget(clip_, 1);
  auto* panel = new QWidget(strip_);
  auto* panel_row = new QHBoxLayout(panel);
  panel_row->setContentsMargins(10, 0, 0, 0);
  panel_row_ = panel_row;  // the drop-down button goes first in it once it is needed
  if (options_.tail) panel_row->addWidget(options_.tail);
  row->addWidget(panel);
  column->addWidget(strip_);
  if (controller_.tabType() == DesktopTabType::main || controller_.tabType() == DesktopTabType::install) {
    strip_divider_ = new QFrame(this);
    strip_divider_->setObjectName(QStringLiteral("stripDivider"));
    strip_divider_->setFrameShape(QFrame::HLine);
    strip_divider_->setFixedHeight(1);
    column->addWidget(strip_divider_);
    strip_->setFixedHeight(27);
  }
  stack_ = new QStackedWidget(this);
  stack_->setObjectName(QStringLiteral("tabPages"));
  if (controller_.tabType() == DesktopTabType::remoteScreen) {
    stack_->setAutoFillBackground(true);
    QPalette black = stack_->palette();
    black.setColor(QPalette::Window, Qt::black);
    stack_->setPalette(black);
  }
  column->addWidget(options_.pageViewBuilder ? options_.pageViewBuilder(stack_) : stack_, 1);

  strip_->installEventFilter(this);
  list_->installEventFilter(this);
  clip_->installEventFilter(this);

  state_subscription_ = controller_.observable().listen([this](const DesktopTabState&) { rebuild(); });
  controller_.onDeferredJump = [this](int index) {
    if (index >= 0 && index < static_cast<int>(tab_views_.size())) {
      // The least scroll that shows the whole tab: its end at the visible end, else its start at the visible start.
      const QWidget* tab = tab_views_[static_cast<std::size_t>(index)];
      const int start = tab->x();
      const int end = tab->x() + tab->width();
      if (end > scroll_offset_ + clip_->width()) {
        glideScrollTo(end - clip_->width(), kJumpScrollAnimationMs);
      } else if (start < scroll_offset_) {
        glideScrollTo(start, kJumpScrollAnimationMs);
      }
    }
    updateVisibility();
  };
  if (window_.state) {
    // The whole tab-bar area (the strip and the line under it) goes while the flag is clear: the page then starts
    // at the window's top.
    auto show_area = [this](bool shown) {
      strip_->setVisible(shown);
      if (strip_divider_ != nullptr) strip_divider_->setVisible(shown);
    };
    show_area(window_.state->showTabBar.get());
    tabbar_subscription_ = window_.state->showTabBar.listen([show_area](const bool& shown) { show_area(shown); });
  }
  // Window events from the start; the maximised state is read once the window settled.
  if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) {
    if (window_.product && window_.product() && controller_.tabType() == DesktopTabType::main) handle->setMovable(true);
    window_subscription_ = handle->listen([this](WindowEvent event) { onWindowEvent(event); });
  }
  if (window_.scheduler) {
    start_check_ = runtime::ScopedTimer(window_.scheduler->post_after(std::chrono::milliseconds(500), [this] {
      std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
      if (!handle || !window_.state) return;
      const bool maximized = handle->isMaximized();
      if (!isMainWindow()) log("isMaximized " + std::string(maximized ? "true" : "false"));
      if (maximized != window_.state->isMaximized.get()) window_.state->setMaximized(maximized);
    }));
  }
  rebuild();
}

DesktopTab::~DesktopTab() {
  controller_.onDeferredJump = nullptr;
  tasks_.cancel_all();
}

void DesktopTab::log(const std::string& line) const {
  if (window_.log) window_.log(line);
}

bool DesktopTab::isMainWindow() const {
  const DesktopTabType type = controller_.tabType();
  return type == DesktopTabType::main || type == DesktopTabType::cm || type == DesktopTabType::install;
}

bool DesktopTab::tabsDrawn() const {
  const DesktopTabType type = controller_.tabType();
  if (type == DesktopTabType::install) return false;
  if (type == DesktopTabType::main && controller_.length() == 1) return false;
  return true;
}

bool DesktopTab::dropDownShown() const {
  const DesktopTabType type = controller_.tabType();
  const bool kind = type == DesktopTabType::remoteScreen || type == DesktopTabType::fileTransfer ||
                    type == DesktopTabType::viewCamera || type == DesktopTabType::portForward ||
                    type == DesktopTabType::cm;
  if (!kind || controller_.length() <= 1) return false;
  for (const std::string& key : invisible_) {
    if (controller_.indexOf(key) >= 0) return true;
  }
  return false;
}

QWidget* DesktopTab::tabView(int index) const {
  return index >= 0 && index < static_cast<int>(tab_views_.size()) ? tab_views_[index] : nullptr;
}

std::string DesktopTab::displayedLabel(const TabInfo& tab) const {
  std::string label = options_.labelGetter ? options_.labelGetter(tab.label) : tab.label;
  if (controller_.tabType() == DesktopTabType::main && window_.translate) label = window_.translate(label);
  return label;
}

void DesktopTab::rebuild() {
  const DesktopTabState& state = controller_.state();
  // The same tabs in the same order (a change of the selection): the views stay and are drawn anew.
  const bool same_tabs = tabsDrawn() && !tab_views_.empty() && tab_views_.size() == state.tabs.size() &&
                         std::equal(tab_views_.begin(), tab_views_.end(), state.tabs.begin(),
                                    [](TabView* view, const TabInfo& tab) { return view->key() == tab.key; });
  if (same_tabs) {
    const int s = state.selected;
    // Only the tabs beside the old and the new selection change how they are drawn.
    const int count = static_cast<int>(tab_views_.size());
    for (int i : {drawn_selected_ - 1, drawn_selected_, s - 1, s}) {
      if (i >= 0 && i < count) tab_views_[static_cast<std::size_t>(i)]->restyle(i == s, i != s && i != s - 1);
    }
    drawn_selected_ = s;
    if (s >= 0 && s < static_cast<int>(state.tabs.size())) {
      if (QWidget* page = state.tabs[static_cast<std::size_t>(s)].page) stack_->setCurrentWidget(page);
    }
    return;
  }
  for (TabView* view : tab_views_) view->deleteLater();
  tab_views_.clear();
  drawn_selected_ = state.selected;
  const bool drawn = tabsDrawn();
  clip_->setVisible(drawn);
  if (drawn) {
    const int s = state.selected;
    TabLook look;
    look.theme = window_.tabbar ? window_.tabbar() : common::TabbarTheme::light();
    look.selectedBackground = options_.selectedTabBackgroundColor;
    look.unselectedBackground = options_.unSelectedTabBackgroundColor;
    look.selectedBorder = options_.selectedBorderColor;
    look.builder = &options_.tabBuilder;
    for (int i = 0; i < static_cast<int>(state.tabs.size()); ++i) {
      const TabInfo& tab = state.tabs[static_cast<std::size_t>(i)];
      const bool selected = i == s;
      const bool divider = !selected && i != s - 1;
      auto* view = new TabView(*this, i, tab, QString::fromStdString(displayedLabel(tab)), selected, divider,
                               options_.maxLabelWidth, controller_.tabType() == DesktopTabType::main ||
                                                           controller_.tabType() == DesktopTabType::install,
                               look, list_);
      view->select_self = [this, i] { controller_.jumpTo(i, true); };
      // The hover flag survives a rebuild of the tab (kept by its label).
      const std::string hover_key = "_Tab" + tab.label;
      view->restoreHover(hovered_tabs_.count(hover_key) != 0);
      view->on_hover = [this, hover_key](bool on) {
        if (on) {
          hovered_tabs_.insert(hover_key);
        } else {
          hovered_tabs_.erase(hover_key);
        }
      };
      view->remove_self = [this, i] { controller_.remove(i); };
      view->installEventFilter(this);
      list_layout_->insertWidget(i, view);
      tab_views_.push_back(view);
    }
  }
  // The page area: pages of tabs that went are taken out, new ones added in tab order, the selected one shown.
  for (int i = stack_->count() - 1; i >= 0; --i) {
    QWidget* page = stack_->widget(i);
    const bool kept = std::any_of(state.tabs.begin(), state.tabs.end(), [&](const TabInfo& t) { return t.page == page; });
    if (!kept) stack_->removeWidget(page);
  }
  for (const TabInfo& tab : state.tabs) {
    if (tab.page && stack_->indexOf(tab.page) < 0) stack_->addWidget(tab.page);
  }
  if (state.selected >= 0 && state.selected < static_cast<int>(state.tabs.size())) {
    if (QWidget* page = state.tabs[static_cast<std::size_t>(state.selected)].page) stack_->setCurrentWidget(page);
  }
  updateVisibility();
}

void DesktopTab::updateVisibility() {
  layoutList();
  const QRect visible(scroll_offset_, 0, clip_->width(), 1);
  for (TabView* view : tab_views_) {
    const std::string& key = view->key();
    const int width = std::max(1, view->width());
    const int left = std::max(view->x(), visible.left());
    const int right = std::min(view->x() + view->width(), visible.right() + 1);
    const double fraction = double(std::max(0, right - left)) / width;
    const auto at = std::find(invisible_.begin(), invisible_.end(), key);
    if (fraction >= 0.75) {
      if (at != invisible_.end()) invisible_.erase(at);
    } else if (at == invisible_.end()) {
      invisible_.push_back(key);
    }
  }
  std::erase_if(invisible_, [&](const std::string& key) { return controller_.indexOf(key) < 0; });
  const bool shown = dropDownShown();
  if (shown && drop_down_ == nullptr) {
    ActionIconOptions arrow;
    arrow.symbol = "chevronDown";
    arrow.theme = window_.tabbar ? window_.tabbar() : common::TabbarTheme::light();
    // The menu opens where the pointer went down.
    arrow.onTapDown = [this](QPoint at) { drop_down_at_ = at; };
    arrow.onTap = [this] { showDropDown(drop_down_at_); };
    drop_down_ = new ActionIcon(std::move(arrow), strip_);
    drop_down_->setObjectName(QStringLiteral("tabDropDown"));
    panel_row_->insertWidget(0, drop_down_);
  }
  if (drop_down_ != nullptr) drop_down_->setVisible(shown);
}

int DesktopTab::maxScrollOffset() const {
  return std::max(0, list_->sizeHint().width() - clip_->width());
}

void DesktopTab::glideScrollTo(int offset, int duration_ms) {
  if (scroll_animation_ == nullptr) {
    scroll_animation_ = new QVariantAnimation(this);
    // The standard ease: a cubic from (0, 0) through (0.25, 0.1) and (0.25, 1) to (1, 1).
    QEasingCurve ease(QEasingCurve::BezierSpline);
    ease.addCubicBezierSegment(QPointF(0.25, 0.1), QPointF(0.25, 1.0), QPointF(1.0, 1.0));
    scroll_animation_->setEasingCurve(ease);
    QObject::connect(scroll_animation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) { setScrollOffset(value.toInt()); });
  }
  scroll_animation_->stop();
  scroll_animation_->setDuration(duration_ms);
  scroll_animation_->setStartValue(scroll_offset_);
  scroll_animation_->setEndValue(std::clamp(offset, 0, maxScrollOffset()));
  scroll_animation_->start();
}

void DesktopTab::setScrollOffset(int offset) {
  scroll_offset_ = std::clamp(offset, 0, maxScrollOffset());
  layoutList();
  updateVisibility();
}

void DesktopTab::layoutList() {
  // As wide as its content; at least the clip's width, so that clicks on its empty part reach the strip.
  const int width = std::max(list_->sizeHint().width(), clip_->width());
  scroll_offset_ = std::clamp(scroll_offset_, 0, std::max(0, list_->sizeHint().width() - clip_->width()));
  list_->setGeometry(-scroll_offset_, 0, width, clip_->height());
}

void DesktopTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateVisibility();
}

namespace {

// One item of the drop-down of hidden tabs: 32 pixels high, its text, and a close icon at its right end while the
// pointer is over it (when the tab can be closed).
class DropDownItem final : public QWidget {
 public:
  DropDownItem(const QString& text, bool closable, std::function<void()> choose, std::function<void()> close,
               QWidget* parent)
      : QWidget(parent), choose_(std::move(choose)) {
    setFixedHeight(32);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 6, 0);
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("label"));
    label->setTextFormat(Qt::PlainText);  // a tab's label, as on its tab
    row->addWidget(label, 1);
    if (closable) {
      ActionIconOptions icon;
      icon.symbol = "close";
      icon.isClose = true;
      icon.iconSize = 12;
      icon.boxSize = 20;
      icon.onTap = std::move(close);
      close_ = new ActionIcon(std::move(icon), this);
      close_->setObjectName(QStringLiteral("close"));
      close_->setVisible(false);
      QSizePolicy keep = close_->sizePolicy();
      keep.setRetainSizeWhenHidden(true);
      close_->setSizePolicy(keep);
      row->addWidget(close_);
    }
  }
  ActionIcon* closeIcon() const { return close_; }

 protected:
  void enterEvent(QEnterEvent*) override {
    if (close_ != nullptr) close_->setVisible(true);
  }
  void leaveEvent(QEvent*) override {
    if (close_ != nullptr) close_->setVisible(false);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && choose_) choose_();
  }

 private:
  std::function<void()> choose_;
  ActionIcon* close_ = nullptr;
};

}  // namespace

QMenu* DesktopTab::dropDownMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("tabDropDownMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QMenu> guard(menu);
  const auto& tabs = controller_.state().tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (std::find(invisible_.begin(), invisible_.end(), tabs[i].key) == invisible_.end()) continue;
    const std::string key = tabs[i].key;
    const QString text = QString::fromStdString(std::to_string(i + 1) + ". " + displayedLabel(tabs[i]));
    std::function<void()> handler = tabs[i].closeHandler;
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(new DropDownItem(
        text, static_cast<bool>(handler),
        [this, guard, key] {
          controller_.jumpToByKey(key);
          if (guard) guard->close();
        },
        [guard, handler] {
          if (handler) handler();
          if (guard) guard->close();
        },
        menu));
    menu->addAction(action);
  }
  return menu;
}

void DesktopTab::showDropDown(QPoint at) { dropDownMenu()->popup(at); }

void DesktopTab::showRightMenu(QMenu* menu, QPoint target) {
  // One such menu at a time: a new one replaces the one still open.
  if (right_menu_) right_menu_->close();
  right_menu_ = menu;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // To the right of and above the point (the menu itself moves it back inside the screen where it does not fit).
  menu->adjustSize();
  menu->popup(target - QPoint(0, menu->height()));
  if (window_.scheduler != nullptr) {
    QPointer<QMenu> guard(menu);
    right_menu_close_ = runtime::ScopedTimer(window_.scheduler->post_after(kRightMenuLifetime, [guard] {
      if (guard) guard->close();
    }));
  }
}

void DesktopTab::stripClicked(std::int64_t now_ms) {
  if (window_.incoming_only && window_.incoming_only() && controller_.tabType() == DesktopTabType::main &&
      window_.in_home_page && window_.in_home_page()) {
    return;
  }
  if (!options_.showMaximize) return;
  const int interval = window_.double_click_ms ? window_.double_click_ms() : 400;
  const bool double_click = now_ms - last_click_ms_ < interval;
  last_click_ms_ = now_ms;
  if (double_click) toggleMaximize();
}

void DesktopTab::toggleMaximize() {
  std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
  if (!handle) return;
  bool maximized = false;
  if (handle->isMaximized()) {
    handle->unmaximize();
  } else {
    handle->maximize();
    maximized = true;
  }
  if (window_.state) window_.state->setMaximized(maximized);
}

bool DesktopTab::eventFilter(QObject* watched, QEvent* event) {
  const bool on_strip = watched == strip_ || watched == list_ || watched == clip_;
  const bool on_tab = !on_strip && dynamic_cast<TabView*>(watched) != nullptr;
  if (event->type() == QEvent::Resize || event->type() == QEvent::Move) updateVisibility();
  // The second press of a double click comes as a double-click event (and no press); it is a press all the same.
  const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
  if (on_tab && press) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto* view = static_cast<TabView*>(watched);
    if (mouse->button() == Qt::RightButton && options_.tabMenuBuilder) {
      const int index = view->index();
      if (index < controller_.length()) {
        if (QMenu* menu = options_.tabMenuBuilder(controller_.state().tabs[static_cast<std::size_t>(index)].key)) {
          showRightMenu(menu, mouse->globalPosition().toPoint());
        }
      }
      return true;
    }
    if (mouse->button() == Qt::LeftButton) {
      tab_pressed_ = view->key();
      tab_press_at_ = mouse->globalPosition().toPoint();
    }
  }
  if (on_tab && event->type() == QEvent::MouseMove && tab_pressed_) {
    // A drag that starts on a tab is the tab's (the cross-window tab drag), never a move of the window.
    auto* mouse = static_cast<QMouseEvent*>(event);
    if ((mouse->buttons() & Qt::LeftButton) &&
        (mouse->globalPosition().toPoint() - tab_press_at_).manhattanLength() > kPanSlop) {
      const std::string key = *tab_pressed_;
      tab_pressed_.reset();
      const int index = controller_.indexOf(key);
      if (index >= 0 && controller_.onTabDragStart) {
        controller_.onTabDragStart(key, displayedLabel(controller_.state().tabs[static_cast<std::size_t>(index)]));
      }
    }
  }
  if (on_tab && event->type() == QEvent::MouseButtonRelease) tab_pressed_.reset();
  if (!on_strip) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        pressed_ = true;
        dragging_ = false;
        press_at_ = mouse->globalPosition().toPoint();
      }
      return false;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (pressed_ && !dragging_ && (mouse->globalPosition().toPoint() - press_at_).manhattanLength() > kPanSlop) {
        dragging_ = true;
        if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) {
          if (window_.product && window_.product() && controller_.tabType() == DesktopTabType::main) {
            handle->setMovable(true);
          }
          handle->startDragging();
        }
      }
      return false;
    }
    case QEvent::MouseButtonRelease: {
      if (!pressed_) return false;
      pressed_ = false;
      if (dragging_) {
        dragging_ = false;
        const bool keep_native_movable =
            window_.product && window_.product() && controller_.tabType() == DesktopTabType::main;
        if (!keep_native_movable) {
          if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) {
            handle->setMovable(false);
          }
        }
      } else {
        stripClicked(QDateTime::currentMSecsSinceEpoch());
      }
      return false;
    }
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      if (maxScrollOffset() > 0) {
        const int delta = -static_cast<int>(2.5 * wheel->angleDelta().y() / 8);
        if (window_.scheduler != nullptr) {
          // Only the last event of a burst acts (a newer one replaces, and so cancels, the pending one).
          scroll_debounce_ = runtime::ScopedTimer(
              window_.scheduler->post_after(std::chrono::milliseconds(kScrollDebounceMs), [this, delta] {
                glideScrollTo(scroll_offset_ + delta, kScrollAnimationMs);
              }));
        } else {
          glideScrollTo(scroll_offset_ + delta, kScrollAnimationMs);
        }
      }
      return true;
    }
    default:
      return false;
  }
}

void DesktopTab::onWindowEvent(WindowEvent event) {
  utils::StateGlobal* state = window_.state;
  switch (event) {
    case WindowEvent::kMaximize:
      if (state) state->isMinimized = false, state->setMaximized(true);
      saveGeometry(false);
      break;
    case WindowEvent::kUnmaximize:
      if (state) state->isMinimized = false, state->setMaximized(false);
      saveGeometry(false);
      break;
    case WindowEvent::kMinimize:
      if (state) state->isMinimized = true, state->setMaximized(false);
      break;
    case WindowEvent::kRestore:
      // Back from the task bar: no longer minimised, and maximised again when it went there maximised. Left set,
      // the flag made every chat message of another tab select that tab and bring the window to the front.
      if (state) {
        state->isMinimized = false;
        std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
        if (handle) state->setMaximized(handle->isMaximized());
      }
      break;
    case WindowEvent::kFocus:
      if (state) state->isFocused.set(true);
      break;
    case WindowEvent::kBlur:
      if (state) state->isFocused.set(false);
      break;
    case WindowEvent::kMove:
    case WindowEvent::kResize:
      saveGeometry(false);
      break;
    case WindowEvent::kEnterFullScreen:
    case WindowEvent::kLeaveFullScreen:
      // Full screen entered or left by the window system (its own button or shortcut): the state follows.
      if (state) state->setFullscreen(event == WindowEvent::kEnterFullScreen, /*procWnd=*/false);
      break;
    case WindowEvent::kCloseRequested:
      tasks_.add(onClose());
      break;
    default:
      break;
  }
}

Task<void> DesktopTab::saveGeometryTask(bool flush) {
  if (window_.geometry == nullptr) co_return;
  if (controller_.tabType() == DesktopTabType::main) {
    // A failed write is logged by the geometry itself.
    (void)co_await window_.geometry->saveWindowPosition(utils::WindowType::Main, std::nullopt, flush);
    co_return;
  }
  const utils::WindowGlobals& g = window_.globals();
  if (g.currentWindowType && g.currentWindowId) {
    (void)co_await window_.geometry->saveWindowPosition(*g.currentWindowType, *g.currentWindowId, flush);
  }
}

void DesktopTab::saveGeometry(bool flush) {
  // Hidden windows moved by the window system (while unmapped) keep their last shown place.
  if (!isVisible()) return;
  tasks_.add(saveGeometryTask(flush));
}

Task<void> DesktopTab::waitFullScreenThen(std::function<Task<void>()> action) {
  for (int poll = 1; poll <= kFullScreenPolls; ++poll) {
    co_await runtime::sleep_for(*window_.scheduler, std::chrono::milliseconds(kFullScreenPollMs));
    std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
    if (!handle || !handle->isFullscreen()) break;
  }
  co_await runtime::sleep_for(*window_.scheduler, std::chrono::milliseconds(kCloseDelayMs));
  co_await action();
}

Task<void> DesktopTab::hideSelf() {
  if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) handle->hide();
  co_return;
}

Task<void> DesktopTab::closeSubWindow() {
  if (controller_.length() > 0) {
    log("close not empty multiwindow from taskbar");
    controller_.clear();
  }
  if (std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr) handle->hide();
  const utils::WindowGlobals& g = window_.globals();
  if (window_.manager && g.currentWindowId) {
    runtime::Value argument = runtime::Value::map({{"id", runtime::Value(*g.currentWindowId)}});
    co_await window_.manager->call(utils::WindowType::Main, "hide", argument);
  }
}

Task<void> DesktopTab::onClose() {
  co_await saveGeometryTask(true);
  std::unique_ptr<utils::WindowHandle> handle = window_.window ? window_.window() : nullptr;
  if (isMainWindow()) {
    if (window_.manager && window_.manager->shownWindowIds.count(utils::kMainWindowId) != 0) {
      co_await window_.manager->unregisterActiveWindow(utils::kMainWindowId);
    }
    if (handle && handle->isFullscreen()) {
      handle->setFullscreen(false);
      co_await waitFullScreenThen([this] { return hideSelf(); });
    } else if (handle) {
      handle->hide();
    }
    co_return;
  }
  const bool agreed = options_.onWindowCloseButton ? co_await options_.onWindowCloseButton() : true;
  if (!agreed) co_return;
  if (handle && handle->isFullscreen()) {
    handle->setFullscreen(false);
    if (window_.state) window_.state->setFullscreen(false, /*procWnd=*/false);
    co_await waitFullScreenThen([this] { return closeSubWindow(); });
  } else {
    co_await closeSubWindow();
  }
}

Task<bool> closeConfirmDialog(common::OverlayDialogManager& dialogs, CloseConfirmDeps deps) {
  using namespace common;
  auto tr = [translate = deps.translate](const std::string& key) { return translate ? translate(key) : key; };
  auto confirm_next_time = std::make_shared<bool>(true);
  auto shown = dialogs.show<bool>(
      [tr, confirm_next_time, store = deps.store_choice](DialogControls<bool>& c) {
        auto toggle = [confirm_next_time, c] {
          *confirm_next_time = !*confirm_next_time;
          c.setState();
        };
        auto submit = [confirm_next_time, store, c] {
          if (store) store(*confirm_next_time);
          c.close(true);
        };
        auto cancel = [c] { c.close(); };
        CustomAlertDialog d;
        IconNode info{"info", 20, ColorRole::primary};
        d.title = row({Node(info), gap(0, 12), text("断开所有远程连接？")});
        CheckboxNode box;
        box.value = *confirm_next_time;
        box.on_changed = [toggle](std::optional<bool>) { toggle(); };
        TextNode label;
        label.text = tr("Confirm before closing multiple tabs");
        label.size = 13;
        label.color = ColorRole::muted;
        label.on_tap = toggle;
        BoxNode clickable;
        clickable.child = {row({Node(box), gap(0, 4), Node(label)})};
        clickable.pad_top = clickable.pad_bottom = 4;
        clickable.radius = 6;
        BoxNode content;
        content.max_width = 464;
        content.child = {column({text("将结束当前窗口中的所有远程会话。"), gap(16), Node(clickable)})};
        d.content = content;
        ButtonNode cancel_button;
        cancel_button.label = tr("Cancel");
        cancel_button.text_style = true;
        cancel_button.on_pressed = cancel;
        ButtonNode disconnect;
        disconnect.label = "断开连接";
        disconnect.on_pressed = submit;
        d.actions = Nodes{cancel_button, disconnect};
        d.onSubmit = submit;
        d.onCancel = cancel;
        return d;
      },
      ShowOptions{.tag = std::string(kCloseConfirmDialogTag)});
  DialogResult<bool> result = co_await std::move(shown);
  co_return result && result->value_or(false);
}

}  // namespace velmora::ui::desktop::widgets
