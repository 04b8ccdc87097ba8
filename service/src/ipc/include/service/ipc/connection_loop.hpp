#pragma once
// The body of one connection task: reads one message after another and hands each to the request dispatcher. On
// "_service" only configuration synchronisation is served; anything else ends the connection.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/auth/peer_identity.hpp"
#include "service/ipc/dispatcher.hpp"

namespace service::ipc {

// Runs until the peer closes, a read fails, or "_service" receives something it does not serve. Requests of one
// connection are served strictly one after another.
boost::asio::awaitable<void> ipc_connection_loop(IpcConnection& connection, std::string_view postfix,
                                                 const PeerCredentials& peer, RequestDispatcher& dispatcher);

}  // namespace service::ipc
