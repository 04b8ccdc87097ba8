#pragma once
// The IPC server of one channel: the hardened listener, the accept loop with the admission of protected channels,
// and one task per accepted connection that runs the connection loop with the request dispatcher.
//
// Threads: the server, its listener creation (with the liveness probes) and every connection task run on one
// single-threaded io_context: the one start_ipc_server makes on the calling thread.

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/dispatcher.hpp"
#include "velmora/base/result.hpp"

namespace service::ipc {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

// Largest frame a protected channel reads; a larger announced length ends the connection before anything is
// allocated for it. The main channel reads frames of any length.
inline constexpr std::size_t kProtectedFrameLimit = 16 * 1024 * 1024;

// True when a live server answers on the channel: it accepts within 1000 ms and, on "_service", answers a
// SyncConfig request with the records within 1000 ms. `path` is the socket to ask.
asio::awaitable<bool> probe_ipc_endpoint(std::string path, std::string_view postfix, velmora::async::Clock& clock);

// The listener of the channel's socket (`Config::ipc_path` of the postfix), after the socket directory has been
// checked and repaired, a live server left alone and stale entries removed.
asio::awaitable<velmora::Result<Acceptor, IoError>> create_ipc_listener(std::string postfix,
                                                                       velmora::async::Clock& clock);

// Creates the listener and serves connections until it is stopped (its accept cancelled or the acceptor closed),
// which ends it with success; returns an error only for the creation.
asio::awaitable<velmora::Result<void, IoError>> ipc_server_run(std::string postfix, RequestDispatcher& dispatcher);

// Runs ipc_server_run on a new single-threaded io_context on the calling thread. It returns the server's error, or,
// when one of `stop_signals` arrives, success once the server has stopped: the listener and every connection are
// closed, and the socket and its pid file are removed while the pid file still names this process. The signals are
// taken from the process while the call runs and given back to their default action when it returns.
velmora::Result<void, IoError> start_ipc_server(std::string_view postfix, RequestDispatcher& dispatcher,
                                                std::initializer_list<int> stop_signals = {});

// Removes the channel's socket and pid file when the pid file names this process (a server that has taken the place
// over since keeps its own); true when both are gone.
bool remove_own_ipc_endpoint(std::string_view postfix);

}  // namespace service::ipc
