#pragma once
// The process DNS resolver, shared by every network instance. A lookup from a coroutine on an io_context runs
// c-ares channels kept for that context (an io_context service, gone with the context; the context must be run by
// one thread), so no lookup crosses threads; from any other executor it goes through channels driven by the
// resolver's own loop thread. Sockets are opened by the thread that drives the channel.
//
// Order: the system's name servers first (resolv.conf, its options), then the fallback servers of the settings.
// Any failure or empty answer from the system servers sends the query on to the fallbacks, whose answer is
// final. Names of the hosts table are answered from it without a query. Lookups may be awaited from any
// coroutine on any executor; the coroutine resumes on its own executor. An abandoned lookup's answer is dropped.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tarnwick/dns/dns_answer.hpp"
#include "tarnwick/dns/resolver_config.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::dns {

template <class T>
using DnsResult = velmora::Result<T, DnsError>;

class DnsResolver {
 public:
  static std::shared_ptr<DnsResolver> create(const DnsSettings& settings);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // A and AAAA at the same time; the union (A first). Fails only when both fail.
  boost::asio::awaitable<DnsResult<std::vector<boost::asio::ip::address>>> lookup_ip(std::string name);
  boost::asio::awaitable<DnsResult<std::vector<TxtRecord>>> lookup_txt(std::string name);
  boost::asio::awaitable<DnsResult<std::vector<SrvRecord>>> lookup_srv(std::string name);

  // "address:port" of every server in the order asked: the system's, then the fallbacks.
  std::vector<std::string> servers() const;
  const ResolverOptions& options() const;

  struct Impl;

 private:
  explicit DnsResolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The settings the process resolver is built from; only a call before its first use has an effect (true then).
bool set_global_dns_settings(DnsSettings settings);
// The process resolver, built on first use from the settings; never released before exit.
std::shared_ptr<DnsResolver> force_global_dns_resolver();

}  // namespace tarnwick::dns
