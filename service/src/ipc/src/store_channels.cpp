#include "service_ipc/store_channels.hpp"

#include "rvk/config/app_name.hpp"
#include "rvk/config/config.hpp"

namespace velmora::ipc {

asio::awaitable<Result<IpcConnection, IoError>> ipc_connect(uint64_t ms, std::string_view postfix,
                                                            async::Clock& clock) {
  co_return co_await ipc_connect_endpoint_timeout(::rvk::Config::ipc_path(postfix).string(), ms, clock);
}

TextMap ConfigOptionStore::get_options() { return ::rvk::Config::get_options(); }

void ConfigOptionStore::set_options(TextMap options) { ::rvk::Config::set_options(std::move(options)); }

asio::awaitable<TextMap> ipc_get_options_async(async::Clock& clock) {
  ConfigOptionStore store;
  // The directory of the very socket `ipc_connect` opens for the main channel, so that the peer check looks at
  // the owner of the directory that was connected to (the store's user id and root prefix, not the process's own).
  OptionFetchSettings settings{::rvk::Config::ipc_path("").parent_path().string(), ::rvk::get_app_name()};
  co_return co_await ipc_get_options_async(store, settings, clock);
}

}  // namespace velmora::ipc
