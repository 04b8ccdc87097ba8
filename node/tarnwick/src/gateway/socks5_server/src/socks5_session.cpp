#include "tarnwick/gateway/socks5_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::gateway::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTarget = "tarnwick::gateway::socks5";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 65536;

using ReadResult = velmora::Result<void, std::string>;

// Reads exactly `count` more bytes onto the end of `buffer`.
asio::awaitable<ReadResult> read_more(tcp::socket& socket, std::vector<std::uint8_t>& buffer, std::size_t count) {
  const std::size_t had = buffer.size();
  buffer.resize(had + count);
  auto reading = asio::async_read(socket, asio::buffer(buffer.data() + had, count), kTuple);
  auto [error, got] = co_await std::move(reading);
  buffer.resize(had + got);
  // A cancelled wait ends the step as cancelled, not as a bad message (a handshake past its limit says nothing).
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error == asio::error::eof) co_return velmora::err(std::string("early eof"));
  if (error) co_return velmora::err(error.message());
  co_return ReadResult{};
}

// Feeds `decode` the bytes received so far, reading what it still needs, until it decides.
template <class T, class Decode>
asio::awaitable<velmora::Result<Decoded<T>, std::string>> read_message(tcp::socket& socket,
                                                                       std::vector<std::uint8_t>& buffer,
                                                                       Decode decode) {
  for (;;) {
    Decoded<T> decoded = decode(std::span<const std::uint8_t>(buffer));
    if (!decoded.incomplete()) co_return decoded;
    auto reading = read_more(socket, buffer, decoded.size - buffer.size());
    auto read = co_await std::move(reading);
    if (!read) co_return velmora::err(std::move(read).error());
  }
}

asio::awaitable<velmora::Result<void, std::string>> write_bytes(tcp::socket& socket,
                                                                std::span<const std::uint8_t> bytes) {
  auto writing = asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  auto [error, sent] = co_await std::move(writing);
  (void)sent;
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return velmora::err(error.message());
  co_return velmora::Result<void, std::string>{};
}

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

// Greeting, method reply and request: what must complete within the handshake limit.
asio::awaitable<SocksResult<Request>> negotiate(tcp::socket& client) {
  VELMORA_LOG_TRACE(kTarget, "upgrading to socks5...");
  std::vector<std::uint8_t> buffer;
  auto reading_greeting = read_message<Greeting>(client, buffer, decode_greeting);
  auto greeting = co_await std::move(reading_greeting);
  if (!greeting) co_return velmora::err(SocksError::other("Can't read methods: " + greeting.error()));
  if (greeting->refused()) {
    SocksError e{SocksErrorKind::UnsupportedSocksVersion, ReplyCode::GeneralFailure, greeting->offending, {}};
    co_return velmora::err(std::move(e));
  }
  VELMORA_LOG_DEBUG(kTarget, "Handshake headers: [version: {}, methods len: {}]", buffer[0], buffer[1]);
  VELMORA_LOG_DEBUG(kTarget, "methods supported sent by the client: {}", bytes_text(greeting->value.methods));
  const auto answer = method_reply(greeting->value);
  auto writing = write_bytes(client, answer);
  auto written = co_await std::move(writing);
  if (!written) co_return velmora::err(SocksError::other("Can't reply with method auth-none: " + written.error()));
  if (answer[1] == kMethodNoneAcceptable) {
    SocksError e{SocksErrorKind::AuthMethodUnacceptable, ReplyCode::GeneralFailure, 0,
                 bytes_text(greeting->value.methods)};
    co_return velmora::err(std::move(e));
  }

  buffer.clear();
  auto reading_request = read_message<Request>(client, buffer, decode_request);
  auto request = co_await std::move(reading_request);
  if (!request) {
    // A head that arrived whole makes the rest the destination, which is answered as unreadable.
    if (buffer.size() >= 4) {
      VELMORA_LOG_ERROR(kTarget, "Can't read the destination address: {}", request.error());
      co_return velmora::err(SocksError::reply_error(ReplyCode::AddressTypeNotSupported, request.error()));
    }
    co_return velmora::err(SocksError::other("Malformed request: " + request.error()));
  }
  if (buffer.size() >= 4) {
    VELMORA_LOG_DEBUG(kTarget, "Request: [version: {}, command: {}, rev: {}, address_type: {}]", buffer[0], buffer[1],
                      buffer[2], buffer[3]);
  }
  if (request->refused()) {
    switch (request->fault) {
      case DecodeFault::UnsupportedVersion: {
        SocksError e{SocksErrorKind::UnsupportedSocksVersion, ReplyCode::GeneralFailure, request->offending, {}};
        co_return velmora::err(std::move(e));
      }
      case DecodeFault::CommandNotSupported:
        co_return velmora::err(SocksError::reply_error(ReplyCode::CommandNotSupported,
                                                       "command " + std::to_string(request->offending)));
      case DecodeFault::UnknownAddressType:
      case DecodeFault::DomainNotUtf8:
        VELMORA_LOG_ERROR(kTarget, "{}", fault_text(request->fault));
        co_return velmora::err(
            SocksError::reply_error(ReplyCode::AddressTypeNotSupported, std::string(fault_text(request->fault))));
    }
  }
  VELMORA_LOG_DEBUG(kTarget, "Request target is {}", target_addr_text(request->value.target));
  co_return std::move(request->value);
}

// The destination as a socket address: address literals as they are, other names through the hook.
asio::awaitable<SocksResult<velmora::net::SocketAddr>> resolve_target(const TargetAddr& target,
                                                                      const SessionHooks& hooks) {
  const auto* domain = std::get_if<DomainTarget>(&target.value);
  if (domain == nullptr) co_return std::get<velmora::net::SocketAddr>(target.value);
  VELMORA_LOG_DEBUG(kTarget, "Attempt to DNS resolve the domain {}...", domain->name);
  if (auto literal = velmora::net::parse_ip_addr(domain->name)) {
    co_return velmora::net::SocketAddr{*literal, domain->port, 0};
  }
  if (!hooks.resolve) co_return velmora::err(SocksError::other("DNS Resolution failed: no resolver"));
  auto resolving = hooks.resolve(*domain);
  auto resolved = co_await std::move(resolving);
  if (resolved) VELMORA_LOG_DEBUG(kTarget, "domain name resolved to {}", velmora::net::to_string(*resolved));
  co_return resolved;
}

// One direction of the relay; its failure (thrown) ends both.
struct RelayFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<void> client_to_destination(tcp::socket& client, DestinationStream& destination,
                                            std::uint64_t& count) {
  std::vector<std::uint8_t> buffer(kRelayBuffer);
  for (;;) {
    auto reading = client.async_read_some(asio::buffer(buffer), kTuple);
    auto [error, got] = co_await std::move(reading);
    if (error == asio::error::eof) break;
    if (error) throw RelayFailure("client read: " + error.message());
    auto writing = destination.write_all(std::span<const std::uint8_t>(buffer.data(), got));
    auto written = co_await std::move(writing);
    if (!written) throw RelayFailure("destination write: " + written.error());
    count += got;
  }
  auto shutting = destination.shutdown_send();
  auto shut = co_await std::move(shutting);
  if (!shut) throw RelayFailure("destination shutdown: " + shut.error());
}

asio::awaitable<void> destination_to_client(DestinationStream& destination, tcp::socket& client,
                                            std::uint64_t& count) {
  std::vector<std::uint8_t> buffer(kRelayBuffer);
  for (;;) {
    auto reading = destination.read_some(std::span<std::uint8_t>(buffer));
    auto got = co_await std::move(reading);
    if (!got) throw RelayFailure("destination read: " + got.error());
    if (*got == 0) break;
    auto writing = write_bytes(client, std::span<const std::uint8_t>(buffer.data(), *got));
    auto written = co_await std::move(writing);
    if (!written) throw RelayFailure("client write: " + written.error());
    count += *got;
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

class HostDestination final : public DestinationStream {
 public:
  explicit HostDestination(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<velmora::Result<std::size_t, std::string>> read_some(std::span<std::uint8_t> into) override {
    auto reading = socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    auto [error, got] = co_await std::move(reading);
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return velmora::err(error.message());
    co_return got;
  }
  asio::awaitable<velmora::Result<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto writing = write_bytes(socket_, bytes);
    co_return co_await std::move(writing);
  }
  asio::awaitable<velmora::Result<void, std::string>> shutdown_send() override {
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    if (error && error != asio::error::not_connected) co_return velmora::err(error.message());
    co_return velmora::Result<void, std::string>{};
  }

 private:
  tcp::socket socket_;
};

class StackDestination final : public DestinationStream {
 public:
  explicit StackDestination(StackTcpStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<velmora::Result<std::size_t, std::string>> read_some(std::span<std::uint8_t> into) override {
    auto reading = stream_.read_some(into);
    auto got = co_await std::move(reading);
    if (!got) co_return velmora::err(got.error().message);
    co_return *got;
  }
  asio::awaitable<velmora::Result<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto writing = stream_.write_all(bytes);
    auto written = co_await std::move(writing);
    if (!written) co_return velmora::err(written.error().message);
    co_return velmora::Result<void, std::string>{};
  }
  asio::awaitable<velmora::Result<void, std::string>> shutdown_send() override {
    auto shutting = stream_.shutdown();
    auto shut = co_await std::move(shutting);
    if (!shut) co_return velmora::err(shut.error().message);
    co_return velmora::Result<void, std::string>{};
  }

 private:
  StackTcpStream stream_;
};

}  // namespace

SocksError SocksError::reply_error(ReplyCode code, std::string message) {
  return SocksError{SocksErrorKind::ReplyError, code, 0, std::move(message)};
}
SocksError SocksError::other(std::string message) {
  return SocksError{SocksErrorKind::Other, ReplyCode::GeneralFailure, 0, std::move(message)};
}
SocksError SocksError::io(std::string message) {
  return SocksError{SocksErrorKind::Io, ReplyCode::GeneralFailure, 0, std::move(message)};
}

std::string SocksError::debug() const {
  switch (kind) {
    case SocksErrorKind::Io: return "Io(\"" + message + "\")";
    case SocksErrorKind::UnsupportedSocksVersion: return "UnsupportedSocksVersion(" + std::to_string(byte) + ")";
    case SocksErrorKind::AuthMethodUnacceptable: return "AuthMethodUnacceptable(" + message + ")";
    case SocksErrorKind::ReplyError:
      return "ReplyError(" + std::string(reply_name(reply)) + (message.empty() ? "" : ": " + message) + ")";
    case SocksErrorKind::Other: return "Other(\"" + message + "\")";
  }
  return "?";
}

asio::awaitable<SocksResult<velmora::net::SocketAddr>> resolve_with_host(velmora::async::BlockingPool& pool,
                                                                         const DomainTarget& target) {
  std::string name = target.name;
  auto looking_up = pool.run([name]() -> SocksResult<velmora::net::SocketAddr> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (code != 0) return velmora::err(SocksError::other(std::string("DNS Resolution failed: ") + gai_strerror(code)));
    std::optional<velmora::net::SocketAddr> first;
    for (addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
      first = velmora::net::SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    if (!first) return velmora::err(SocksError::other("Can't fetch DNS to the domain."));
    first->scope_id = 0;
    return *first;
  });
  auto resolved = co_await std::move(looking_up);
  if (resolved) resolved->port = target.port;
  co_return resolved;
}

asio::awaitable<SocksResult<DestinationPtr>> connect_host(const velmora::net::SocketAddr& destination,
                                                          velmora::async::Clock& clock,
                                                          velmora::async::Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  sockaddr_storage storage{};
  const socklen_t length = destination.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  auto connecting = [](tcp::socket& s, tcp::endpoint to) -> asio::awaitable<boost::system::error_code> {
    auto op = s.async_connect(to, kTuple);
    auto [error] = co_await std::move(op);
    co_return error;
  }(socket, endpoint);
  auto bounded = velmora::async::timeout(clock, limit, std::move(connecting));
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionTimeout, "connect timed out"));
  const boost::system::error_code error = *outcome;
  if (!error) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return host_destination(std::move(socket));
  }
  if (error == asio::error::connection_refused) {
    co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionRefused, error.message()));
  }
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted) {
    co_return velmora::err(SocksError::reply_error(ReplyCode::ConnectionNotAllowed, error.message()));
  }
  if (error == asio::error::not_connected) {
    co_return velmora::err(SocksError::reply_error(ReplyCode::NetworkUnreachable, error.message()));
  }
  co_return velmora::err(SocksError::io(error.message()));
}

DestinationPtr host_destination(tcp::socket socket) { return std::make_unique<HostDestination>(std::move(socket)); }
DestinationPtr stack_destination(StackTcpStream stream) {
  return std::make_unique<StackDestination>(std::move(stream));
}

asio::awaitable<RelayCounts> relay_both_ways(tcp::socket& client, DestinationStream& destination) {
  RelayCounts counts;
  try {
    auto joined = velmora::async::join(client_to_destination(client, destination, counts.client_to_destination),
                                       destination_to_client(destination, client, counts.destination_to_client));
    co_await std::move(joined);
  } catch (const RelayFailure& failure) {
    counts.error = failure.what();
  }
  co_return counts;
}

asio::awaitable<SocksResult<RelayCounts>> run_socks5_session(tcp::socket& client, const SessionHooks& hooks) {
  auto negotiating = velmora::async::timeout(*hooks.clock, hooks.handshake_limit, negotiate(client));
  auto negotiated = co_await std::move(negotiating);
  SocksResult<RelayCounts> outcome = velmora::err(SocksError::other("unfinished"));
  if (!negotiated) {
    outcome = velmora::err(SocksError::other("greeting and request not complete in time"));
  } else if (!*negotiated) {
    outcome = velmora::err(std::move(*negotiated).error());
  } else {
    const Request request = std::move(*negotiated).value();
    auto resolving = resolve_target(request.target, hooks);
    auto destination = co_await std::move(resolving);
    if (!destination) {
      outcome = velmora::err(std::move(destination).error());
    } else {
      auto connecting = hooks.connect(*destination);
      auto connected = co_await std::move(connecting);
      if (!connected) {
        outcome = velmora::err(std::move(connected).error());
      } else {
        VELMORA_LOG_DEBUG(kTarget, "Connected to remote destination");
        static constexpr std::array<std::uint8_t, 10> kSuccess = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
        auto writing = write_bytes(client, kSuccess);
        auto written = co_await std::move(writing);
        if (!written) co_return velmora::err(SocksError::other("Can't write successful reply: " + written.error()));
        VELMORA_LOG_DEBUG(kTarget, "Wrote success");
        DestinationPtr stream = std::move(connected).value();
        auto relaying = relay_both_ways(client, *stream);
        RelayCounts counts = co_await std::move(relaying);
        if (counts.error) {
          VELMORA_LOG_ERROR(kTarget, "transfer error: {}", *counts.error);
        } else {
          VELMORA_LOG_INFO(kTarget, "transfer closed ({}, {})", counts.client_to_destination,
                           counts.destination_to_client);
        }
        co_return counts;
      }
    }
  }
  if (outcome.error().kind == SocksErrorKind::ReplyError) {
    const auto reply = build_reply(outcome.error().reply, velmora::net::SocketAddr{velmora::net::Ipv4Addr{}, 0, 0});
    VELMORA_LOG_DEBUG(kTarget, "reply error to be written: {}", bytes_text(reply));
    auto writing = write_bytes(client, reply);
    auto written = co_await std::move(writing);
    if (!written) co_return velmora::err(SocksError::other("Can't write the reply!: " + written.error()));
  }
  co_return outcome;
}

}  // namespace tarnwick::gateway::socks5
