/*
 * Decides whether an account may be used after set-up by combining two stored options with the
 * console user's name. The options are read anew on each call, so a change takes effect at the
 * next question.
 */
#include "service/device_auth/allowed_accounts.hpp"

#include "service/config/config.hpp"
#include "service/ipc/json.hpp"
#include "service/platform_console/console_user.hpp"

namespace service::device_auth {

std::vector<std::string> parse_allowed_accounts(std::string_view text) {
  auto value = ipc::json::parse(text);
  if (!value || value->kind != ipc::json::Kind::Array) return {};
  std::vector<std::string> accounts;
  for (const auto& item : value->items) {
    // One item that is not a text discards the whole list, so ["a",1] allows nobody, not just "a".
    if (item.kind != ipc::json::Kind::String) return {};
    accounts.push_back(item.text);
  }
  return accounts;
}

std::vector<std::string> read_allowed_accounts() {
  return parse_allowed_accounts(config::Config::get_option("velmora-allowed-accounts"));
}

bool is_account_allowed_after_setup(std::string_view account, console_session::ConsoleSession& session) {
  if (config::Config::get_option("velmora-setup-complete") != "Y") return false;
  auto console = platform_console::console_user_name(session);
  if (!console) return false;
  return platform_console::console_user_is_allowed_account(account, read_allowed_accounts(), *console).has_value();
}

}  // namespace service::device_auth
