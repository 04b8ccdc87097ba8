#include "service/platform/install_check.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/ipc/auth/checked_connect.hpp"
#include "service/updater/session_users.hpp"
#include "service/tools/tools.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/base/utf8.hpp"

namespace service::platform {

namespace asio = boost::asio;
using tools::parse_u32;
using tools::run_tool;
using tools::split_fields;
using tools::split_lines;
using updater::list_gui_session_users;

namespace {

constexpr std::uint64_t kAgentLimitMs = 1500;

void sort_unique(UserList& users) {
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
}

velmora::Result<std::string, std::string> process_listing() {
  auto listing = run_tool("/bin/ps", {"-axo", "uid=,pid=,state=,comm="});
  if (!listing || !listing->success()) return velmora::err(std::string(kInstallUnreadable));
  return velmora::to_utf8_lossy(listing->out);
}

// Whether either launchd target of the user's agent reports a process; `unknown` is set when a query cannot run.
bool agent_has_process(std::uint32_t uid, bool& unknown) {
  bool running = false;
  for (const char* domain : {"gui/", "user/"}) {
    const std::string target = domain + std::to_string(uid) + "/" + std::string(kAgentLabel);
    auto output = run_tool("/bin/launchctl", {"print", target});
    if (!output) {
      unknown = true;
      continue;
    }
    if (!output->success()) continue;
    if (launchctl_output_has_pid(velmora::to_utf8_lossy(output->out))) running = true;
  }
  return running;
}

asio::awaitable<velmora::Result<UserList, std::string>> check_agent_sessions(UserList users, UserList listed,
                                                                             bool check_sessions) {
  bool active = false;
  bool unknown = false;
  for (const std::uint32_t uid : users) {
    bool running = std::binary_search(listed.begin(), listed.end(), uid);
    if (agent_has_process(uid, unknown)) running = true;
    if (!running) continue;
    switch (co_await ipc::ask_has_no_active_conns(uid, kAgentLimitMs)) {
      case ipc::AgentAnswer::Idle:
        break;
      case ipc::AgentAnswer::Active:
        if (check_sessions) active = true;
        break;
      case ipc::AgentAnswer::Unknown:
        unknown = true;
        break;
    }
  }
  if (active) co_return velmora::err(std::string(kInstallActive));
  if (unknown) co_return velmora::err(std::string(kInstallAgentUnknown));
  co_return users;
}

}  // namespace

std::string installed_app_executable() {
  return velmora::paths::PlatformPaths::current()->resolve("/Applications/Velmora.app/Contents/MacOS/Velmora").string();
}

UserList parse_app_process_uids(std::string_view listing, std::string_view executable) {
  UserList users;
  for (std::string_view line : split_lines(listing)) {
    const auto fields = split_fields(line);
    if (fields.size() != 4 || fields[2].starts_with("Z") || fields[3] != executable) continue;
    if (auto uid = parse_u32(fields[0])) users.push_back(*uid);
  }
  sort_unique(users);
  return users;
}

bool launchctl_output_has_pid(std::string_view output) {
  for (std::string_view raw : split_lines(output)) {
    const std::string_view line = velmora::trim_ascii_whitespace(raw);
    if (!line.starts_with("pid = ")) continue;
    if (auto pid = parse_u32(line.substr(6)); pid && *pid != 0) return true;
  }
  return false;
}

velmora::Result<UserList, std::string> list_install_users() {
  VELMORA_TRY(std::string listing, process_listing());
  UserList users = list_gui_session_users();
  const UserList running = parse_app_process_uids(listing, installed_app_executable());
  users.insert(users.end(), running.begin(), running.end());
  sort_unique(users);
  return users;
}

velmora::Result<UserList, std::string> run_install_check(bool check_sessions) {
  VELMORA_TRY(UserList users, list_install_users());
  VELMORA_TRY(std::string listing, process_listing());
  const UserList listed = parse_app_process_uids(listing, installed_app_executable());
  for (std::uint32_t uid : listed) {
    if (!std::binary_search(users.begin(), users.end(), uid)) return velmora::err(std::string(kInstallSessionChanged));
  }
  std::optional<velmora::Result<UserList, std::string>> result;
  try {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { result.emplace(co_await check_agent_sessions(users, listed, check_sessions)); },
        asio::detached);
    io.run();
  } catch (const std::exception&) {
    return velmora::err(std::string(kInstallNoScheduler));
  }
  if (!result) return velmora::err(std::string(kInstallAgentUnknown));
  return std::move(*result);
}

}  // namespace service::platform
