#include "velmora/ui/desktop/pages/terminal_tab.hpp"

#include <QMetaObject>
#include <QVBoxLayout>

namespace velmora::ui::desktop::pages {

TerminalTab::TerminalTab(models::SessionContext& context,
                         const std::shared_ptr<models::TerminalConnectionManager>& connections, std::string peerId, const models::TerminalConnectParams& params, int32_t terminalId,
                         std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent),
      context_(context),
      connections_(connections),
      peer_id_(std::move(peerId)),
      terminal_id_(terminalId),
      on_cancel_(std::move(onCancel)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connection_ = connections->getConnection(peer_id_, params);
  // The page registers its model with the connection, so that the peer's answer (or this tab) opens it.
  page_ = new TerminalPage(context_, *connection_, terminal_id_, this);
  context_.debug("[TerminalPage] Terminal model created for terminal " + std::to_string(terminal_id_));
  layout->addWidget(page_);
  setFocusProxy(page_);
  page_->onClosed = [this] {
    if (onClosed) onClosed();
  };
  page_->model().hooks.openPersistentSessions = [this](const std::vector<int32_t>& ids) {
    if (onPersistentSessions) onPersistentSessions(ids);
  };
}

TerminalTab::~TerminalTab() {
  *alive_ = false;
  delete page_;
  page_ = nullptr;
  if (auto connections = connections_.lock()) connections->releaseConnection(peer_id_);
}

void TerminalTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  // After the frame that shows it.
  std::weak_ptr<bool> alive = alive_;
  QMetaObject::invokeMethod(
      this,
      [this, alive] {
        if (!alive.expired()) firstShown();
      },
      Qt::QueuedConnection);
}

void TerminalTab::firstShown() {
  auto connections = connections_.lock();
  if (!connections) return;
  if (connections->hasConnection(peer_id_) && connections->getTerminalCount(peer_id_) > 1 &&
      connection_ == connections->getExistingConnection(peer_id_)) {
    // The connection is up for another tab of the peer: its answer came already.
    context_.run(page_->model().openTerminal(false));
    return;
  }
  common::DialogEnvironment& env = context_.dialogs;
  std::function<void()> cancel = on_cancel_;
  connection_->dialogManager().showLoading(
      env.tr("Connecting..."), [cancel] { if (cancel) cancel(); }, env.isProduct(), env.translate);
}

}  // namespace velmora::ui::desktop::pages
