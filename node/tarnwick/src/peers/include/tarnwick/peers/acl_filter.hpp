#pragma once
// The instance's packet filter on the peer manager's data path: every Data packet the local stack sends (chain
// Outbound) and every one received from a peer (Inbound when it is for one of the node's own addresses, Forward
// otherwise) gets a verdict from the current rule set, which a reload swaps atomically while traffic flows
// (connection tracking, buckets and counters carried over).
//
// Beside the rules it keeps a short-lived table of flows this node sent out and the Outbound rules let go: their
// replies pass even where the receiving chain drops them. A record lives 30 to 60 s after the last packet that
// refreshed it.
//
// A received packet whose source is the virtual address the route assigns to a peer other than the sender named
// in its header is dropped on its chain (counted as a drop there) before rules and records are asked. Sources in
// proxied networks are not checked: several peers may announce the same network.
//
// Threads: filter_packet may run on any thread at once and never waits; reload_rules and create run on the
// instance's executor (they start tasks on it).

#include <atomic>
#include <mutex>
#include <vector>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/acl/acl_processor.hpp"
#include "tarnwick/common/rate_limited_log.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/striped_shared_mutex.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/flat_hash_map.hpp"

namespace tarnwick::peers {

// The key of an allow record: the flow as the key describes it (first address and port in the source places),
// its protocol, and which of its ports the packet had (an absent port differs from port 0). Binary and hashed once
// (the shard and the table both hash a key): every sent packet of an allowed flow looks its record up.
struct FlowKey {
  acl::ConnKey flow;
  std::uint8_t protocol = 0;  // see RuleCacheKey::protocol_of
  std::uint8_t ports = 0;     // bit 0: the first port present, bit 1: the second
  std::uint64_t hash = 0;
  // The key of a packet as it came, or of the reply it expects (source and destination swapped).
  static FlowKey of(const acl::PacketInfo& packet, bool reply);
  static FlowKey of(const acl::FlowFacts& packet, bool reply);
  // The same with no hash yet (a memo's hit needs none): seal() sets it.
  static FlowKey unhashed(const acl::FlowFacts& packet, bool reply);
  void seal();
  // Equal but for the hash.
  bool same_flow(const FlowKey& other) const;
  bool operator==(const FlowKey& o) const { return std::memcmp(this, &o, sizeof(FlowKey)) == 0; }
};
static_assert(std::has_unique_object_representations_v<FlowKey>);
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const { return k.hash; }
};

// The flow of the IP packet in `packet` read the way tunnel::parse_ip_flow reads it (the same packets are
// unreadable, the same fields come out, with no groups), but straight into the key's bytes: the filter's path for
// rule sets that name no groups. False for a packet parse_ip_flow refuses.
bool read_flow_facts(const tunnel::ZCPacket& packet, acl::FlowFacts& facts);

class AclFilter {
 public:
  struct Lookups {
    // The groups of a peer (empty for one the route does not know).
    tunnel::PeerGroupsLookup groups;
    // The peer the route assigns this exact virtual address to, when any (proxied networks do not count).
    std::function<std::optional<std::uint32_t>(const boost::asio::ip::address&)> virtual_owner;
  };
  enum class Way : std::uint8_t { Send, Receive };

  // Off, with a rule set of no rules (every default Allow); starts the allow-record sweep on `executor`.
  static std::shared_ptr<AclFilter> create(global_ctx::GlobalCtxPtr ctx, boost::asio::any_io_executor executor,
                                           Lookups lookups);
  ~AclFilter();
  AclFilter(const AclFilter&) = delete;
  AclFilter& operator=(const AclFilter&) = delete;

  // None switches the filter off (the rule set stays for the statistics); an Acl installs a new rule set that
  // shares the tables of the current one. Both empty the allow records.
  void reload_rules(const std::optional<::acl::Acl>& acl);
  // True: let the packet go on. Non-Data packets and packets without a readable IP header pass.
  bool filter_packet(const tunnel::ZCPacket& packet, Way way);

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  acl::AclProcessorPtr processor() const { return processor_.load(std::memory_order_acquire); }
  std::size_t allow_record_count() const { return allow_records_->len(); }
  // One pass of the sweep: removes the records last seen 30 s or more ago.
  void sweep_allow_records_once();

 private:
  AclFilter(global_ctx::GlobalCtxPtr ctx, boost::asio::any_io_executor executor, Lookups lookups);
  // The node's own overlay addresses as key bytes, this thread's copy, read anew once the context's version of
  // them moved (a copy per thread: readers share no written line, and no shared pointer is loaded a packet).
  struct OwnAddresses {
    std::uint64_t filter = 0;  // none
    std::uint64_t version = 0;
    std::uint32_t v4 = 0;  // the four bytes as they lie in the key
    std::array<std::uint8_t, 16> v6{};
    std::array<std::uint8_t, 16> public_v6{};
    bool has_v4 = false;
    bool has_v6 = false;
    bool has_public_v6 = false;
  };
  const OwnAddresses& own_addresses() const;
  acl::ChainType receive_chain(const acl::ConnKey& flow) const;
  void count_verdict(acl::Action action, acl::ChainType chain, acl::AclCounters& counters) const;
  void install(acl::AclProcessorPtr next);
  void release_retired();
  // Sets the record of `key` to `now` when there is one; true when there was. Seals `key` unless this thread's memo
  // answered.
  bool refresh_allow_record(FlowKey& key, velmora::async::MonoTime now);
  // This thread's memo: `key`'s record says `now`, as of `generation` (read before the record was).
  void remember_record(const FlowKey& key, velmora::async::MonoTime now, std::uint64_t generation) const;

  // Emptied allow records (a reload, a sweep that removed any) make every thread's memo of a record stale.
  void records_changed() { records_generation_.fetch_add(1, std::memory_order_acq_rel); }

  const global_ctx::GlobalCtxPtr ctx_;
  // Unique among every filter ever made: the threads' memos of a record name their filter by it.
  const std::uint64_t id_;
  // Read by every sent packet, written at reloads and sweeps: a line of its own.
  alignas(64) std::atomic<std::uint64_t> records_generation_{0};
  const boost::asio::any_io_executor executor_;
  const Lookups lookups_;
  std::atomic<bool> enabled_{false};
  // Its owner, for the statistics and the next reload.
  std::atomic<acl::AclProcessorPtr> processor_;
  // The same processor for the packet path, which reads it under the thread's hazard cell: a shared_ptr load
  // takes the atomic's lock bit and the count, words that every judging thread writes.
  std::atomic<acl::AclProcessor*> current_{nullptr};
  // Replaced processors a packet may still be judging with: released on the executor once no cell names them
  // (at the next reload or allow-record sweep).
  std::mutex retired_mutex_;
  std::vector<acl::AclProcessorPtr> retired_;
  // Every sent packet of an allowed flow reads its record; the striped shard locks keep those readers from
  // writing memory they share.
  using AllowRecords = velmora::async::ShardedMap<FlowKey, velmora::async::MonoTime, FlowKeyHash, std::equal_to<FlowKey>,
                                                  velmora::FlatHashMap<FlowKey, velmora::async::MonoTime, FlowKeyHash>,
                                                  velmora::async::StripedSharedMutex>;
  std::shared_ptr<AllowRecords> allow_records_;
  common::RateLimitedLog log_;
  velmora::async::TaskHandle<void> sweep_task_;
};

}  // namespace tarnwick::peers
