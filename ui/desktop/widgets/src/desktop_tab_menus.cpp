#include "velmora/ui/desktop/widgets/desktop_tab.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidgetAction>

#include "velmora/ui/desktop/widgets/action_icon.hpp"

namespace velmora::ui::desktop::widgets {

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

}  // namespace velmora::ui::desktop::widgets
