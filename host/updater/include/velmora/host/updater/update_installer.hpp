#pragma once
// Preparing a verified update image: its code signature and the system's assessment, a read-only attach, then
// the same checks of the app inside it and of its build number. Also where update images live and their
// removal once they are used, refused or abandoned. Blocking work; runs off the main thread and touches no
// updater state.

#include <filesystem>
#include <string>
#include <vector>

#include "velmora/host/app/held_folder.hpp"
#include "velmora/host/updater/update_release.hpp"
#include "velmora/host/platform/tool_runner.hpp"
#include "velmora/base/result.hpp"

namespace velmora::host {

// The system tools, by their absolute paths on the platform the app was made for.
inline constexpr const char* kCodesignTool = "/usr/bin/codesign";
inline constexpr const char* kSpctlTool = "/usr/sbin/spctl";
inline constexpr const char* kHdiutilTool = "/usr/bin/hdiutil";

inline constexpr const char* kUpdatesFolder = "local.velmora.desktop/Updates";
inline constexpr const char* kImageName = "Velmora.dmg";
inline constexpr const char* kMountPointName = "Installer";
inline constexpr const char* kInstallerName = "Velmora.app";

// The code-signing requirements of the image and of the app inside it.
std::string image_requirement(std::string_view signing_team);
std::string app_requirement(std::string_view signing_team);

// Steps of prepareInstaller: checks the image's signature and assessment, creates the mount point beside it
// (which must not exist), attaches the image read-only there, checks the app inside and that its
// CFBundleVersion text is the release's build in decimal. Returns the app's path; the image stays attached. A
// failure after the attach detaches it again.
Result<std::filesystem::path, UpdateError> prepare_installer(const std::filesystem::path& image,
                                                             const VelmoraUpdateRelease& release,
                                                             ToolRunner& tools, std::string_view signing_team);

// Removes an update folder: detaches its mount point first when something is attached there. Errors are
// logged; what cannot be removed stays.
void remove_update_folder(const std::filesystem::path& folder, ToolRunner& tools);

// The folder below the caches folder where each download gets a held folder of its own (Updates/<UUID>/).
std::filesystem::path updates_folder(const std::filesystem::path& caches);

// Removes the update folders below `caches` that no process holds (left by an earlier run), and the bodies of
// downloads that no transfer holds any more (a run killed while it downloaded).
void remove_abandoned_update_folders(const std::filesystem::path& caches, ToolRunner& tools);

}  // namespace velmora::host
