#include "velmora/ui/desktop/pages/connection_manager_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/action_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace ui_engine = velmora::platform::ui_engine;

bool ConnectionManagerPage::allowRemoteCMModification(bridge::ParlaneImpl* core) {
  return core != nullptr && core->mainGetLocalOption("allow-remote-cm-modification").value_or(std::string()) == "Y";
}

ConnectionManagerPage::ConnectionManagerPage(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("DesktopServerPage"));
  auto tr = [this](const std::string& key) { return deps_.translate ? deps_.translate(key) : key; };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  title_bar_ = new QWidget(this);
  title_bar_->setObjectName(QStringLiteral("cmTitleBar"));
  title_bar_->setFixedHeight(28);
  auto* bar = new QHBoxLayout(title_bar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(0);
  auto* icon = new QLabel(title_bar_);
  icon->setObjectName(QStringLiteral("cmAppIcon"));
  icon->setFixedSize(30, 30);
  icon->setPixmap(common::load_icon(30));
  bar->addWidget(icon);
  drag_area_ = new QWidget(title_bar_);
  drag_area_->setObjectName(QStringLiteral("cmDragArea"));
  drag_area_->installEventFilter(this);
  bar->addWidget(drag_area_, 1);
  widgets::ActionIconOptions close;
  close.message = tr("Close");
  close.symbol = widgets::font_symbol("Tabbar", 0xE668).value_or("close");
  close.isClose = true;
  close.onTap = [this] { onWindowClose(); };
  auto* close_button = new widgets::ActionIcon(std::move(close), title_bar_);
  close_button->setObjectName(QStringLiteral("cmCloseButton"));
  bar->addWidget(close_button);
  column->addWidget(title_bar_);

  auto* waiting = new QLabel(QString::fromStdString(tr("Waiting")));
  waiting->setObjectName(QStringLiteral("cmWaiting"));
  waiting->setAlignment(Qt::AlignCenter);
  if (allowRemoteCMModification(deps_.core)) {
    waiting->setParent(this);
    column->addWidget(waiting, 1);
  } else {
    // The card area: no dimming, pointer and keyboard kept out while a remote controller drives the mouse.
    auto* block =
        new common::views::RemoteBlock(card_blocked_, waiting, /*mask=*/false, [this] { checkBlock(); }, this);
    card_block_ = block;
    column->addWidget(block, 1);
    new common::views::ResumeWatcher(this, [this] {
      if (!allowRemoteCMModification(deps_.core)) checkBlock();
    });
  }
  if (deps_.window != nullptr) {
    window_events_ = deps_.window->listen([this](ui_engine::WindowEvent event) {
      if (event == ui_engine::WindowEvent::kCloseRequested) onWindowClose();
    });
  }
}

ConnectionManagerPage::~ConnectionManagerPage() {
  window_events_.reset();
  tasks_.cancel_all();
}

void ConnectionManagerPage::checkBlock() {
  if (deps_.core == nullptr || deps_.scheduler == nullptr) return;
  tasks_.add(common::shouldBeBlocked(*deps_.core, *deps_.scheduler, card_blocked_, /*use=*/false));
}

void ConnectionManagerPage::onWindowClose() {
  // No connection is open while the window waits: closing ends the process at once.
  if (closing_) return;
  closing_ = true;
  if (deps_.terminate) deps_.terminate();
}

bool ConnectionManagerPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == drag_area_ && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::LeftButton && deps_.window != nullptr) {
      deps_.window->start_dragging();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages
