#pragma once
// Fetching the per-user agent's options over its main IPC channel, with the local options as the fallback.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/payloads.hpp"

namespace service::ipc {

// What the fetch uses of the configuration store.
class OptionStore {
 public:
  virtual ~OptionStore() = default;
  // Defaults overlaid by stored options overlaid by override settings.
  virtual TextMap get_options() = 0;
  // Makes `options` the stored option map (the store saves it when it changed).
  virtual void set_options(TextMap options) = 0;
};

struct OptionFetchSettings {
  std::string main_channel_directory;  // IPC directory of the user whose agent answers
  std::string app_name;                // the application name, for the peer's executable
  uint32_t channel_uid = 0;            // the user whose channel it is (the uid the directory is named after)
};

// The peer of an agent channel must run as the channel's user `channel_uid` (or as root) and as the user who owns
// the channel directory, and run this executable or, in the same directory, the app or the service executable.
// Errors say why.
velmora::Result<void, IoError> check_agent_peer(UnixSocket& socket, const std::string& directory,
                                                std::string_view app_name, uint32_t channel_uid);

// The peer `peer_uid` owns the channel directory (whoever made it first owns it; a directory another user made says
// nothing about whose agent answers). Errors say why.
velmora::Result<void, IoError> check_agent_directory_owner(uint32_t peer_uid, const std::string& directory);

// Asks an accepted agent on `connection` for all of its options (waits 1000 ms on the connection's clock for the
// first message): an `Options` answer with a non-empty map is stored and returned; every other outcome returns the
// local options.
asio::awaitable<TextMap> ask_agent_options(IpcConnection& connection, OptionStore& store);

// Asks the agent for all of its options: connect within 1000 ms, send {"t":"Options","c":null}, wait 1000 ms for
// the first message. An `Options` answer with a non-empty map from an accepted peer is stored and returned;
// every other outcome returns the local options and stores nothing. Never fails. Both limits run on `clock`.
asio::awaitable<TextMap> ipc_get_options_async(OptionStore& store, const OptionFetchSettings& settings,
                                               velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::ipc
