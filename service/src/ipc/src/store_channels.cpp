#include "service_ipc/store_channels.hpp"

#include <unistd.h>

#include "rvk/config/app_name.hpp"
#include "rvk/config/config.hpp"

namespace velmora::ipc {

asio::awaitable<Result<IpcConnection, IoError>> ipc_connect(uint64_t ms, std::string_view postfix) {
  co_return co_await ipc_connect_endpoint_timeout(::rvk::Config::ipc_path(postfix).string(), ms);
}

TextMap ConfigOptionStore::get_options() { return ::rvk::Config::get_options(); }

void ConfigOptionStore::set_options(TextMap options) { ::rvk::Config::set_options(std::move(options)); }

asio::awaitable<TextMap> ipc_get_options_async() {
  ConfigOptionStore store;
  OptionFetchSettings settings{::rvk::Config::ipc_dir_for_uid(static_cast<uint32_t>(geteuid()), "").string(),
                               ::rvk::get_app_name()};
  co_return co_await ipc_get_options_async(store, settings);
}

}  // namespace velmora::ipc
