#pragma once
// The IPC client operations with the configuration store's socket paths and options.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/option_fetch.hpp"

namespace service::ipc {

// Connects to the channel of `postfix` at the store's socket path for the effective user (the service directory
// for "_service" and the "_uinput_" postfixes).
asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect(
    uint64_t ms, std::string_view postfix, velmora::async::Clock& clock = velmora::async::real_clock());

// The configuration store's options, as the option fetch reads and writes them.
class ConfigOptionStore final : public OptionStore {
 public:
  TextMap get_options() override;
  void set_options(TextMap options) override;
};

// The option fetch from the effective user's main channel, storing into the configuration store: connected with
// ipc_connect_checked_for_uid (the user's own installed application only) and the agent peer rule.
asio::awaitable<TextMap> ipc_get_options_async(velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::ipc
