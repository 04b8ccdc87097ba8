#pragma once
// The bundle swap script: a shell text that stops the daemon, the agents and the application's processes, swaps
// the bundles, hardens the new one, lets its service write the property lists, restarts both jobs and commits only
// when both are healthy; any failure before the commit rolls everything back and leaves the failure marker.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace service::platform {

// The script's values, in template order. Paths carry the platform root; the twelfth leads PATH.
struct UpdateScriptValues {
  std::string agent_plist;
  std::string session_uids;  // decimal user ids separated by one blank
  std::string agent_label;
  std::string app_name;
  std::string daemon_label;
  std::string daemon_plist;
  std::string staging_dir;
  std::string installed_bundle;
  std::string daemon_plist_backup;
  std::string agent_plist_backup;
  std::string extracted_bundle;
  std::string tool_dir;
};

// Letters, digits, "/", ".", "_", "-" (for the user ids: digits and blanks); nothing that a shell reads.
bool is_safe_script_value(std::string_view value);
bool is_safe_uid_list(std::string_view value);

// The filled script; an error naming the first value outside its safe set.
velmora::Result<std::string, std::string> fill_update_script(const UpdateScriptValues& values);

}  // namespace service::platform
