#include "service/ipc/connection_loop.hpp"

#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kLogTarget = "libparlane::ipc";
constexpr std::size_t kSyncConfigKind = 18;

}  // namespace

boost::asio::awaitable<void> ipc_connection_loop(IpcConnection& connection, std::string_view postfix,
                                                 const PeerCredentials& peer, RequestDispatcher& dispatcher) {
  const bool service_channel = postfix == "_service";
  for (;;) {
    auto next = co_await ipc_connection_next(connection);
    if (!next) {
      VELMORA_LOG_TRACE(kLogTarget, "ipc '{}' connection closed: {}", postfix, next.error().message);
      co_return;
    }
    if (!next->has_value()) {
      if (service_channel) co_return;
      continue;
    }
    Data message = std::move(**next);
    if (service_channel && message.index() != kSyncConfigKind) {
      VELMORA_LOG_WARN(kLogTarget,
                       "Rejected non-sync data on protected _service IPC channel: postfix={}, "
                       "data_kind=Discriminant({}), peer_uid={}",
                       postfix, message.index(), option_text(peer.uid));
      co_return;
    }
    co_await dispatcher.dispatch(std::move(message), connection, peer);
  }
}

}  // namespace service::ipc
