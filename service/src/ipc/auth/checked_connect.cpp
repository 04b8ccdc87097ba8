#include "service/ipc/auth/checked_connect.hpp"

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/ipc/auth/peer_identity.hpp"
#include "velmora/paths/platform_paths.hpp"

namespace service::ipc {

namespace {

bool is_installed_agent(UnixSocket& socket, std::uint32_t uid) {
  const PeerCredentials peer = peer_credentials(socket.native_handle());
  if (!peer.pid || !peer.uid || *peer.uid != uid) return false;
  auto path = peer_process_path(*peer.pid);
  if (!path) return false;
  const std::string app = config::get_app_name();
  const auto expected = velmora::paths::PlatformPaths::current()->resolve("/Applications/" + app + ".app/Contents/MacOS/" + app);
  std::error_code ec;
  const auto canonical_expected = std::filesystem::canonical(expected, ec);
  if (ec) return false;
  return same_file(*path, canonical_expected);
}

}  // namespace

boost::asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect_checked_for_uid(
    std::uint32_t uid, std::string_view postfix, std::uint64_t ms, velmora::async::Clock& clock) {
  const std::string path = (config::Config::ipc_dir_for_uid(uid, postfix) / ("ipc" + std::string(postfix))).string();
  VELMORA_CO_TRY(IpcConnection connection, co_await ipc_connect_endpoint_timeout(path, ms, clock));
  if (!postfix.empty()) co_return std::move(connection);
  if (!is_installed_agent(connection.socket(), uid)) {
    co_return velmora::err(
        transport::io_error(transport::IoErrorKind::PermissionDenied, "Rejected user IPC peer for uid " + std::to_string(uid)));
  }
  co_return std::move(connection);
}

boost::asio::awaitable<AgentAnswer> ask_has_no_active_conns(std::uint32_t uid, std::uint64_t ms,
                                                             velmora::async::Clock& clock) {
  auto connection = co_await ipc_connect_checked_for_uid(uid, "", ms, clock);
  if (!connection) co_return AgentAnswer::Unknown;
  if (!co_await ipc_connection_send(*connection, Data(data::HasNoActiveConns{}))) co_return AgentAnswer::Unknown;
  auto reply = co_await ipc_connection_next_timeout(*connection, ms);
  if (!reply || !reply->has_value()) co_return AgentAnswer::Unknown;
  auto* answer = std::get_if<data::HasNoActiveConns>(&**reply);
  if (answer == nullptr || !answer->value) co_return AgentAnswer::Unknown;
  co_return *answer->value ? AgentAnswer::Idle : AgentAnswer::Active;
}

}  // namespace service::ipc
