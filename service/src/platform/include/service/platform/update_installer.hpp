#pragma once
// The root update's installer: the application extracted from the verified image into a private staging
// directory, the extracted bundle checked (no stray links, no special files, the expected version, a service
// executable), the installed property lists backed up, and the swap script written and started on its own.
//
// Blocking; runs on the update scheduler's thread under its lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"

namespace service::platform {

// Letters, digits, "-", "." and "_": the script uses the name in command lines.
bool is_safe_app_name(std::string_view name);

// The tree below `path`: regular files and directories; links only inside a framework and resolving inside it.
velmora::Result<void, std::string> check_update_bundle(const std::filesystem::path& path,
                                                       const std::optional<std::filesystem::path>& framework_root);

// A plain copy of an installed property list that must be a regular file (not a link).
velmora::Result<void, std::string> backup_installed_plist(const std::filesystem::path& installed,
                                                          const std::filesystem::path& backup);

// Mounts the image (hdiutil), copies "<name>.app" out of it (ditto), detaches it again.
velmora::Result<void, std::string> extract_app_from_dmg(const std::filesystem::path& image,
                                                        const std::filesystem::path& destination);

struct InstallerHooks {
  std::function<bool()> no_active_sessions;
  std::function<std::vector<std::uint32_t>()> session_users;
  std::function<void(std::chrono::seconds)> sleep;
};
InstallerHooks production_installer_hooks();

// Success once the swap script has been started.
velmora::Result<void, std::string> install_root_update(const std::filesystem::path& image,
                                                       const std::string& expected_version,
                                                       const InstallerHooks& hooks);

}  // namespace service::platform
