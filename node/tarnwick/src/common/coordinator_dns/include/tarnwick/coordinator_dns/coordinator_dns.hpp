#pragma once
// The coordinator name fallback. Under the product's launcher (VELMORA_PARENT_PID in the environment, any value),
// a lookup of the coordinator's host name for a "tcp" or "udp" URL on port 11010 that yields an address of
// 198.18.0.0/15 (what a local proxy or filter hands out in place of the real one) is repaired: a DNS-over-HTTPS
// resolver is asked for the name's A records, and its usable public addresses replace the placeholders.
//
// One lookup at a time in the process: a cache under an asynchronous lock keeps a result for its smallest TTL (at
// most 300 s) and a failure for 5 s; callers that arrive during a lookup wait for it and use what it stored. The
// fallback never fails and logs nothing: whatever goes wrong, the caller's list comes back unchanged.
//
// The HTTPS request: GET of the resolver URL alone (no redirects, Accept: */*, no user agent), the certificate and
// host name checked against the system's authorities (or the settings' file), one second for the whole exchange
// (the server's first byte within 900 ms of the request), a body of at most 16384 bytes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/coordinator_dns/doh_answer.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::coordinator_dns {

inline constexpr std::uint16_t kCoordinatorPort = 11010;
inline constexpr std::chrono::milliseconds kLookupBudget{1000};
inline constexpr std::chrono::milliseconds kRequestTimeout{900};
inline constexpr std::chrono::seconds kFailureLifetime{5};

struct CoordinatorDnsSettings {
  std::string host = "coordinator.velmora.net";  // lower case
  // The resolver's JSON endpoint with the query for `host`'s A records.
  std::string resolver_url = "https://dns.google/resolve?name=coordinator.velmora.net&type=A";
  std::string ca_file;  // extra authorities to trust; empty: the system's alone
};

// Replaces the process's settings and empties its cache (for tests and embedders; before the first lookup).
void set_coordinator_dns_settings(CoordinatorDnsSettings settings, velmora::async::Clock& clock = velmora::async::real_clock());

// The list to use instead of `addresses` (taken over), for a URL of `scheme` and `host` whose addresses carry `port`.
boost::asio::awaitable<std::vector<SocketAddr>> coordinator_dns_fallback(std::string scheme, std::string host,
                                                                         std::uint16_t port,
                                                                         std::vector<SocketAddr> addresses);

// Stores `addresses` as a lookup's result fresh for `lifetime` (for benchmarks of the cached call).
void seed_coordinator_dns_cache(std::vector<boost::asio::ip::address_v4> addresses, std::chrono::seconds lifetime);

// The number of HTTPS requests the fallback has started in this process (for tests and benchmarks).
std::uint64_t coordinator_dns_request_count();

}  // namespace tarnwick::coordinator_dns
