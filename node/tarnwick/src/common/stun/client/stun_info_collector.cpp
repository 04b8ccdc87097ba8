/*
 * Keeps a current picture of this host's NAT types and public addresses and serves it to many
 * reader threads at low cost. Three loops, for UDP, TCP and IPv6, run detections in the
 * background, store their results in shared guarded values and then raise a common version
 * counter. Readers take that counter first and rebuild their StunInfo from the stored values when
 * it has moved. The loops start with the first query rather than with construction, need an
 * executor, and do not start again after stop_tasks. Port mapping queries run in the caller's
 * coroutine and use the stored results only to choose servers.
 */
#include "tarnwick/stun_client/stun_info_collector.hpp"

#include <set>

#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/network/p2p_bind.hpp"
#include "tarnwick/stun_client/stun_server_resolver.hpp"
#include "tarnwick/stun_client/tcp_stun_client.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::stun_client {
namespace asio = boost::asio;
using ::common::NatType;
namespace {

constexpr std::string_view kTarget = "tarnwick::common::stun";

using Version = std::shared_ptr<std::atomic<std::uint64_t>>;

// Every collector counts its versions from 0, so the version alone cannot tell two collectors
// apart; the id does. Relaxed order is enough because only uniqueness matters here.
std::uint64_t next_collector_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Call this after the new values are stored. The release pairs with the acquire load in
// get_stun_info, so a reader that sees the new number also sees those values; bumped earlier, old
// values could be kept under the new version.
void bump(const Version& version) { version->fetch_add(1, std::memory_order_release); }

std::string outcome_text(const velmora::Result<StunNatTypeDetectResult, common::CommonError>& r) {
  return r ? "Ok(" + debug_string(r.value()) + ")" : "Err(" + r.error().debug() + ")";
}

// The loop holds shares of the values it works on and no pointer to the collector. The clock is
// held by reference and must outlive the loop.
asio::awaitable<void> udp_nat_detect_loop(asio::any_io_executor executor,
                                          std::shared_ptr<Guarded<std::vector<std::string>>> servers,
                                          std::shared_ptr<Guarded<std::optional<StunNatTypeDetectResult>>> stored,
                                          std::shared_ptr<Guarded<velmora::async::WallTime>> stored_at,
                                          std::shared_ptr<UdpNatRefresh> refresh, Version version,
                                          velmora::async::Clock& clock) {
  for (;;) {
    // The list is loaded anew in each round, so a list stored in the meantime takes effect with
    // the next round.
    auto hosts = pick_detection_servers(servers->load());
    std::chrono::seconds wait = kNatDetectShortWait;
    velmora::Result<StunNatTypeDetectResult, common::CommonError> run = velmora::err(common::CommonError::Unknown{});
    auto socket = co_await network::bind_to_p2p_interface(executor, 0, clock);
    if (socket) {
      run = co_await detect_nat_type_with_socket(std::move(hosts), socket.value(), clock);
    } else {
      run = velmora::err(common::CommonError::IOError{socket.error()});
    }
    VELMORA_LOG_DEBUG(kTarget, "finish udp nat type detect udp_ret={}", outcome_text(run));
    // A failed round stores nothing: the former result stays in place for readers, and the loop
    // retries after the short wait.
    if (run) {
      auto result = std::move(run).value();
      VELMORA_LOG_DEBUG(kTarget, "got udp nat type detect result resp={}", debug_string(result));
      const NatType type = classify_nat_type(result);
      // The extra test has to finish before the result is stored, since readers classify the
      // stored record again and can get SymmetricEasyInc or SymmetricEasyDec only with it. The
      // local type keeps the value from before the test.
      if (type == NatType::Symmetric) co_await run_extra_bind_test(executor, result, clock);
      // Symmetric without an extra answer counts as incomplete and is retried early, like Unknown.
      const bool short_wait = type == NatType::Unknown || (type == NatType::Symmetric && !result.extra_bind_test);
      wait = short_wait ? kNatDetectShortWait : kNatDetectLongWait;
      stored_at->store(clock.wall_now());
      stored->store(std::move(result));
      bump(version);
    }
    // The refresh's stored permit ends this wait at once when a request came in while the round ran.
    co_await velmora::async::select(clock.sleep_for(wait), refresh->signal.wait());
  }
}

// Same scheme as the UDP loop, but without an extra test and without a refresh signal, so its
// sleep always runs its full length. An Unknown result is stored too, and only shortens the wait.
asio::awaitable<void> tcp_nat_detect_loop(asio::any_io_executor executor,
                                          std::shared_ptr<Guarded<std::vector<std::string>>> servers,
                                          std::shared_ptr<Guarded<std::optional<StunNatTypeDetectResult>>> stored,
                                          std::shared_ptr<Guarded<velmora::async::WallTime>> stored_at,
                                          Version version, velmora::async::Clock& clock) {
  for (;;) {
    auto hosts = pick_detection_servers(servers->load());
    auto run = co_await detect_nat_type(executor, std::move(hosts), 0, clock);
    VELMORA_LOG_DEBUG(kTarget, "finish tcp nat type detect tcp_ret={}", outcome_text(run));
    std::chrono::seconds wait = kNatDetectShortWait;
    if (run) {
      if (classify_nat_type(run.value()) != NatType::Unknown) wait = kNatDetectLongWait;
      // This time is shared with the UDP loop, so it tells when either of the two last stored a
      // result.
      stored_at->store(clock.wall_now());
      stored->store(std::move(run).value());
      bump(version);
    }
    co_await clock.sleep_for(wait);
  }
}

// Asks one server per round over a fresh IPv6 socket bound to any port. Failing to resolve, open,
// bind or get an answer leaves the address found earlier untouched.
asio::awaitable<void> ipv6_nat_detect_loop(asio::any_io_executor executor,
                                           std::shared_ptr<Guarded<std::vector<std::string>>> servers,
                                           std::shared_ptr<Guarded<std::optional<asio::ip::address_v6>>> public_ipv6,
                                           Version version, velmora::async::Clock& clock) {
  for (;;) {
    StunServerResolver resolver(servers->load(), 10, true);
    if (auto server = co_await resolver.next()) {
      auto socket = std::make_shared<asio::ip::udp::socket>(executor);
      boost::system::error_code ec;
      socket->open(asio::ip::udp::v6(), ec);
      if (!ec) socket->bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
      if (!ec) {
        StunSocketHub hub(socket, clock);
        auto client = hub.new_client(*server);
        auto answer = co_await client.bind_request(false, false);
        VELMORA_LOG_DEBUG(kTarget, "finish ipv6 udp nat type detect ret={}",
                          answer ? "Ok(" + debug_string(*answer) + ")" : "Err(" + answer.error().debug() + ")");
        // The family is checked first because to_v6 throws for an IPv4 address.
        if (answer && answer->mapped_socket_addr && answer->mapped_socket_addr->address().is_v6()) {
          public_ipv6->store(answer->mapped_socket_addr->address().to_v6());
          bump(version);
        }
      }
    }
    // The wait depends on whether an address is stored at all, not on how this round went: after
    // one success, later failures still use the wait for a known address.
    co_await clock.sleep_for(public_ipv6->load() ? kIpv6DetectKnownWait : kIpv6DetectUnknownWait);
  }
}

void add_mapped_ips(const std::optional<StunNatTypeDetectResult>& result, std::set<std::string>& out) {
  if (!result) return;
  for (const auto& r : result->stun_resps) {
    if (r.mapped_socket_addr) out.insert(r.mapped_socket_addr->address().to_string());
  }
}

}  // namespace

// One slot per thread, shared by all collectors that thread reads from. The reference is meant for
// the calling thread and ends with it.
StunInfoSlot& this_thread_stun_info_slot() {
  thread_local StunInfoSlot slot;
  return slot;
}

// The trait's defaults, for collectors that learn nothing of the kind.
asio::awaitable<StunInfoCollectorTrait::Mapping> StunInfoCollectorTrait::get_udp_port_mapping(std::uint16_t) {
  co_return velmora::err(common::CommonError::NotFound{});
}
asio::awaitable<StunInfoCollectorTrait::Mapping> StunInfoCollectorTrait::get_udp_port_mapping_with_socket(
    UdpSocketPtr) {
  co_return velmora::err(common::CommonError::NotFound{});
}
asio::awaitable<StunInfoCollectorTrait::Mapping> StunInfoCollectorTrait::get_tcp_port_mapping(std::uint16_t) {
  co_return velmora::err(common::CommonError::NotFound{});
}

::common::StunInfo assemble_stun_info(const std::optional<StunNatTypeDetectResult>& udp,
                                      const std::optional<StunNatTypeDetectResult>& tcp,
                                      const std::optional<asio::ip::address_v6>& public_ipv6,
                                      std::int64_t last_update_unix_seconds) {
  ::common::StunInfo info;
  // Without a UDP or TCP result the default message is returned, even when an IPv6 address is
  // already known.
  if (!udp && !tcp) return info;
  std::set<std::string> ips;  // ordered as text, duplicates removed
  add_mapped_ips(udp, ips);
  add_mapped_ips(tcp, ips);
  if (public_ipv6) ips.insert(public_ipv6->to_string());
  for (const auto& ip : ips) info.add_public_ip(ip);
  // Classified from the stored record at this point, so the extra bind test counts here.
  info.set_udp_nat_type(udp ? classify_nat_type(*udp) : NatType::Unknown);
  info.set_tcp_nat_type(tcp ? classify_nat_type(*tcp) : NatType::Unknown);
  info.set_last_update_time(last_update_unix_seconds);
  // TCP ports are used only when there is no UDP result at all; a UDP result without mapped ports
  // does not fall back to them.
  const auto& ports_of = udp ? *udp : *tcp;
  std::uint32_t lo = 65535, hi = 0;
  bool any = false;
  for (const auto& r : ports_of.stun_resps) {
    if (!r.mapped_socket_addr) continue;
    any = true;
    lo = std::min<std::uint32_t>(lo, r.mapped_socket_addr->port());
    hi = std::max<std::uint32_t>(hi, r.mapped_socket_addr->port());
  }
  // Mapped ports 40000 and 40007 give the range 40000 to 40007. With no mapped port the range is 0
  // to 65535, which excludes nothing, instead of the inverted start values.
  info.set_min_port(any ? lo : 0);
  info.set_max_port(any ? hi : 65535);
  return info;
}

// Starts no work; the loops wait for the first query. Without an executor they never run, and
// get_stun_info keeps returning an empty StunInfo.
StunInfoCollector::StunInfoCollector(std::vector<std::string> stun_servers, std::vector<std::string> tcp_stun_servers,
                                     std::vector<std::string> stun_servers_v6,
                                     std::optional<asio::any_io_executor> executor, velmora::async::Clock& clock)
    : stun_servers_(std::make_shared<List>(std::move(stun_servers))),
      tcp_stun_servers_(std::make_shared<List>(std::move(tcp_stun_servers))),
      stun_servers_v6_(std::make_shared<List>(std::move(stun_servers_v6))),
      udp_result_(std::make_shared<Result>()),
      tcp_result_(std::make_shared<Result>()),
      public_ipv6_(std::make_shared<Guarded<std::optional<asio::ip::address_v6>>>()),
      result_time_(std::make_shared<Guarded<velmora::async::WallTime>>(clock.wall_now())),
      refresh_(std::make_shared<UdpNatRefresh>()),
      results_version_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      id_(next_collector_id()),
      executor_(std::move(executor)),
      clock_(clock) {}

StunInfoCollector::~StunInfoCollector() { stop_tasks(); }

// May be called more than once, as the destructor calls it again. The flag is set under the same
// mutex that start_stun_routine takes, so a start running at the same time either has its loops
// cancelled here or sees the flag and spawns none.
void StunInfoCollector::stop_tasks() {
  std::lock_guard lock(tasks_mutex_);
  stopped_ = true;
  tasks_.reset();  // cancels the loops
}

// Called at the head of each query. The exchange lets exactly one caller through to spawn the
// loops; the others return at once and may read before the first results are in.
void StunInfoCollector::start_stun_routine() const {
  // A plain read first: every get_stun_info passes here, and an exchange would write the line all readers share.
  if (!executor_ || started_.load(std::memory_order_acquire) || started_.exchange(true)) return;
  std::lock_guard lock(tasks_mutex_);
  // stop_tasks can run between the exchange above and taking this lock; loops spawned after it
  // would outlast the stop.
  if (stopped_) return;
  tasks_ = std::make_unique<velmora::async::ReapedTaskSet>(*executor_);
  tasks_->spawn(udp_nat_detect_loop(*executor_, stun_servers_, udp_result_, result_time_, refresh_,
                                   results_version_, clock_),
                "udp_nat_detect_loop");
  tasks_->spawn(tcp_nat_detect_loop(*executor_, tcp_stun_servers_, tcp_result_, result_time_,
                                   results_version_, clock_),
                "tcp_nat_detect_loop");
  tasks_->spawn(ipv6_nat_detect_loop(*executor_, stun_servers_v6_, public_ipv6_, results_version_, clock_),
                "ipv6_nat_detect_loop");
}

::common::StunInfo StunInfoCollector::get_stun_info() const {
  start_stun_routine();
  // The version is read before the values: values newer than it are cached under the older version, and the next
  // call, seeing the bumped version, builds again.
  const auto version = results_version_->load(std::memory_order_acquire);
  // Id and version together name the state a cached StunInfo was built from. The lambda loads each
  // value separately, so one build may combine results of different rounds.
  return stun_info_of_version(id_, version, [&] {
    const auto udp = udp_result_->load();
    const auto tcp = tcp_result_->load();
    const auto since = result_time_->load().time_since_epoch();
    return assemble_stun_info(udp, tcp, public_ipv6_->load(),
                              std::chrono::duration_cast<std::chrono::seconds>(since).count());
  });
}

// Accepts at most one request per kUdpNatRefreshMinInterval; the first is always accepted. True
// means that a new round was asked for, not that it has finished.
bool StunInfoCollector::request_udp_nat_refresh() {
  const auto now = clock_.now();
  {
    std::lock_guard lock(refresh_->last_mutex);
    // A refused request leaves last_accepted alone, so frequent callers cannot keep pushing back
    // the next accepted one.
    if (refresh_->last_accepted && now - *refresh_->last_accepted < kUdpNatRefreshMinInterval) return false;
    refresh_->last_accepted = now;
    refresh_->signal.notify_one();
  }
  VELMORA_LOG_DEBUG(kTarget, "velmora peer UDP NAT refresh requested");
  return true;
}

// The servers that answered the latest UDP detection are tried first, with the configured list as
// the fallback when there are none.
asio::awaitable<StunInfoCollectorTrait::Mapping> StunInfoCollector::get_udp_port_mapping(std::uint16_t local_port) {
  start_stun_routine();
  // The executor of the calling coroutine is used, not executor_, so the query also works on a
  // collector that was built without one.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await stun_client::get_udp_port_mapping(executor, local_port, udp_result_->load(),
                                                       stun_servers_->load(), clock_);
}

asio::awaitable<StunInfoCollectorTrait::Mapping> StunInfoCollector::get_udp_port_mapping_with_socket(
    UdpSocketPtr socket) {
  start_stun_routine();
  co_return co_await stun_client::get_udp_port_mapping_with_socket(std::move(socket), udp_result_->load(),
                                                                   stun_servers_->load(), clock_);
}

// Looks for the mapping of local_port over TCP: each connection is made from that port, and the
// first mapped address reported is returned. NotFound covers both no candidates and no usable
// answer.
asio::awaitable<StunInfoCollectorTrait::Mapping> StunInfoCollector::get_tcp_port_mapping(std::uint16_t local_port) {
  start_stun_routine();
  auto executor = co_await asio::this_coro::executor;
  std::vector<SocketAddr> candidates;
  if (auto stored = tcp_result_->load()) candidates = available_stun_servers(*stored);
  if (candidates.empty()) {
    StunServerResolver resolver(tcp_stun_servers_->load(), 2, false);
    // Two addresses at most are resolved, which bounds how many connection attempts a caller waits
    // for when no detection result can supply servers.
    while (candidates.size() < 2) {
      auto next = co_await resolver.next();
      if (!next) break;
      candidates.push_back(*next);
    }
  }
  for (const auto& server : candidates) {
    TcpStunClient client{server, kTcpStunConnectTimeout, kTcpStunIoTimeout, local_port};
    auto answer = co_await client.bind_request(executor, clock_);
    if (!answer) {
      VELMORA_LOG_WARN(kTarget, "tcp stun bind request failed server={}", to_string(server));
      continue;
    }
    // An answer without a mapped address is no use here, so the next candidate is asked.
    if (answer->mapped_socket_addr) co_return *answer->mapped_socket_addr;
  }
  co_return velmora::err(common::CommonError::NotFound{});
}

}  // namespace tarnwick::stun_client
