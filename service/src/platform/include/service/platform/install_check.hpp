#pragma once
// The install modes: which users run the application, and whether any of them has a remote session in progress,
// asked by the installing side before it stops and replaces an installed copy.
//
// Every error text begins with "VL_INSTALL_UNKNOWN:" (the state could not be determined) or "VL_INSTALL_ACTIVE:"
// (a remote session is active). Blocking: each mode runs its tools and its IPC questions on the calling thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::platform {

using UserList = std::vector<std::uint32_t>;  // ascending, without duplicates

inline constexpr std::string_view kInstallUnreadable = "VL_INSTALL_UNKNOWN: 无法读取旧进程状态";
inline constexpr std::string_view kInstallSessionChanged = "VL_INSTALL_UNKNOWN: 桌面会话发生变化，请重新检查";
inline constexpr std::string_view kInstallNoScheduler = "VL_INSTALL_UNKNOWN: 无法检查远程会话";
inline constexpr std::string_view kInstallAgentUnknown = "VL_INSTALL_UNKNOWN: 旧后台暂时无法检查，尚未替换旧版本";
inline constexpr std::string_view kInstallActive = "VL_INSTALL_ACTIVE: 仍有远程会话，尚未停止服务";

// The installed app's executable (a fixed path under the platform's /Applications) and its agent's label.
std::string installed_app_executable();
inline constexpr std::string_view kAgentLabel = "com.quorvel.Velmora_server";

// The users of the listing's processes that run `executable` and are not zombies.
UserList parse_app_process_uids(std::string_view listing, std::string_view executable);
// Whether a launchctl print output names a running process ("pid = N" with N > 0 on a line of its own).
bool launchctl_output_has_pid(std::string_view output);

velmora::Result<UserList, std::string> list_install_users();
velmora::Result<UserList, std::string> run_install_check(bool check_sessions);

}  // namespace service::platform
