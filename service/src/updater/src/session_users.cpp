#include "service/updater/session_users.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service/ipc/auth/checked_connect.hpp"
#include "service/common/server_addresses.hpp"
#include "service/tools/tools.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"

namespace service::updater {

namespace asio = boost::asio;
using common::get_console_owner;
using tools::parse_u32;
using tools::run_tool;
using tools::split_fields;
using tools::split_lines;

namespace {

bool has_gui_domain(std::uint32_t uid) {
  auto output = run_tool("/bin/launchctl", {"print", "gui/" + std::to_string(uid)});
  return output && output->success();
}

}  // namespace

std::vector<std::string> who_user_names(std::string_view who_output) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(who_output)) {
    const auto fields = split_fields(line);
    if (!fields.empty()) names.emplace_back(fields[0]);
  }
  return names;
}

std::optional<std::uint32_t> id_output_uid(std::string_view id_output) {
  return parse_u32(velmora::trim_ascii_whitespace(id_output));
}

std::vector<std::uint32_t> list_gui_session_users() {
  std::set<std::uint32_t> users;
  if (auto who = run_tool("/usr/bin/who", {})) {
    for (const std::string& name : who_user_names(velmora::to_utf8_lossy(who->out))) {
      auto id = run_tool("/usr/bin/id", {"-u", name});
      if (!id) continue;
      auto uid = id_output_uid(id->out);
      if (uid && has_gui_domain(*uid)) users.insert(*uid);
    }
  }
  if (auto owner = parse_u32(get_console_owner("-n"))) {
    if (*owner == 0) {
      users.insert(0);
    } else if (has_gui_domain(*owner)) {
      users.insert(*owner);
    }
  }
  if (users.empty()) users.insert(0);
  return {users.begin(), users.end()};
}

bool no_active_sessions() {
  std::optional<bool> idle;
  try {
    asio::io_context io(1);
    const auto users = list_gui_session_users();
    asio::co_spawn(
        io,
        [users]() -> asio::awaitable<bool> {
          for (std::uint32_t uid : users) {
            if (co_await ipc::ask_has_no_active_conns(uid, 1000) != ipc::AgentAnswer::Idle) co_return false;
          }
          co_return true;
        },
        [&](std::exception_ptr failure, bool value) {
          if (!failure) idle = value;
        });
    io.run();
  } catch (const std::exception&) {
    return false;
  }
  return idle.value_or(false);
}

}  // namespace service::updater
