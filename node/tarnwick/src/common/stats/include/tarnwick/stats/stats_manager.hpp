#pragma once
// One network instance's store of named counters with labels (no gauges, no histograms).
//
// Counters are unsigned 64-bit totals that only grow and saturate instead of wrapping. A series nobody holds a
// handle to, and that has not changed for 180 seconds, is dropped by a cleanup pass that runs at start and then
// every 60 seconds. Any thread may look up, count and snapshot at once; a lookup locks one shard, a counter
// update takes no lock. Times come from the runtime's Clock, so tests drive the cleanup with a manual clock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::stats {

enum class MetricName : std::uint8_t {
  PeerRpcClientTx, PeerRpcClientRx, PeerRpcServerTx, PeerRpcServerRx, PeerRpcDurationMs, PeerRpcErrors,
  TrafficBytesTx, TrafficBytesTxByInstance, TrafficBytesRx, TrafficBytesRxByInstance,
  TrafficControlBytesTx, TrafficControlBytesTxByInstance, TrafficControlBytesRx, TrafficControlBytesRxByInstance,
  TrafficBytesForwarded, TrafficControlBytesForwarded, TrafficBytesSelfTx, TrafficBytesSelfRx,
  TrafficBytesForeignForwardRx, TrafficBytesForeignForwardTx, TrafficBytesForeignForwardForwarded,
  TrafficPacketsTx, TrafficPacketsTxByInstance, TrafficPacketsRx, TrafficPacketsRxByInstance,
  TrafficControlPacketsTx, TrafficControlPacketsTxByInstance, TrafficControlPacketsRx,
  TrafficControlPacketsRxByInstance, TrafficPacketsForwarded, TrafficControlPacketsForwarded,
  TrafficPacketsSelfTx, TrafficPacketsSelfRx, TrafficPacketsForeignForwardRx, TrafficPacketsForeignForwardTx,
  TrafficPacketsForeignForwardForwarded, UdpBroadcastRelayPacketsCaptured, UdpBroadcastRelayPacketsIgnored,
  UdpBroadcastRelayPacketsForwarded, UdpBroadcastRelayPacketsForwardFailed, CompressionBytesRxBefore,
  CompressionBytesRxAfter, CompressionBytesTxBefore, CompressionBytesTxAfter, TcpProxyConnect,
};
inline constexpr std::size_t kMetricNameCount = 45;
// The metric's fixed text, e.g. "peer_rpc_client_tx".
std::string_view to_string(MetricName name);

enum class LabelKey : std::uint8_t {
  NetworkName, ToInstanceId, FromInstanceId, SrcPeerId, DstPeerId, ServiceName, MethodName, Protocol, Direction,
  CompressionAlgo, ErrorType, Status, DstIp, MappedDstIp,
};
inline constexpr std::size_t kLabelKeyCount = 14;
// The label's key text, e.g. "network_name".
std::string_view to_string(LabelKey key);

// One label kind with its value: peer ids (src_peer_id, dst_peer_id) render in decimal, the rest as given.
struct LabelType {
  LabelKey key;
  std::string value;

  static LabelType network_name(std::string v) { return {LabelKey::NetworkName, std::move(v)}; }
  static LabelType to_instance_id(std::string v) { return {LabelKey::ToInstanceId, std::move(v)}; }
  static LabelType from_instance_id(std::string v) { return {LabelKey::FromInstanceId, std::move(v)}; }
  static LabelType src_peer_id(std::uint32_t id) { return {LabelKey::SrcPeerId, std::to_string(id)}; }
  static LabelType dst_peer_id(std::uint32_t id) { return {LabelKey::DstPeerId, std::to_string(id)}; }
  static LabelType service_name(std::string v) { return {LabelKey::ServiceName, std::move(v)}; }
  static LabelType method_name(std::string v) { return {LabelKey::MethodName, std::move(v)}; }
  static LabelType protocol(std::string v) { return {LabelKey::Protocol, std::move(v)}; }
  static LabelType direction(std::string v) { return {LabelKey::Direction, std::move(v)}; }
  static LabelType compression_algo(std::string v) { return {LabelKey::CompressionAlgo, std::move(v)}; }
  static LabelType error_type(std::string v) { return {LabelKey::ErrorType, std::move(v)}; }
  static LabelType status(std::string v) { return {LabelKey::Status, std::move(v)}; }
  static LabelType dst_ip(std::string v) { return {LabelKey::DstIp, std::move(v)}; }
  static LabelType mapped_dst_ip(std::string v) { return {LabelKey::MappedDstIp, std::move(v)}; }
};

struct Label {
  std::string key;
  std::string value;
  bool operator==(const Label&) const = default;
};

// Labels kept sorted by key (stable: equal keys stay in the order added; duplicates are kept).
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet with_label_type(LabelType label) &&;
  LabelSet with_label_type(LabelType label) const& { return LabelSet(*this).with_label_type(std::move(label)); }
  LabelSet clone() const { return *this; }
  const std::vector<Label>& labels() const { return labels_; }
  // key=value pairs joined with "," (e.g. network_name=a,src_peer_id=7).
  std::string canonical_text() const;
  bool operator==(const LabelSet&) const = default;

 private:
  std::vector<Label> labels_;
};

// What an update of one series touches: one stripe of its cell. Cells come from the manager's slab in the order
// series are made, so the counters one packet updates, which their owner makes together, share one or two cache
// lines. Each cell has kMetricStripes stripes, kMetricStripeStride cells apart (in separate 4 KiB parts of the
// slab's page), and each thread updates the stripe it was given: threads that count the same series (the workers
// of a multi-thread instance, all adding to the instance's totals) do not pull one cache line between their cores
// on every packet. A read sums the stripes (saturating at the top) and takes the latest of their update times.
struct MetricCell {
  std::atomic<std::uint64_t> value{0};
  // Monotonic time of the last update, as ticks since the clock's epoch.
  std::atomic<velmora::async::Duration::rep> last_updated{0};
};
inline constexpr std::size_t kMetricStripes = 8;
inline constexpr std::size_t kMetricStripeStride = 4096 / sizeof(MetricCell);

namespace detail {
std::size_t assign_metric_stripe();
inline thread_local std::size_t t_metric_stripe = kMetricStripes;  // none given yet
}  // namespace detail

// The stripe this thread updates: given once per thread, in turn, so that the first kMetricStripes threads that
// count have one each.
inline std::size_t this_thread_metric_stripe() {
  std::size_t stripe = detail::t_metric_stripe;
  if (stripe == kMetricStripes) stripe = detail::t_metric_stripe = detail::assign_metric_stripe();
  return stripe;
}

// The series' value: the sum of its stripes, at most 2^64 - 1 (a stripe at the top is a total at the top).
std::uint64_t metric_value(const MetricCell* cell);
// The latest update time of any stripe.
velmora::async::Duration::rep metric_last_updated(const MetricCell* cell);

class CellSlab;

// The shared state of one series: its cell, and its name and labels (a copy of its key, made once with the
// series). Held by the map and by every handle; the holder count is what the cleanup looks at. The cell goes back
// to the slab with the last holder.
struct MetricData {
  MetricData(std::shared_ptr<CellSlab> slab, MetricName name, LabelSet labels);
  ~MetricData();
  MetricData(const MetricData&) = delete;
  MetricData& operator=(const MetricData&) = delete;

  MetricCell* const cell;
  const MetricName name;
  const LabelSet labels;
  const std::string label_text;  // labels.canonical_text(), the snapshot's sort key, made once

 private:
  const std::shared_ptr<CellSlab> slab_;  // the cell's home, kept as long as the cell is
};

// An update time for MetricCounter::add: one reading of the statistics clock serves every counter that one event
// (a packet) updates, instead of one reading per counter.
using Stamp = velmora::async::Duration::rep;

// A handle on one series; holding it keeps the series from being cleaned up. It stamps updates with the
// manager's clock, which must outlive every handle (the real clock always does). Any thread may update it.
class MetricCounter {
 public:
  MetricCounter(std::shared_ptr<MetricData> data, velmora::async::Clock& clock)
      : cell_(data->cell), clock_(&clock), data_(std::move(data)) {}
  void inc() { add(1, stamp()); }
  void inc(Stamp at) { add(1, at); }
  // Adds `amount`, saturating at 2^64 - 1; refreshes the update time also when the value did not change.
  void add(std::uint64_t amount) { add(amount, stamp()); }
  // The same with `at` as the update time: stamp() of a counter of the same manager, read for the event being
  // counted (so at most a few microseconds old).
  void add(std::uint64_t amount, Stamp at) {
    MetricCell& data = cell_[this_thread_metric_stripe() * kMetricStripeStride];
    // Far from the top a plain atomic addition cannot wrap; only near it does the saturating loop run.
    if (amount < kPlainAddLimit && data.value.load(std::memory_order_relaxed) < kPlainAddLimit) {
      if (data.value.fetch_add(amount, std::memory_order_relaxed) > UINT64_MAX - amount) settle_wrapped(data);
    } else {
      add_saturating(data, amount);
    }
    data.last_updated.store(at, std::memory_order_relaxed);
  }
  // The manager's clock now, as an update time (coarse: it may lag by a scheduler tick, against an idle limit
  // of minutes).
  Stamp stamp() const { return clock_->coarse_now().time_since_epoch().count(); }
  std::uint64_t get() const { return metric_value(cell_); }
  MetricName name() const { return data_->name; }
  const LabelSet& labels() const { return data_->labels; }

 private:
  // Below this, a value plus an amount stays far from 2^64 even with many threads adding at once.
  static constexpr std::uint64_t kPlainAddLimit = std::uint64_t(1) << 62;
  static void add_saturating(MetricCell& stripe, std::uint64_t amount);
  static void settle_wrapped(MetricCell& stripe);

  // Small on purpose: owners keep the handles of a packet's counters side by side (eight in four cache lines).
  // An update reads the cell straight from the handle, without the shared state in between.
  MetricCell* cell_;
  velmora::async::Clock* clock_;
  std::shared_ptr<MetricData> data_;  // keeps the series, and with it the cell
};

struct MetricSample {
  MetricName name;
  LabelSet labels;
  std::uint64_t value = 0;
};

// One series of a snapshot as the manager holds it: its shared state (name and labels, not copied) and the value
// read.
struct MetricView {
  std::shared_ptr<const MetricData> data;
  std::uint64_t value = 0;
};

class StatsManager {
 public:
  // Starts the cleanup task on `ex` (first pass at once, then every 60 s of `clock`); dropping the manager
  // cancels it. The manager must be dropped before the io_context of `ex`.
  explicit StatsManager(const boost::asio::any_io_executor& ex,
                        velmora::async::Clock& clock = velmora::async::real_clock());
  // A manager without a cleanup task: its owner starts one with spawn_cleanup, or calls run_cleanup_pass itself.
  explicit StatsManager(velmora::async::Clock& clock = velmora::async::real_clock());
  ~StatsManager();
  StatsManager(const StatsManager&) = delete;
  StatsManager& operator=(const StatsManager&) = delete;

  MetricCounter get_counter(MetricName name, LabelSet labels);
  // Every series once, sorted by name text, then by the label set's canonical text.
  std::vector<MetricSample> get_all_metrics() const;
  // The same snapshot in the same order, without copies of the labels.
  std::vector<MetricView> get_all_metric_views() const;
  // One cleanup pass: drops series held by nobody and idle for 180 s or more, then shrinks the shards.
  void run_cleanup_pass();
  // Starts the cleanup task on `ex` (first pass at once, then every 60 s of the manager's clock) and hands its
  // handle to the caller, who keeps it while `ex` runs: dropping the handle stops the task. The task holds the
  // series only weakly and ends by itself at its first pass after the manager is gone.
  [[nodiscard]] velmora::async::TaskHandle<void> spawn_cleanup(const boost::asio::any_io_executor& ex) const;
  std::size_t series_count() const;
  // Pages (4 KiB, 256 update cells each) the manager keeps; a page none of whose series is left goes at the next
  // cleanup pass.
  std::size_t cell_pages() const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  velmora::async::Clock* clock_;
  velmora::async::TaskHandle<void> cleanup_task_;
};

}  // namespace tarnwick::stats
