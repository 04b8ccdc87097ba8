#include "service/ipc/store_channels.hpp"

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/ipc/auth/checked_connect.hpp"
#include "service/system_facts/system_facts.hpp"

namespace service::ipc {

asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect(uint64_t ms, std::string_view postfix,
                                                                     velmora::async::Clock& clock) {
  co_return co_await ipc_connect_endpoint_timeout(config::Config::ipc_path(postfix).string(), ms, clock);
}

TextMap ConfigOptionStore::get_options() { return config::Config::get_options(); }

void ConfigOptionStore::set_options(TextMap options) { config::Config::set_options(std::move(options)); }

asio::awaitable<TextMap> ipc_get_options_async(velmora::async::Clock& clock) {
  ConfigOptionStore store;
  // The store's user id is the channel's user: only that user's installed application is asked.
  const std::uint32_t uid = system_facts::system_facts()->effective_uid();
  auto connection = co_await ipc_connect_checked_for_uid(uid, "", 1000, clock);
  if (!connection) co_return store.get_options();
  // The checked connection admitted only `uid` running the installed application; that user must also own the
  // channel's directory.
  if (!check_agent_directory_owner(uid, config::Config::ipc_path("").parent_path().string())) {
    co_return store.get_options();
  }
  co_return co_await ask_agent_options(*connection, store);
}

}  // namespace service::ipc
