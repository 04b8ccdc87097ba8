#pragma once
// One tab of the terminal window: it takes its peer's shared terminal connection from the window's connections,
// shows a terminal page for its terminal id on it, and opens that terminal at once when another tab of the peer
// already uses the connection; the first tab of a peer shows "Connecting..." until the peer answers (which opens
// every terminal registered with the connection). When the tab goes, its page goes first (the model unregistered
// and disposed, the remote terminal left as the window decided), then its hold on the connection.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/desktop/pages/terminal_page.hpp"
#include "velmora/ui/models/terminal_connections.hpp"

namespace velmora::ui::desktop::pages {

class TerminalTab final : public QWidget {
 public:
  // `onCancel` is the "Connecting..." dialog's cancel (closing the connection). A tab that outlives the window's
  // connections (its deletion was deferred past the window) lets go of nothing: they closed with the window.
  TerminalTab(models::SessionContext& context, const std::shared_ptr<models::TerminalConnectionManager>& connections,
              std::string peerId,
              const models::TerminalConnectParams& params, int32_t terminalId, std::function<void()> onCancel,
              QWidget* parent = nullptr);
  ~TerminalTab() override;

  // The remote shell has ended (told after the event that said so was handled): the owner removes the tab.
  std::function<void()> onClosed;
  // The peer keeps these other terminals (none of them has a tab on the connection yet): the window restores them.
  std::function<void(const std::vector<int32_t>& terminalIds)> onPersistentSessions;

  models::FFI& session() { return *connection_; }
  const std::string& peerId() const { return peer_id_; }
  int32_t terminalId() const { return terminal_id_; }
  TerminalPage& page() { return *page_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The first time the tab is shown: open at once, or wait behind "Connecting..." for the peer.
  void firstShown();

  models::SessionContext& context_;
  std::weak_ptr<models::TerminalConnectionManager> connections_;
  std::string peer_id_;
  int32_t terminal_id_;
  std::function<void()> on_cancel_;
  std::shared_ptr<models::FFI> connection_;
  TerminalPage* page_ = nullptr;
  bool shown_once_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
