#pragma once
// Connections from root to a user's agent that accept only the agent itself: on the main channel the peer must run
// as that user and run the installed application's executable. This is the only way root reaches an agent.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/ipc/ipc_connection.hpp"

namespace service::ipc {

// "<IPC directory of uid and postfix>/ipc<postfix>" within `ms`. On the main channel (empty postfix) a peer that
// is not the user's own application is refused with "Rejected user IPC peer for uid N" (the connection closed).
boost::asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect_checked_for_uid(
    std::uint32_t uid, std::string_view postfix, std::uint64_t ms,
    velmora::async::Clock& clock = velmora::async::real_clock());

enum class AgentAnswer { Idle, Active, Unknown };

// Asks the user's agent over a checked connection whether it has active connections: connect and answer limit
// `ms` each. Idle only for "HasNoActiveConns" with true as the first message; Active for false; Unknown otherwise.
boost::asio::awaitable<AgentAnswer> ask_has_no_active_conns(std::uint32_t uid, std::uint64_t ms,
                                                             velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::ipc
