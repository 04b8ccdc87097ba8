#pragma once
// The dialogs that steer a running session (elevation, the remote OS password, restart, switching sides, the
// choice of a Windows session, renaming) and the waiting and blocking notices the remote side can cause.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

void showRequestElevationDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager);
void showWaitUacDialog(DialogEnvironment& env, std::string sessionId, OverlayDialogManager& manager, std::string type);
void showElevationError(DialogEnvironment& env, std::string sessionId, std::string type, std::string title,
                        std::string text, OverlayDialogManager& manager);
void showOnBlockDialog(DialogEnvironment& env, std::string sessionId, std::string type, std::string title,
                       std::string text, OverlayDialogManager& manager);
void showWaitAcceptDialog(DialogEnvironment& env, std::string type, std::string title, std::string text,
                          OverlayDialogManager& manager);
// `osPassword` none: read from the session's peer option. `closeCallback` runs whenever the dialog closes.
runtime::Task<void> showSetOSPassword(DialogEnvironment& env, std::string sessionId, bool login,
                                      OverlayDialogManager& manager, std::optional<std::string> osPassword,
                                      std::function<void()> closeCallback);
struct PeerNames {
  std::string username, hostname;
};
runtime::Task<void> showRestartRemoteDevice(DialogEnvironment& env, PeerNames peer, std::string id,
                                            std::string sessionId, OverlayDialogManager& manager);
void showConfirmSwitchSidesDialog(DialogEnvironment& env, std::string sessionId, std::string id,
                                  OverlayDialogManager& manager);
void showWindowsSessionsDialog(DialogEnvironment& env, std::string title, std::string text,
                               OverlayDialogManager& manager, std::string sessionId, std::string sessions);
// Shown on the main window's dialog manager. The validator answers none for a valid name, else its message.
void renameDialog(DialogEnvironment& env, OverlayDialogManager& manager, std::string oldName,
                  std::function<void(std::string)> onSubmit,
                  std::function<std::optional<std::string>(const std::string&)> validator = {},
                  std::function<void()> onCancel = {});

}  // namespace velmora::ui::common
