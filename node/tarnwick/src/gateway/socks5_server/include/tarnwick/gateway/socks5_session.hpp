#pragma once
// One SOCKS5 client connection from its greeting to the end of its relay: method negotiation (no authentication;
// a client that does not offer it is told no method is acceptable), one CONNECT request, its destination resolved
// and connected through the caller's hooks, then bytes copied both ways until both sides ended (each side's end is
// passed on as a half-close).
//
// The greeting and the request must complete within `handshake_limit`, so idle clients do not hold sessions. A
// refusal that has a reply code is answered with it (bound address 0.0.0.0:0); every other failure closes the
// connection without a word.
//
// Threads: one session runs in one task; the hooks are called from it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tarnwick/gateway/socks5_protocol.hpp"
#include "tarnwick/gateway/stack_net.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::gateway::socks5 {

enum class SocksErrorKind : std::uint8_t {
  Io,                      // a connect failure of the host's stack passed on as it is
  UnsupportedSocksVersion,  // `byte`
  AuthMethodUnacceptable,   // the client offered no method we take
  ReplyError,              // answered with `reply`
  Other,
};

struct SocksError {
  SocksErrorKind kind = SocksErrorKind::Other;
  ReplyCode reply = ReplyCode::GeneralFailure;
  std::uint8_t byte = 0;
  std::string message;

  static SocksError reply_error(ReplyCode code, std::string message = {});
  static SocksError other(std::string message);
  static SocksError io(std::string message);
  // "ReplyError(ConnectionRefused)", "UnsupportedSocksVersion(4)", "Other(\"Can't read methods: early eof\")".
  std::string debug() const;
};

template <class T>
using SocksResult = velmora::Result<T, SocksError>;

// The far end of a relayed connection: a connection of the host's stack or of the user-space stack.
class DestinationStream {
 public:
  virtual ~DestinationStream() = default;
  // Some bytes; 0 at the end of the stream. An error's text on failure.
  virtual boost::asio::awaitable<velmora::Result<std::size_t, std::string>> read_some(std::span<std::uint8_t> into) = 0;
  virtual boost::asio::awaitable<velmora::Result<void, std::string>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending side once what was written has left.
  virtual boost::asio::awaitable<velmora::Result<void, std::string>> shutdown_send() = 0;
};
using DestinationPtr = std::unique_ptr<DestinationStream>;

DestinationPtr host_destination(boost::asio::ip::tcp::socket socket);
DestinationPtr stack_destination(StackTcpStream stream);

struct SessionHooks {
  // A name (not an address literal: those are taken as they are) to its first address, host resolver order.
  std::function<boost::asio::awaitable<SocksResult<velmora::net::SocketAddr>>(const DomainTarget&)> resolve;
  // Connects to the destination; a refusal with a reply code is answered with it.
  std::function<boost::asio::awaitable<SocksResult<DestinationPtr>>(const velmora::net::SocketAddr&)> connect;
  velmora::async::Clock* clock = nullptr;
  velmora::async::Duration handshake_limit = std::chrono::seconds(30);
};

struct RelayCounts {
  std::uint64_t client_to_destination = 0;
  std::uint64_t destination_to_client = 0;
  // Set when the relay ended on an error (the session still counts as a success).
  std::optional<std::string> error;
};

// The host's resolver (getaddrinfo, on `pool`): the first address it gives. "DNS Resolution failed: ..." or
// "Can't fetch DNS to the domain." as Other.
boost::asio::awaitable<SocksResult<velmora::net::SocketAddr>> resolve_with_host(velmora::async::BlockingPool& pool,
                                                                                const DomainTarget& target);

// A connection of the host's stack within `limit`: refused, reset/aborted and not-connected failures and the
// time-out become the reply codes a client is told (ConnectionRefused, ConnectionNotAllowed, NetworkUnreachable,
// ConnectionTimeout); any other failure is Io.
boost::asio::awaitable<SocksResult<DestinationPtr>> connect_host(const velmora::net::SocketAddr& destination,
                                                                 velmora::async::Clock& clock,
                                                                 velmora::async::Duration limit);

// Runs the whole session on `client`; leaves it open (the caller closes it).
boost::asio::awaitable<SocksResult<RelayCounts>> run_socks5_session(boost::asio::ip::tcp::socket& client,
                                                                    const SessionHooks& hooks);

// Copies both ways until both ended; 8192-byte buffers per direction.
boost::asio::awaitable<RelayCounts> relay_both_ways(boost::asio::ip::tcp::socket& client,
                                                    DestinationStream& destination);

}  // namespace tarnwick::gateway::socks5
