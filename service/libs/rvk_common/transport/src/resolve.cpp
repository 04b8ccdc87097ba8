#include "service/transport/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace service::transport {

velmora::async::BlockingPool& transport_blocking_pool() {
  static auto* pool = new velmora::async::BlockingPool(2);
  return *pool;
}

velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError> resolve_blocking(const std::string& host,
                                                                              std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return velmora::err(os_error_from_errno(errno));
    return velmora::err(io_error(IoErrorKind::Other,
                                 std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

namespace {

// The call handed to the pool. A named type holding the text by shared pointer rather than a lambda capturing a
// string: built with g++ 12, the latter, passed by value into the pool's coroutine, ended in "free(): invalid
// pointer" when the coroutine frame was destroyed.
struct ResolveCall {
  std::shared_ptr<const std::string> host;
  std::uint16_t port;
  velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError> operator()() const {
    return resolve_blocking(*host, port);
  }
};

}  // namespace

asio::awaitable<velmora::Result<std::vector<asio::ip::tcp::endpoint>, IoError>> resolve(std::string host,
                                                                                      std::uint16_t port) {
  ResolveCall call{std::make_shared<const std::string>(std::move(host)), port};
  co_return co_await transport_blocking_pool().run(call);
}

}  // namespace service::transport
