#pragma once
// The compiled ACL of an instance and the verdict for one packet on one chain, with the three tables beside the
// rules: the rule cache (a verdict per flow, made new with every rule set), the rate-limit buckets and the
// connection-tracking table (both handed from each rule set to the next, as are the global counters).
//
// Rules of each chain type are kept in evaluation order: enabled chains in configuration order, each chain's
// enabled rules sorted by priority (highest first, stable). The first match decides; without one, the chain type's
// default (that of the first configured chain of the type, enabled or not; Allow without one).
//
// Buckets are keyed by (chain, priority, position among the rules of equal priority, rate, burst): no rule borrows
// another's limit, a changed limit gets a new bucket at reload and an unchanged rule keeps its bucket and tokens.
// A cache hit whose bucket was swept drops its cache entry and walks the rules again. At most 65,536 connections
// are tracked; beyond that a stateful verdict is kept but its flow goes untracked (warned, rate-limited).
//
// Threads: process_packet may run on any number of threads at once. create() starts the two maintenance tasks on
// `executor`; releasing the processor cancels them, so release it on that executor's thread (or after it stopped).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/acl/acl_rule.hpp"
#include "tarnwick/acl/token_bucket.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/striped_shared_mutex.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/flat_hash_map.hpp"

namespace tarnwick::acl {

inline constexpr std::size_t kRuleCacheLimit = 1024;
inline constexpr std::size_t kConnTrackLimit = 65536;

// The global counters: a key counts as present once it was counted. Counts saturate. Counting is spread over
// stripes (one per live thread, the first fifteen threads each the only writer of its own) so that threads do not
// fight over one cache line and mostly count without a locked instruction; a read sums the stripes.
class AclCounters {
 public:
  void increment(AclStatKey key);
  // One more of each key, in one look-up of this thread's stripe (a verdict counts four keys).
  void increment(std::initializer_list<AclStatKey> keys);
  // The counted keys in key order, with their counts.
  std::vector<std::pair<AclStatKey, std::uint64_t>> snapshot() const;
  std::optional<std::uint64_t> get(AclStatKey key) const;

 private:
  static constexpr std::size_t kStripes = 16;
  static constexpr std::size_t kKeys = static_cast<std::size_t>(AclStatKey::Count);
  struct alignas(64) Stripe {
    std::array<std::atomic<std::uint64_t>, kKeys> counts{};
  };
  std::array<Stripe, kStripes> stripes_{};
  std::array<std::atomic<bool>, kKeys> counted_{};
};

struct BucketKey {
  std::int32_t chain = 0;
  std::uint32_t priority = 0;
  std::uint32_t position = 0;
  std::uint32_t rate = 0;
  std::uint32_t burst = 0;
  bool operator==(const BucketKey&) const = default;
};
struct BucketKeyHash {
  std::size_t operator()(const BucketKey& k) const;
};
struct BucketSlot {
  TokenBucketPtr bucket;
  velmora::async::MonoTime last_use;
};
using BucketTable = velmora::async::ShardedMap<BucketKey, BucketSlot, BucketKeyHash>;
// A tracked connection's key: source and destination, each an address (with its family) and a port. Binary, so
// that a new flow builds and hashes it without formatting text.
struct ConnKey {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool src_v6 = false;
  bool dst_v6 = false;
  static ConnKey of(const boost::asio::ip::address& src, std::uint16_t src_port, const boost::asio::ip::address& dst,
                    std::uint16_t dst_port);
  static ConnKey of(const PacketInfo& packet);
  // Sets the key in place, by whole words: keys are hashed and compared right after they are made, by loads that
  // would wait for narrower stores they overlap (as a copy of a fresh key would).
  void assign(const boost::asio::ip::address& src, std::uint16_t src_port, const boost::asio::ip::address& dst,
              std::uint16_t dst_port);
  // "10.0.0.2:5->10.0.0.1:80", for log lines.
  std::string text() const;
  // Compared as the 38 bytes it is (no padding): a few word compares instead of four calls to memcmp.
  bool operator==(const ConnKey& o) const { return std::memcmp(this, &o, sizeof(ConnKey)) == 0; }
};
static_assert(std::has_unique_object_representations_v<ConnKey>);
struct ConnKeyHash {
  std::size_t operator()(const ConnKey& k) const;
};
// The flow's hash with `extra` (what a table's key holds besides the flow) folded in; a flow and its reply differ.
std::uint64_t flow_hash(const ConnKey& k, std::uint64_t extra);

// A tracked connection. What its first packet set never changes; what later packets change are atomics, so that
// the packets of a flow, from any thread, update it without a lock. The rule cache keeps a reference to it: the
// expiry marks it gone when it leaves the table, and holders of a gone connection look its key up again.
class TrackedConnection {
 public:
  TrackedConnection(const PacketInfo& first, std::uint64_t now_seconds);
  // A later packet of the flow: seen now, counted, the connection established.
  void seen_again(std::uint64_t now_seconds, std::uint64_t bytes);
  std::uint64_t last_seen() const { return last_seen_.load(std::memory_order_relaxed); }
  void mark_gone() { gone_.store(true, std::memory_order_relaxed); }
  bool gone() const { return gone_.load(std::memory_order_relaxed); }
  // The connection as the statistics answer lists it.
  ::acl::ConnTrackEntry entry() const;

 private:
  const boost::asio::ip::address src_addr_;
  const boost::asio::ip::address dst_addr_;
  const std::uint16_t src_port_;
  const std::uint16_t dst_port_;
  const std::int32_t protocol_;
  const std::uint64_t created_at_;
  std::atomic<bool> gone_{false};
  // last_seen changes once a second and established_ once: a line of their own.
  alignas(64) std::atomic<std::uint64_t> last_seen_;
  std::atomic<bool> established_{false};
  // The counts every packet adds, spread over a few lines by thread (threads judging the same flow at once would
  // otherwise all add on one line); a read sums them.
  struct alignas(64) Counts {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  std::array<Counts, 4> counts_{};
};
using TrackedConnectionPtr = std::shared_ptr<TrackedConnection>;
// Looked up by the first packets of tracked flows, from any thread: readers must not write a shared lock word.
using ConnTrackTable =
    velmora::async::ShardedMap<ConnKey, TrackedConnectionPtr, ConnKeyHash, std::equal_to<ConnKey>,
                               velmora::FlatHashMap<ConnKey, TrackedConnectionPtr, ConnKeyHash>,
                               velmora::async::StripedSharedMutex>;

// A packet as the data path reads it from the IP header: the flow's key (unset ports 0), which of its ports the
// packet has, its protocol (a Protocol value below Any) and its size. No groups.
struct FlowFacts {
  ConnKey flow;
  std::int32_t protocol = 0;
  bool src_port = false;
  bool dst_port = false;
  std::uint64_t packet_size = 0;
  // The same packet as a full record (with no groups).
  PacketInfo info() const;
};

// A packet's group lists, in a rule-cache key whose packet has any.
struct CacheGroups {
  GroupList src;
  GroupList dst;
};
// One cache line (the table aligns its slots to lines): a hit compares the key in the slot's first line and reads
// the entry in its second.
struct RuleCacheKey {
  ConnKey flow;  // addresses and ports (unset ports 0)
  std::uint8_t chain = 0;
  // The packet's protocol; values beyond Any are one value here (no rule tells them apart: only Any matches them).
  std::uint8_t protocol = 0;
  // Of the fields above and the groups, set by seal() once they are: the shard and the table both hash a key.
  std::size_t hash = 0;
  // None when the packet has no groups on either side.
  std::shared_ptr<const CacheGroups> groups;
  static std::uint8_t protocol_of(std::int32_t protocol);
  RuleCacheKey& seal();
  // Inline: a hit compares once, and most keys have no groups.
  bool operator==(const RuleCacheKey& o) const {
    if (hash != o.hash || chain != o.chain || protocol != o.protocol || !(flow == o.flow)) return false;
    return groups == o.groups || same_groups_as(o);
  }

 private:
  bool same_groups_as(const RuleCacheKey& other) const;
};
static_assert(sizeof(RuleCacheKey) == 64);
struct RuleCacheKeyHash {
  std::size_t operator()(const RuleCacheKey& k) const { return k.hash; }
};
// A monotonic instant that hits of one entry refresh at once (under the cache shard's shared lock).
class AtomicInstant {
 public:
  AtomicInstant() = default;
  explicit AtomicInstant(velmora::async::MonoTime t) : ns_(t.time_since_epoch().count()) {}
  AtomicInstant(const AtomicInstant& other) : ns_(other.ns_.load(std::memory_order_relaxed)) {}
  AtomicInstant& operator=(const AtomicInstant& other) {
    ns_.store(other.ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  velmora::async::MonoTime get() const {
    return velmora::async::MonoTime(velmora::async::Duration(ns_.load(std::memory_order_relaxed)));
  }
  // Stores only a change: hits within one coarse tick leave the line unwritten.
  void set(velmora::async::MonoTime t) const {
    const auto v = t.time_since_epoch().count();
    if (ns_.load(std::memory_order_relaxed) != v) ns_.store(v, std::memory_order_relaxed);
  }

 private:
  mutable std::atomic<velmora::async::Duration::rep> ns_{0};
};

struct RuleCacheEntry {
  // A stateful Allow tracks its flow (the key's): the connection as tracked when the entry was made (none while
  // the table was full).
  TrackedConnectionPtr conn;
  AtomicInstant last_use;
  Action verdict = Action::Noop;
  // The matched rule's place in its chain's list (its bucket and statistics are the rule's); -1 for a default.
  std::int32_t rule = -1;
  bool tracked = false;
};
// Every packet reads it from whichever thread judges it: readers must not write a shared lock word, and a hit
// should touch one slot (a flat table) rather than a bucket and a node.
using RuleCache = velmora::async::ShardedMap<RuleCacheKey, RuleCacheEntry, RuleCacheKeyHash, std::equal_to<RuleCacheKey>,
                                             velmora::FlatHashMap<RuleCacheKey, RuleCacheEntry, RuleCacheKeyHash,
                                                                  std::equal_to<RuleCacheKey>, 64>,
                                             velmora::async::StripedSharedMutex>;

// A thread's memo of its last cache hit on a chain (acl_processor.cpp).
struct HitMemo;

// What a rule set hands to the next.
struct AclTables {
  std::shared_ptr<ConnTrackTable> conn_track;
  std::shared_ptr<BucketTable> buckets;
  std::shared_ptr<AclCounters> counters;
};

class AclProcessor {
 public:
  // Compiles `acl` (none: no rules, every default Allow); tables not given are made empty. Logs
  // "ACL rules built: {} inbound, {} outbound, {} forward". `clock` must outlive the processor.
  static std::shared_ptr<AclProcessor> create(const std::optional<::acl::Acl>& acl, std::optional<AclTables> tables,
                                              const boost::asio::any_io_executor& executor,
                                              velmora::async::Clock& clock);
  ~AclProcessor();
  AclProcessor(const AclProcessor&) = delete;
  AclProcessor& operator=(const AclProcessor&) = delete;

  // The verdict, counted into the rule cache, the rule statistics, the buckets and connection tracking. A chain
  // other than the three gives Drop, counted nowhere.
  Action process_packet(const PacketInfo& packet, ChainType chain);
  // The same for a caller that has read the coarse monotonic time already (the filter reads the clock once a
  // packet).
  Action process_packet(const PacketInfo& packet, ChainType chain, velmora::async::MonoTime now);
  // The same for a packet read as its flow's facts, for a processor whose rules name no groups (the verdict then
  // never depends on them): the data path's packets, without addresses as objects unless the rules are walked.
  Action process_flow(const FlowFacts& facts, ChainType chain, velmora::async::MonoTime now);
  void increment_stat(AclStatKey key) { tables_.counters->increment(key); }

  const AclTables& tables() const { return tables_; }
  // Whether any rule names groups: without one, verdicts never depend on the packet's group lists (callers may
  // leave them empty and spare the lookups).
  bool uses_groups() const { return uses_groups_; }
  const std::vector<CompiledRule>& rules(ChainType chain) const;
  Action default_action(ChainType chain) const;
  std::size_t cache_size() const { return cache_->len(); }
  // The statistics answer: every compiled rule (inbound, outbound, forward) with its counts, the tracked
  // connections, and the counted keys plus CacheSize and CacheMaxSize, ordered by name.
  ::acl::AclStats stats() const;

  // One pass of each maintenance step, for the tasks and for tests.
  void cleanup_cache(std::size_t limit);
  void maintain_cache_and_buckets_once();
  void expire_connections_once();

 private:
  AclProcessor(velmora::async::Clock& clock, AclTables tables);
  // (allowed, bucket present)
  std::pair<bool, bool> check_rate_limit(const BucketKey& key, bool create, velmora::async::MonoTime now);
  BucketKey bucket_of(std::size_t chain_index, std::size_t rule_index) const;
  // The packet counted on its flow's connection (made by the first packet); none when the table is full.
  TrackedConnectionPtr update_conn_track(const ConnKey& key, const PacketInfo& packet);
  void cache_result(RuleCacheKey key, RuleCacheEntry entry);
  Action walk_rules(const PacketInfo& packet, ChainType chain, RuleCacheKey key, velmora::async::MonoTime now);

  // The verdict from this thread's memo of its last hit when it still stands (same processor, same flow, same
  // coarse tick, no entry removed or replaced since): the hit the table would give, counted the same way, without
  // the table. True when it answered.
  bool answer_from_memo(HitMemo& memo, const RuleCacheKey& key, std::uint64_t size, velmora::async::MonoTime now,
                        Action& verdict);
  // The packet's full record: the one given, or made from the flow's facts the first time a step needs it (a miss
  // walks the rules; a tracked flow's first packet makes its connection).
  class PacketSource {
   public:
    explicit PacketSource(const PacketInfo& given) : given_(&given) {}
    explicit PacketSource(const FlowFacts& facts) : facts_(&facts) {}
    const PacketInfo& info() {
      if (!given_) given_ = &built_.emplace(facts_->info());
      return *given_;
    }

   private:
    const PacketInfo* given_ = nullptr;
    const FlowFacts* facts_ = nullptr;
    std::optional<PacketInfo> built_;
  };
  // The verdict for a key not yet sealed: the memo, the cache, then the rules (sealed before the memo: its hash
  // turns other flows away at once).
  Action judge(RuleCacheKey& key, std::uint64_t size, PacketSource& packet, ChainType chain,
               velmora::async::MonoTime now);
  // A hit of `entry` under `key` at `now`, kept as this thread's memo of the chain.
  void remember_hit(HitMemo& memo, const RuleCacheKey& key, const RuleCacheEntry& entry, velmora::async::MonoTime now);
  // After an entry left the cache or was replaced: memos made before (under the shard's shared lock, so before the
  // change) no longer stand.
  void cache_changed() { cache_generation_.fetch_add(1, std::memory_order_acq_rel); }

  velmora::async::Clock& clock_;
  boost::asio::any_io_executor executor_;
  AclTables tables_;
  // Sixteen shards: each has a lock of seventeen lines that every hit touches two of; with sixty-four the locks
  // alone filled the first-level cache (readers never wait on each other, only on an insert into their shard).
  std::shared_ptr<RuleCache> cache_ = std::make_shared<RuleCache>(16);
  std::array<std::vector<CompiledRule>, 3> rules_;      // Inbound, Outbound, Forward
  std::array<std::vector<std::uint32_t>, 3> positions_;  // each rule's place among its equal priorities
  std::array<Action, 3> defaults_{Action::Allow, Action::Allow, Action::Allow};
  bool uses_groups_ = false;
  std::atomic<std::int64_t> last_conn_warn_ns_{std::numeric_limits<std::int64_t>::min()};
  std::vector<velmora::async::TaskHandle<void>> tasks_;
  // Last, behind the fields every packet reads (which keep their lines): unique among every processor ever made
  // (an address may be reused), the memos name their processor by it.
  std::uint64_t id_ = 0;
  // Read by memo hits, written only when an entry leaves or is replaced.
  std::atomic<std::uint64_t> cache_generation_{0};
};
using AclProcessorPtr = std::shared_ptr<AclProcessor>;

}  // namespace tarnwick::acl
