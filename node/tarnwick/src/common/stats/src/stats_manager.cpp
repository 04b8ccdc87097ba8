#include "tarnwick/stats/stats_manager.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "velmora/async/sharded_map.hpp"

namespace tarnwick::stats {
namespace {

constexpr std::array<std::string_view, kMetricNameCount> kMetricNames = {
    "peer_rpc_client_tx",
    "peer_rpc_client_rx",
    "peer_rpc_server_tx",
    "peer_rpc_server_rx",
    "peer_rpc_duration_ms",
    "peer_rpc_errors",
    "traffic_bytes_tx",
    "traffic_bytes_tx_by_instance",
    "traffic_bytes_rx",
    "traffic_bytes_rx_by_instance",
    "traffic_control_bytes_tx",
    "traffic_control_bytes_tx_by_instance",
    "traffic_control_bytes_rx",
    "traffic_control_bytes_rx_by_instance",
    "traffic_bytes_forwarded",
    "traffic_control_bytes_forwarded",
    "traffic_bytes_self_tx",
    "traffic_bytes_self_rx",
    "traffic_bytes_foreign_forward_rx",
    "traffic_bytes_foreign_forward_tx",
    "traffic_bytes_foreign_forward_forwarded",
    "traffic_packets_tx",
    "traffic_packets_tx_by_instance",
    "traffic_packets_rx",
    "traffic_packets_rx_by_instance",
    "traffic_control_packets_tx",
    "traffic_control_packets_tx_by_instance",
    "traffic_control_packets_rx",
    "traffic_control_packets_rx_by_instance",
    "traffic_packets_forwarded",
    "traffic_control_packets_forwarded",
    "traffic_packets_self_tx",
    "traffic_packets_self_rx",
    "traffic_packets_foreign_forward_rx",
    "traffic_packets_foreign_forward_tx",
    "traffic_packets_foreign_forward_forwarded",
    "udp_broadcast_relay_packets_captured",
    "udp_broadcast_relay_packets_ignored",
    "udp_broadcast_relay_packets_forwarded",
    "udp_broadcast_relay_packets_forward_failed",
    "compression_bytes_rx_before",
    "compression_bytes_rx_after",
    "compression_bytes_tx_before",
    "compression_bytes_tx_after",
    "tcp_proxy_connect",
};

constexpr std::array<std::string_view, kLabelKeyCount> kLabelKeys = {
    "network_name", "to_instance_id", "from_instance_id", "src_peer_id", "dst_peer_id",
    "service_name", "method_name",    "protocol",         "direction",   "compression_algo",
    "error_type",   "status",         "dst_ip",           "mapped_dst_ip",
};

using Ticks = velmora::async::Duration::rep;
constexpr Ticks kIdleLimit = std::chrono::duration_cast<velmora::async::Duration>(std::chrono::seconds(180)).count();
constexpr auto kCleanupInterval = std::chrono::seconds(60);

Ticks ticks(velmora::async::MonoTime t) { return t.time_since_epoch().count(); }

struct MetricKey {
  MetricName name;
  LabelSet labels;
  bool operator==(const MetricKey&) const = default;
};

struct MetricKeyHash {
  std::size_t operator()(const MetricKey& k) const {
    std::size_t h = std::hash<int>()(static_cast<int>(k.name));
    auto mix = [&h](std::string_view s) { h ^= std::hash<std::string_view>()(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const auto& l : k.labels.labels()) {
      mix(l.key);
      mix(l.value);
    }
    return h;
  }
};

std::size_t shard_count() {
  unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) return 4;
  return std::bit_ceil(std::size_t(cpus) * 4);
}

}  // namespace

std::string_view to_string(MetricName name) { return kMetricNames[static_cast<std::size_t>(name)]; }
std::string_view to_string(LabelKey key) { return kLabelKeys[static_cast<std::size_t>(key)]; }

LabelSet LabelSet::with_label_type(LabelType label) && {
  // Behind every label of the same key or a smaller one: the set stays sorted, equal keys in the order added.
  std::string key(to_string(label.key));
  auto at = std::upper_bound(labels_.begin(), labels_.end(), key,
                             [](const std::string& k, const Label& l) { return k < l.key; });
  labels_.insert(at, Label{std::move(key), std::move(label.value)});
  return std::move(*this);
}

std::string LabelSet::canonical_text() const {
  std::string out;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ',';
    out += labels_[i].key;
    out += '=';
    out += labels_[i].value;
  }
  return out;
}

namespace detail {

std::size_t assign_metric_stripe() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kMetricStripes;
}

}  // namespace detail

std::uint64_t metric_value(const MetricCell* cell) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < kMetricStripes; ++s) {
    const std::uint64_t part = cell[s * kMetricStripeStride].value.load(std::memory_order_relaxed);
    if (part > UINT64_MAX - total) return UINT64_MAX;
    total += part;
  }
  return total;
}

velmora::async::Duration::rep metric_last_updated(const MetricCell* cell) {
  auto latest = cell[0].last_updated.load(std::memory_order_relaxed);
  for (std::size_t s = 1; s < kMetricStripes; ++s) {
    latest = std::max(latest, cell[s * kMetricStripeStride].last_updated.load(std::memory_order_relaxed));
  }
  return latest;
}

void MetricCounter::add_saturating(MetricCell& stripe, std::uint64_t amount) {
  std::uint64_t current = stripe.value.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = current > UINT64_MAX - amount ? UINT64_MAX : current + amount;
    if (stripe.value.compare_exchange_weak(current, next, std::memory_order_relaxed)) break;
  }
}

void MetricCounter::settle_wrapped(MetricCell& stripe) {
  // A plain addition went past 2^64 - 1 (only possible when another thread of this stripe pushed it from below
  // the plain limit to the top meanwhile). The true total is then beyond the top for good, so the top is the
  // saturated value whatever other additions land before or after this store.
  stripe.value.store(UINT64_MAX, std::memory_order_relaxed);
}

// Pages of cells handed out in order; a cell given back is handed out again before the page goes on. Taking and
// giving back lock (series are made and dropped rarely); a cell in use is touched by its series alone.
class CellSlab {
 public:
  MetricCell* take() {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      MetricCell* cell = free_.back();
      free_.pop_back();
      return cell;
    }
    if (pages_.empty() || used_ == kCellsPerPage) {
      pages_.push_back(std::make_unique<Page>());
      used_ = 0;
    }
    return &pages_.back()->cells[used_++];
  }

  void give_back(MetricCell* cell) {
    for (std::size_t s = 0; s < kMetricStripes; ++s) {
      cell[s * kMetricStripeStride].value.store(0, std::memory_order_relaxed);
      cell[s * kMetricStripeStride].last_updated.store(0, std::memory_order_relaxed);
    }
    std::lock_guard lock(mutex_);
    free_.push_back(cell);
  }

  // Frees the pages none of whose cells is in use (the cleanup's shrink step: series that came and went give
  // their memory back).
  void shrink() {
    std::lock_guard lock(mutex_);
    std::sort(free_.begin(), free_.end());
    std::vector<MetricCell*> kept;
    for (std::size_t i = 0; i < free_.size();) {
      Page* page = page_of(free_[i]);
      std::size_t end = i;
      while (end < free_.size() && page_of(free_[end]) == page) ++end;
      // The page being filled counts only the cells it has handed out so far.
      const bool filling = !pages_.empty() && pages_.back().get() == page;
      const std::size_t handed_out = filling ? used_ : kCellsPerPage;
      if (end - i == handed_out) {
        std::erase_if(pages_, [page](const std::unique_ptr<Page>& p) { return p.get() == page; });
        if (filling) used_ = kCellsPerPage;  // the next cell starts a new page
      } else {
        kept.insert(kept.end(), free_.begin() + static_cast<std::ptrdiff_t>(i),
                    free_.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i = end;
    }
    free_ = std::move(kept);
  }

  std::size_t pages() const {
    std::lock_guard lock(mutex_);
    return pages_.size();
  }

 private:
  // A page holds kCellsPerPage cells in kMetricStripes parts of 4 KiB: stripe s of cell i is cells[s * kCellsPerPage
  // + i]. Cells are handed out from the first part.
  static constexpr std::size_t kCellsPerPage = kMetricStripeStride;
  static constexpr std::size_t kPageSize = 4096 * kMetricStripes;
  struct Page {
    alignas(kPageSize) std::array<MetricCell, kCellsPerPage * kMetricStripes> cells;
  };
  static_assert(sizeof(Page) == kPageSize);
  static Page* page_of(MetricCell* cell) {
    return reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(cell) & ~std::uintptr_t(sizeof(Page) - 1));
  }

  mutable std::mutex mutex_;  // guards the members below
  std::vector<std::unique_ptr<Page>> pages_;
  std::size_t used_ = 0;  // cells of the last page handed out so far
  std::vector<MetricCell*> free_;
};

MetricData::MetricData(std::shared_ptr<CellSlab> slab, MetricName name_of_series, LabelSet labels_of_series)
    : cell(slab->take()),
      name(name_of_series),
      labels(std::move(labels_of_series)),
      label_text(labels.canonical_text()),
      slab_(std::move(slab)) {}

MetricData::~MetricData() { slab_->give_back(cell); }

struct StatsManager::Store {
  explicit Store(std::size_t n) : map(n), slab(std::make_shared<CellSlab>()) {}
  velmora::async::ShardedMap<MetricKey, std::shared_ptr<MetricData>, MetricKeyHash> map;
  // Every series holds it too: a handle may outlive the manager.
  std::shared_ptr<CellSlab> slab;
  // Counts the changes of the set of series (bumped once a series is in the map or has left it): a snapshot whose
  // set is the last one's takes that one's order instead of sorting again. Held weakly, so that the order keeps
  // no series from the cleanup (which looks at who holds it).
  std::atomic<std::uint64_t> generation{0};
  std::mutex order_mutex;  // guards the two members below
  std::optional<std::uint64_t> order_generation;
  std::vector<std::weak_ptr<MetricData>> order;

  void cleanup(Ticks now) {
    if (now < std::numeric_limits<Ticks>::min() + kIdleLimit) return;  // not representable: skip
    Ticks cutoff = now - kIdleLimit;
    // Under each shard's exclusive lock: a series held by no handle (the map's reference alone) and idle since
    // the cut-off goes. A handle is only ever taken under the same lock, so none can appear meanwhile.
    bool removed = false;
    map.retain([cutoff, &removed](const MetricKey&, std::shared_ptr<MetricData>& data) {
      const bool keep = data.use_count() > 1 || metric_last_updated(data->cell) > cutoff;
      removed = removed || !keep;
      return keep;
    });
    if (removed) generation.fetch_add(1);
    map.shrink();
    slab->shrink();
  }
};

namespace {

// Passes that fell behind run back to back: the schedule is kept, not restarted. The store is held weakly, so
// only a pass in progress keeps it.
boost::asio::awaitable<void> cleanup_loop(std::weak_ptr<StatsManager::Store> weak, velmora::async::Clock& clock) {
  auto next = clock.now();
  for (;;) {
    {
      auto store = weak.lock();
      if (!store) co_return;
      store->cleanup(ticks(clock.now()));
    }
    next += kCleanupInterval;
    co_await clock.sleep_until(next);
  }
}

}  // namespace

StatsManager::StatsManager(velmora::async::Clock& clock)
    : store_(std::make_shared<Store>(shard_count())), clock_(&clock) {}

StatsManager::StatsManager(const boost::asio::any_io_executor& ex, velmora::async::Clock& clock)
    : StatsManager(clock) {
  cleanup_task_ = spawn_cleanup(ex);
}

velmora::async::TaskHandle<void> StatsManager::spawn_cleanup(const boost::asio::any_io_executor& ex) const {
  return velmora::async::spawn(ex, cleanup_loop(store_, *clock_), "stats cleanup");
}

StatsManager::~StatsManager() = default;

MetricCounter StatsManager::get_counter(MetricName name, LabelSet labels) {
  const MetricKey key{name, std::move(labels)};
  bool made = false;
  auto data = store_->map.get_or_insert_with(key, [this, &key, &made] {
    auto fresh = std::make_shared<MetricData>(store_->slab, key.name, key.labels);
    fresh->cell->last_updated.store(ticks(clock_->now()));
    made = true;
    return fresh;
  });
  if (made) store_->generation.fetch_add(1);
  return MetricCounter(std::move(data), *clock_);
}

std::vector<MetricView> StatsManager::get_all_metric_views() const {
  const std::uint64_t generation = store_->generation.load();
  {
    std::lock_guard lock(store_->order_mutex);
    if (store_->order_generation == generation) {
      std::vector<MetricView> out;
      out.reserve(store_->order.size());
      for (const auto& weak : store_->order) {
        auto data = weak.lock();
        if (!data) break;  // gone meanwhile: the set changed, sort again
        const std::uint64_t value = metric_value(data->cell);
        out.push_back({std::move(data), value});
      }
      if (out.size() == store_->order.size()) return out;
    }
  }
  std::vector<MetricView> taken;
  taken.reserve(store_->map.len());
  store_->map.for_each([&taken](const MetricKey&, const std::shared_ptr<MetricData>& data) {
    taken.push_back({data, metric_value(data->cell)});
  });
  // The sort keys point into the series' own state (its label text is made once, with the series): a snapshot
  // of 10,000 series builds no text.
  struct SortKey {
    std::string_view name;
    std::string_view labels;
    std::size_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    keys.push_back({to_string(taken[i].data->name), taken[i].data->label_text, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.labels < b.labels;
  });
  std::vector<MetricView> out;
  out.reserve(taken.size());
  for (const auto& key : keys) out.push_back(std::move(taken[key.index]));
  std::vector<std::weak_ptr<MetricData>> order;
  order.reserve(out.size());
  for (const auto& view : out) order.push_back(std::const_pointer_cast<MetricData>(view.data));
  std::lock_guard lock(store_->order_mutex);
  store_->order = std::move(order);
  store_->order_generation = generation;
  return out;
}

std::vector<MetricSample> StatsManager::get_all_metrics() const {
  std::vector<MetricSample> out;
  for (auto& view : get_all_metric_views()) out.push_back({view.data->name, view.data->labels, view.value});
  return out;
}

void StatsManager::run_cleanup_pass() { store_->cleanup(ticks(clock_->now())); }

std::size_t StatsManager::series_count() const { return store_->map.len(); }

std::size_t StatsManager::cell_pages() const { return store_->slab->pages(); }

}  // namespace tarnwick::stats
