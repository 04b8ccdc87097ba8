#pragma once
// The launchd property lists of the daemon and of the per-user agent, written from templates built into the
// executable, and the atomic file writer that stores them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace service::platform {

// The built-in resource texts: "agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt".
// The name is compared as a path, component by component; none when no entry has it.
std::optional<std::string_view> embedded_resource(std::string_view name);

// The three markers replaced in order: "com.quorvel.parlane" by the bundle identifier (when there is one), then
// "parlane" by the lower-cased application name, then "Parlane" by the application name.
std::string fill_plist_template(std::string_view text, const std::optional<std::string>& bundle_identifier,
                                std::string_view app_name);

// The bundle identifier of this build (a build setting); none when the build gives none.
std::optional<std::string> main_bundle_identifier();

// "<destination>.tmp.<pid>" created exclusively (0666 less the umask), given mode 0644, written, synchronised to
// disk and renamed over the destination. On a failure the temporary file is removed and the error returned.
velmora::Result<void, std::string> write_file_atomically(const std::filesystem::path& destination,
                                                          std::string_view content);

// The two destinations under the platform's /Library, named after the application name.
std::filesystem::path daemon_plist_path(std::string_view app_name);
std::filesystem::path agent_plist_path(std::string_view app_name);

// Fills both templates with the current application name, then writes the daemon list and the agent list.
velmora::Result<void, std::string> write_launchd_plists();

}  // namespace service::platform
