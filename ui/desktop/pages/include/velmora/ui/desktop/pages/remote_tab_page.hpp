#pragma once
// The remote-desktop window's tab host: the session tabs with the remote-desktop window's own parts. Its tab menu
// (restart, lock, Ctrl+Alt+Del beside the shared entries, the product's look), the product's drag of a tab onto
// another remote-desktop window and that window's side of it ("velmora_merge_remote_tab").

#include <memory>
#include <string>

#include "velmora/ui/desktop/pages/session_tab_host.hpp"
#include "velmora/ui/models/velmora_tab_drag.hpp"

namespace velmora::ui::desktop::pages {

class ConnectionTabPage final : public SessionTabHost {
  Q_OBJECT

 public:
  ConnectionTabPage(WindowServices& services, const runtime::Value& launchMap, QWidget* parent = nullptr);
  ~ConnectionTabPage() override;

  runtime::Task<runtime::Value> handle(std::string method, runtime::Value arguments, std::int64_t from) override;

 protected:
  // Hide/Show Toolbar, Move tab to new window (with more than one tab), Restart remote device, Insert Lock, Insert
  // Ctrl + Alt + Del (as the session allows), Copy Fingerprint (outside the product), Close. Null before the peer
  // has answered.
  QMenu* tabMenu(const std::string& key) override;

 private:
  // The product's drag of a session tab onto another window's tab strip: that window is asked to take the tab's
  // session (it then takes the tab from this window).
  runtime::Task<void> dragTab(std::string key, std::string label);
  // "velmora_merge_remote_tab": a tab dragged here from another window of the product, only from the window that
  // held it and for a peer without a tab here.
  runtime::Task<runtime::Value> mergeTab(runtime::Value arguments, std::int64_t from);

  // The product's window: its tab strip registered for tab drags while the page lives.
  std::unique_ptr<models::VelmoraTabDrag> tab_drag_;
  bool tab_drag_running_ = false;
};

}  // namespace velmora::ui::desktop::pages
