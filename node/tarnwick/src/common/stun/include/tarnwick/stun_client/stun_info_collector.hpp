#pragma once
// The STUN information collector of one instance: three loops (UDP NAT type, TCP NAT type, public IPv6) keep what
// the node knows about its reachability, started by the first query and stopped when the collector goes.
//
// Threads: get_stun_info, request_udp_nat_refresh and the list setters may be called from any thread; the loops run
// on the executor given at construction (without one, no loop ever starts and the stored state stays empty). The
// queries run on the caller's executor. `clock` must outlive the collector and its loops.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "tarnwick/stun_client/nat_detect.hpp"
#include "tarnwick/stun_client/stun_info_collector_trait.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::stun_client {

inline constexpr std::chrono::seconds kUdpNatRefreshMinInterval{30};
inline constexpr std::chrono::seconds kNatDetectShortWait{10};
inline constexpr std::chrono::seconds kNatDetectLongWait{600};
inline constexpr std::chrono::seconds kIpv6DetectKnownWait{360};
inline constexpr std::chrono::seconds kIpv6DetectUnknownWait{60};

// A value read and written whole under its own lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}
  T load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;  // guards value_
  T value_;
};

// The refresh-request record: the last accepted request and the wake-up of the UDP loop (one stored permit).
struct UdpNatRefresh {
  velmora::async::Notifier signal;
  std::mutex last_mutex;                                  // guards last_accepted and the raising of signal
  std::optional<velmora::async::MonoTime> last_accepted;  // guarded by last_mutex
};

// The StunInfo of stored results (see get_stun_info); exposed for tests of the assembling rules.
::common::StunInfo assemble_stun_info(const std::optional<StunNatTypeDetectResult>& udp,
                                      const std::optional<StunNatTypeDetectResult>& tcp,
                                      const std::optional<boost::asio::ip::address_v6>& public_ipv6,
                                      std::int64_t last_update_unix_seconds);

// One assembled StunInfo per thread, tagged with the collector it came from and the results version it was built
// from: readers on many threads then take no shared lock and write no memory another reader reads. `owner` is never
// 0 and never reused by another collector; `build` runs only when this thread holds nothing for (owner, version).
struct StunInfoSlot {
  std::uint64_t owner = 0;  // 0: empty
  std::uint64_t version = 0;
  ::common::StunInfo info;
};
// The calling thread's one slot, shared by every collector of the process.
StunInfoSlot& this_thread_stun_info_slot();

template <class Build>
const ::common::StunInfo& stun_info_of_version(std::uint64_t owner, std::uint64_t version, Build&& build) {
  StunInfoSlot& slot = this_thread_stun_info_slot();
  if (slot.owner != owner || slot.version != version) {
    slot.info = build();
    slot.owner = owner;
    slot.version = version;
  }
  return slot.info;
}

class StunInfoCollector final : public StunInfoCollectorTrait,
                                public std::enable_shared_from_this<StunInfoCollector> {
 public:
  StunInfoCollector(std::vector<std::string> stun_servers, std::vector<std::string> tcp_stun_servers,
                    std::vector<std::string> stun_servers_v6,
                    std::optional<boost::asio::any_io_executor> executor = std::nullopt,
                    velmora::async::Clock& clock = velmora::async::real_clock());
  ~StunInfoCollector() override;

  ::common::StunInfo get_stun_info() const override;
  bool request_udp_nat_refresh() override;
  boost::asio::awaitable<Mapping> get_udp_port_mapping(std::uint16_t local_port) override;
  boost::asio::awaitable<Mapping> get_udp_port_mapping_with_socket(UdpSocketPtr socket) override;
  boost::asio::awaitable<Mapping> get_tcp_port_mapping(std::uint16_t local_port) override;

  void set_stun_servers(std::vector<std::string> servers) override { stun_servers_->store(std::move(servers)); }
  void set_stun_servers_v6(std::vector<std::string> servers) override { stun_servers_v6_->store(std::move(servers)); }
  std::vector<std::string> stun_servers() const override { return stun_servers_->load(); }
  std::vector<std::string> stun_servers_v6() const override { return stun_servers_v6_->load(); }
  std::vector<std::string> tcp_stun_servers() const { return tcp_stun_servers_->load(); }

  // Stored results, for the status and the tests.
  std::optional<StunNatTypeDetectResult> udp_nat_test_result() const { return udp_result_->load(); }
  std::optional<StunNatTypeDetectResult> tcp_nat_test_result() const { return tcp_result_->load(); }
  // Whether the loops run (the first query starts them once).
  bool started() const { return started_.load(); }
  // Stops the loops for good (later queries start none): for the owner of the executor, before it goes. Any thread.
  void stop_tasks();

 private:
  void start_stun_routine() const;

  using List = Guarded<std::vector<std::string>>;
  using Result = Guarded<std::optional<StunNatTypeDetectResult>>;
  std::shared_ptr<List> stun_servers_, tcp_stun_servers_, stun_servers_v6_;
  std::shared_ptr<Result> udp_result_, tcp_result_;
  std::shared_ptr<Guarded<std::optional<boost::asio::ip::address_v6>>> public_ipv6_;
  std::shared_ptr<Guarded<velmora::async::WallTime>> result_time_;
  std::shared_ptr<UdpNatRefresh> refresh_;
  // Bumped after every store of a value the StunInfo is built from (results, their time, the public IPv6).
  std::shared_ptr<std::atomic<std::uint64_t>> results_version_;
  const std::uint64_t id_;  // this collector's tag in the readers' per-thread copies
  std::optional<boost::asio::any_io_executor> executor_;
  velmora::async::Clock& clock_;
  mutable std::atomic<bool> started_{false};
  bool stopped_ = false;  // guarded by tasks_mutex_
  mutable std::mutex tasks_mutex_;                                      // guards tasks_
  mutable std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;  // the three loops
};

}  // namespace tarnwick::stun_client
