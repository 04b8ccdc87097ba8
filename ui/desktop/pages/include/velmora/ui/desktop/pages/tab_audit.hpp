#pragma once
// The end-of-connection note asked before a session tab closes (its close button and the window's close button):
// the tab's session answers whether the user kept the connection.

#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::pages {

// desktopTryShowTabAuditDialogCloseCancelled: the close confirmation with the note field for the session of the tab
// keyed `id`; true when the user kept the connection. No such tab, or a tab whose page runs no session, is logged
// as "Failed to show audit dialog: " and the reason, and answers false (the tab closes without asking).
runtime::Task<bool> desktopTryShowTabAuditDialogCloseCancelled(common::DialogEnvironment& env, const std::string& id,
                                                               const widgets::DesktopTabController& controller);

}  // namespace velmora::ui::desktop::pages
