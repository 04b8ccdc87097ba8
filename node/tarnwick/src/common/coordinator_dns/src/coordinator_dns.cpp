#include "tarnwick/coordinator_dns/coordinator_dns.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "velmora/async/abandonable_call.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/http/client.hpp"

namespace tarnwick::coordinator_dns {
namespace {

enum class CacheState { Empty, Failed, Resolved };

struct Cache {
  velmora::async::Mutex lock;  // held from the freshness check through the lookup to the store
  CacheState state = CacheState::Empty;
  std::vector<boost::asio::ip::address_v4> resolved;
  velmora::async::MonoTime expires_at{};
};

struct Process {
  std::mutex settings_mutex;  // guards settings and clock
  CoordinatorDnsSettings settings;
  velmora::async::Clock* clock = &velmora::async::real_clock();
  Cache cache;
  std::atomic<std::uint64_t> requests{0};
};

// Never destroyed: a lookup may still be running on its pool when the process ends.
Process& process() {
  static auto* p = new Process;
  return *p;
}

velmora::async::BlockingPool& lookup_pool() {
  static auto* pool = new velmora::async::BlockingPool(1, 4);
  return *pool;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_host(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool triggered(const std::string& scheme, const std::string& host, std::uint16_t port,
               const std::vector<SocketAddr>& addresses, const std::string& coordinator) {
  if (std::getenv("VELMORA_PARENT_PID") == nullptr) return false;
  if (!same_host(host, coordinator)) return false;
  if (port != kCoordinatorPort) return false;
  if (scheme != "tcp" && scheme != "udp") return false;
  return std::any_of(addresses.begin(), addresses.end(), [](const SocketAddr& a) {
    return a.address().is_v4() && is_placeholder_ipv4(a.address().to_v4());
  });
}

// The whole exchange and the reading of its answer, on a pool thread.
velmora::Result<DohAnswer, std::string> look_up(const CoordinatorDnsSettings& settings) {
  velmora::http::Request request;
  request.url = settings.resolver_url;
  request.protocols = "https";
  request.headers = {"Accept: */*"};
  request.ca_file = settings.ca_file;
  request.proxy = std::nullopt;
  request.timeout = kLookupBudget;
  request.response_timeout = kRequestTimeout;
  request.max_body = kMaxBody;
  auto response = velmora::http::perform(request);
  if (!response) return velmora::err(std::move(response.error().message));
  if (response->status >= 400 && response->status <= 599) return velmora::err(std::string("HTTP status ") + std::to_string(response->status));
  return read_doh_answer(response->body, settings.host);
}

}  // namespace

void set_coordinator_dns_settings(CoordinatorDnsSettings settings, velmora::async::Clock& clock) {
  auto& p = process();
  std::lock_guard lock(p.settings_mutex);
  p.settings = std::move(settings);
  p.clock = &clock;
  p.cache.state = CacheState::Empty;
  p.cache.resolved.clear();
}

void seed_coordinator_dns_cache(std::vector<boost::asio::ip::address_v4> addresses, std::chrono::seconds lifetime) {
  auto& p = process();
  std::lock_guard lock(p.settings_mutex);
  p.cache.state = CacheState::Resolved;
  p.cache.resolved = std::move(addresses);
  p.cache.expires_at = p.clock->now() + lifetime;
}

std::uint64_t coordinator_dns_request_count() { return process().requests.load(); }

boost::asio::awaitable<std::vector<SocketAddr>> coordinator_dns_fallback(std::string scheme, std::string host,
                                                                         std::uint16_t port,
                                                                         std::vector<SocketAddr> addresses) {
  auto& p = process();
  CoordinatorDnsSettings settings;
  velmora::async::Clock* clock = nullptr;
  {
    std::lock_guard lock(p.settings_mutex);
    settings = p.settings;
    clock = p.clock;
  }
  if (!triggered(scheme, host, port, addresses, settings.host)) co_return addresses;

  auto guard = co_await p.cache.lock.lock();
  Cache& cache = p.cache;
  if (cache.state != CacheState::Empty && clock->now() < cache.expires_at) {
    if (cache.state == CacheState::Failed) co_return addresses;
    co_return merge_coordinator_addrs(addresses, cache.resolved, port);
  }
  p.requests.fetch_add(1);
  auto call = [settings] { return look_up(settings); };
  auto finished = co_await velmora::async::run_abandonable(lookup_pool(), call);
  if (!finished || !*finished) {
    cache.state = CacheState::Failed;
    cache.resolved.clear();
    cache.expires_at = clock->now() + kFailureLifetime;
    co_return addresses;
  }
  DohAnswer answer = std::move(**finished);
  cache.state = CacheState::Resolved;
  cache.resolved = std::move(answer.addresses);
  cache.expires_at = clock->now() + std::chrono::seconds(answer.lifetime_seconds);
  co_return merge_coordinator_addrs(addresses, cache.resolved, port);
}

}  // namespace tarnwick::coordinator_dns
