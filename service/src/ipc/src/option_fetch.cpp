#include "service/ipc/option_fetch.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "service/ipc/auth/peer_identity.hpp"

namespace service::ipc {

namespace {

velmora::Unexpected<IoError> refuse(std::string text) {
  return velmora::err(transport::io_error(transport::IoErrorKind::Other, std::move(text)));
}

}  // namespace

velmora::Result<void, IoError> check_agent_directory_owner(uint32_t peer_uid, const std::string& directory) {
  struct stat dir_stat {};
  if (::stat(directory.c_str(), &dir_stat) != 0) return refuse("Failed to stat the agent channel directory");
  if (peer_uid != dir_stat.st_uid) {
    return refuse("Agent peer uid " + std::to_string(peer_uid) + " does not own " + directory);
  }
  return {};
}

velmora::Result<void, IoError> check_agent_peer(UnixSocket& socket, const std::string& directory,
                                                std::string_view app_name, uint32_t channel_uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
    return refuse("Failed to read the peer credentials of the agent channel");
  }
  // Whoever made the directory owns it, also another user who made it before the channel's user did: the owner
  // alone says nothing about whose agent answers. Root may serve any channel; it can write the store itself.
  if (peer.uid != channel_uid && peer.uid != 0) {
    return refuse("Agent peer uid " + std::to_string(peer.uid) + " is not the channel's user " +
                  std::to_string(channel_uid));
  }
  if (auto owner = check_agent_directory_owner(peer.uid, directory); !owner) return owner;
  auto peer_path = peer_process_path(peer.pid);
  if (!peer_path) return refuse("Failed to resolve the agent peer executable: " + peer_path.error());
  const std::filesystem::path& peer_exe = *peer_path;
  std::error_code ec;
  auto own_exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return refuse("Failed to resolve the current executable: " + ec.message());
  if (same_file(peer_exe, own_exe)) return {};
  auto is_bundle_name = [&](const std::filesystem::path& p) {
    return p.filename() == std::string(app_name) || p.filename() == "service";
  };
  if (same_file(peer_exe.parent_path(), own_exe.parent_path()) && is_bundle_name(peer_exe) && is_bundle_name(own_exe)) {
    return {};
  }
  return refuse("Agent peer executable mismatch: peer_exe='" + peer_exe.string() + "', current_exe='" +
                own_exe.string() + "'");
}

asio::awaitable<TextMap> ipc_get_options_async(OptionStore& store, const OptionFetchSettings& settings,
                                               velmora::async::Clock& clock) {
  auto connection = co_await ipc_connect(1000, "", settings.main_channel_directory, clock);
  if (!connection) co_return store.get_options();
  // An option map decides what the service does as root: it is taken only from the agent of the user who owns
  // the channel, never from whoever managed to bind the socket.
  if (!check_agent_peer(connection->socket(), settings.main_channel_directory, settings.app_name,
                        settings.channel_uid)) {
    co_return store.get_options();
  }
  co_return co_await ask_agent_options(*connection, store);
}

asio::awaitable<TextMap> ask_agent_options(IpcConnection& connection, OptionStore& store) {
  const Data question(data::Options{});
  if (!co_await ipc_connection_send(connection, question)) co_return store.get_options();
  auto answer = co_await ipc_connection_next_timeout(connection, 1000);
  if (!answer || !answer->has_value()) co_return store.get_options();
  auto* options = std::get_if<data::Options>(&**answer);
  // An empty map would wipe every stored option; an agent that has none has nothing to sync.
  if (!options || !options->value || options->value->empty()) co_return store.get_options();
  store.set_options(*options->value);
  co_return std::move(*options->value);
}

}  // namespace service::ipc
