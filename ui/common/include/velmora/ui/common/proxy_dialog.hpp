#pragma once
// The proxy dialog of the network settings: the stored proxy address, user name and password, checked and stored
// by storeProxySettings. Read-only (Cancel only) while "proxy-url" is fixed. The password is never logged.

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// Ends once the dialog is shown (or when the window is unbound).
runtime::Task<void> changeSocks5Proxy(DialogEnvironment& env, OverlayDialogManager& manager);

}  // namespace velmora::ui::common
