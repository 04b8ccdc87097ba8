#pragma once
// Securing the service's own stream to the rendezvous server: the server's signing key and the signed key
// exchange that installs a session key on the stream before anything else is sent.
//
// Threads: the exchange runs on the caller's task; it reads only the options. Nothing outlives one call.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "service/transport/stream.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::api {

namespace asio = boost::asio;

// The server's Ed25519 signing key as standard Base64: the option "key", else the build's key of the family's
// public rendezvous server.
std::string get_rendezvous_key();

// Waits (18 s) for the server's signed KeyExchange, checks its signature and, where required, its signed
// parameters, answers with a sealed session key (18 s) and installs that key on the stream. Skipped only on a
// WebSocket stream while "allow-websocket" is "Y": a framed TCP stream is never left unsealed.
boost::asio::awaitable<velmora::Result<void, transport::IoError>> secure_rendezvous_stream(
    transport::Stream& stream, std::string key, velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace service::api
