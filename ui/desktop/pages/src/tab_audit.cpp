#include "velmora/ui/desktop/pages/tab_audit.hpp"

#include <memory>

#include "velmora/ui/common/audit_dialogs.hpp"
#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/terminal_tab.hpp"

namespace velmora::ui::desktop::pages {

runtime::Task<bool> desktopTryShowTabAuditDialogCloseCancelled(common::DialogEnvironment& env, const std::string& id,
                                                               const widgets::DesktopTabController& controller) {
  if (controller.indexOf(id) < 0) {
    env.debug("Failed to show audit dialog: no tab " + id);
    co_return false;
  }
  models::FFI* found = nullptr;
  if (auto* page = dynamic_cast<SessionPage*>(controller.pageOf(id))) found = &page->session();
  // A terminal tab's session is its peer's shared terminal connection.
  if (auto* terminal = dynamic_cast<TerminalTab*>(controller.pageOf(id))) found = &terminal->session();
  if (found == nullptr) {
    env.debug("Failed to show audit dialog: the tab " + id + " runs no session");
    co_return false;
  }
  models::FFI& ffi = *found;
  // The dialog may outlive the tab (the window can close under it): the reconnect reaches the session only while
  // it exists.
  std::weak_ptr<models::FFI> weak = ffi.shared_from_this();
  common::AuditSession session{ffi.ffiModel().sessionId(), &ffi.dialogManager(),
                               [weak](common::OverlayDialogManager&, const std::string& sessionId, bool forceRelay) {
                                 if (auto alive = weak.lock()) alive->ffiModel().reconnect(sessionId, forceRelay);
                               }};
  co_return co_await common::showConnEndAuditDialogCloseCanceled(env, std::move(session));
}

}  // namespace velmora::ui::desktop::pages
