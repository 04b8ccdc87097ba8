#include "tarnwick/dns/system_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/thread_pool.hpp>

#include "velmora/async/abandonable_call.hpp"
#include "velmora/async/blocking_pool.hpp"

namespace tarnwick::dns {
namespace asio = boost::asio;
namespace {

velmora::async::BlockingPool& lookup_pool() {
  // Never destroyed: a lookup still running at exit must not be waited for. A lookup the name server never
  // answers holds its thread until glibc gives up (seconds to tens of seconds) while its caller gave up after its
  // own budget and tries again; the pool grows rather than let such lookups hold every thread, so that the
  // lookups of other names are not queued behind them until their callers give up too.
  static auto* pool = new velmora::async::BlockingPool(4, 512);
  return *pool;
}

// Where finished lookups are handed to their callers. Never destroyed, like the pool: an instance's context that
// ends while one of its lookups still waits for the name server goes at once instead of waiting for it.
boost::asio::any_io_executor lookup_relay() {
  static auto* relay = new boost::asio::thread_pool(1);
  return relay->get_executor();
}

using LookupResult = velmora::Result<std::vector<asio::ip::tcp::endpoint>, DnsError>;

LookupResult lookup_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* head = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return velmora::err(DnsError{rc, text});
  }
  std::vector<asio::ip::tcp::endpoint> out;
  for (addrinfo* p = head; p != nullptr; p = p->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      std::memcpy(endpoint.data(), p->ai_addr, p->ai_addrlen);
      endpoint.resize(p->ai_addrlen);
      out.push_back(endpoint);
    }
  }
  ::freeaddrinfo(head);
  return out;
}

}  // namespace

asio::awaitable<LookupResult> system_lookup(std::string host, std::uint16_t port) {
  // A dotted IPv4 host with its port is already a socket address.
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return std::vector<asio::ip::tcp::endpoint>{asio::ip::tcp::endpoint(v4, port)};
  // A caller whose time ran out stops waiting; getaddrinfo cannot be interrupted and ends on its own thread.
  auto call = [host, port] { return lookup_blocking(host, port); };
  auto result = co_await velmora::async::run_abandonable(lookup_pool(), lookup_relay(), call);
  if (!result) co_return velmora::err(DnsError{EAI_FAIL, "the system lookup ended without an answer"});
  co_return std::move(*result);
}

}  // namespace tarnwick::dns
