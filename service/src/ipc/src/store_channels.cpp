#include "service/ipc/store_channels.hpp"

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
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
  // The directory of the very socket `ipc_connect` opens for the main channel, so that the peer check looks at
  // the owner of the directory that was connected to (the store's user id and root prefix, not the process's own),
  // and the store's user id as the channel's user.
  OptionFetchSettings settings{config::Config::ipc_path("").parent_path().string(), config::get_app_name(),
                               system_facts::system_facts()->effective_uid()};
  co_return co_await ipc_get_options_async(store, settings, clock);
}

}  // namespace service::ipc
