#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"

#include <QHBoxLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::ui::desktop::pages {

PeerTabsView::PeerTabsView(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("peerTabs"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  bar_ = new QHBoxLayout();
  bar_->setSpacing(4);
  layout->addLayout(bar_);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_, 1);
  for (int tab = 0; tab < models::kPeerTabCount; ++tab) {
    QWidget* content = deps_.content[static_cast<std::size_t>(tab)];
    if (content == nullptr) content = new QWidget();
    deps_.content[static_cast<std::size_t>(tab)] = content;
    stack_->addWidget(content);
  }
  if (deps_.tabs) changed_ = deps_.tabs->listen([this] { rebuild(); });
  rebuild();
}

QWidget* PeerTabsView::currentContent() const { return stack_->currentWidget(); }

void PeerTabsView::rebuild() {
  while (QLayoutItem* item = bar_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  buttons_.clear();
  if (deps_.tabs == nullptr) return;
  const int current = deps_.tabs->currentTab();
  for (int tab : deps_.tabs->visibleEnabledOrderedIndexs()) {
    auto* button = new QToolButton(this);
    // A tool button draws its text plainly.
    button->setText(QString::fromStdString(deps_.tabs->tabTooltip(tab)));
    button->setToolTip(button->text().toHtmlEscaped());
    button->setCheckable(true);
    button->setChecked(tab == current);
    button->setObjectName(QStringLiteral("peerTab%1").arg(tab));
    connect(button, &QToolButton::clicked, this, [this, tab] {
      models::PeerTabModel* tabs = deps_.tabs;
      if (tabs->currentTab() != tab) tabs->setCurrentTabCachedPeers({});
      if (deps_.storeCurrentTab) deps_.storeCurrentTab(tab);
      tabs->setCurrentTab(tab);
      // The same tab again changes nothing the model tells; the button stays checked.
      rebuild();
    });
    bar_->addWidget(button);
    buttons_.emplace_back(button, tab);
  }
  bar_->addStretch();
  if (current >= 0 && current < models::kPeerTabCount) stack_->setCurrentIndex(current);
}

}  // namespace velmora::ui::desktop::pages
