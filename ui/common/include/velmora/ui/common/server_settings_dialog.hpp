#pragma once
// The server settings: the dialog that edits the ID, relay and API servers and the key, the routine that checks
// and stores them, and the import of a configuration string into an open dialog.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/server_config.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// The four editors of the dialog (ID, relay, API, key) and its three error texts (ID, relay, API).
using ServerEditors = std::array<std::shared_ptr<TextController>, 4>;
using ServerErrors = std::array<std::shared_ptr<runtime::Observable<std::string>>, 3>;

// What the save needs of the account: whether a user is signed in, and signing that user out of a server.
struct AccountHooks {
  std::function<std::string()> userName = [] { return std::string(); };
  std::function<void(const std::string& apiServer)> logOut;
};

// Checks and stores the four options; true when stored. `config` is cleaned in place; the editors, when given, show
// the cleaned values.
runtime::Task<bool> setServerConfig(DialogEnvironment& env, const AccountHooks& account, const ServerEditors* editors,
                           const ServerErrors& errors, ServerConfig& config);

// Imports a configuration string into the editors; the record, or none when nothing could be decoded. The save it
// starts runs on after the call (its toast tells how it ended).
std::optional<ServerConfig> importConfig(DialogEnvironment& env, const AccountHooks& account,
                                         const ServerEditors& editors, const ServerErrors& errors,
                                         std::optional<std::string> text);

// The import and export buttons of the dialog's title (the settings page's controls).
Nodes serverConfigImportExportControls(DialogEnvironment& env, const AccountHooks& account,
                                       const ServerEditors& editors, const ServerErrors& errors);

// Reads all options and opens the dialog; `refresh` runs after a successful save.
runtime::Task<void> showServerSettings(DialogEnvironment& env, const AccountHooks& account, OverlayDialogManager& manager,
                              std::function<void()> refresh = {});
void showServerSettingsWithValue(DialogEnvironment& env, const AccountHooks& account, const ServerConfig& config,
                                 OverlayDialogManager& manager, std::function<void()> refresh = {});

}  // namespace velmora::ui::common
