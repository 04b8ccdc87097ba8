#include "velmora/ui/desktop/widgets/desktop_tab.hpp"

#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "tab_view.hpp"
#include "velmora/ui/desktop/widgets/action_icon.hpp"

namespace velmora::ui::desktop::widgets {

using runtime::Task;
using utils::WindowEvent;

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
  // The list goes, its room stays: the strip's tail keeps its place at the end (a hidden clip gave its room to the
  // tail's panel, which then stood in the middle).
  list_->setVisible(drawn);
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

}  // namespace velmora::ui::desktop::widgets
