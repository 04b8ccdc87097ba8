#include "tarnwick/acl/acl_processor.hpp"

#include "striped_counts.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <boost/functional/hash.hpp>
#include <fmt/format.h>

#include "velmora/log/log.hpp"

namespace tarnwick::acl {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::common::acl_processor";
constexpr auto kCacheIdle = std::chrono::seconds(15);
constexpr auto kMaintenancePeriod = std::chrono::seconds(20);
constexpr auto kBucketIdle = std::chrono::seconds(20);
constexpr std::uint64_t kConnIdleSeconds = 60;
constexpr auto kConnWarnEvery = std::chrono::seconds(10);

int chain_index(ChainType chain) {
  switch (chain) {
    case ChainType::Inbound: return 0;
    case ChainType::Outbound: return 1;
    case ChainType::Forward: return 2;
    default: return -1;
  }
}

std::size_t hash_groups(const GroupList& groups) {
  std::size_t seed = 0;
  if (!groups) return seed;
  for (const auto& g : *groups) boost::hash_combine(seed, std::hash<std::string>{}(g));
  return seed;
}

bool same_groups(const GroupList& a, const GroupList& b) {
  if (a == b) return true;
  const bool a_empty = !a || a->empty();
  const bool b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *a == *b;
}

void set_socket_addr(::common::SocketAddr& out, const boost::asio::ip::address& a, std::uint16_t port) {
  if (a.is_v4()) {
    out.mutable_ipv4()->set_addr(a.to_v4().to_uint());
  } else {
    const auto b = a.to_v6().to_bytes();
    auto part = [&](int i) {
      return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) |
             std::uint32_t(b[i + 3]);
    };
    auto* v6 = out.mutable_ipv6();
    v6->set_part1(part(0));
    v6->set_part2(part(4));
    v6->set_part3(part(8));
    v6->set_part4(part(12));
  }
  out.set_port(port);
}

// Whole seconds: the coarse calendar clock serves (a read every tracked packet makes).
std::uint64_t wall_seconds(velmora::async::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.coarse_wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

ChainType chain_of(std::int32_t value) {
  return value >= 1 && value <= 3 ? static_cast<ChainType>(value) : ChainType::Unspecified;
}

Action action_of(std::int32_t value) {
  return value == 1 ? Action::Allow : value == 2 ? Action::Drop : Action::Noop;
}

// Written as two whole words: the key is copied and hashed right after, by loads of 8 and 16 bytes, which wait
// for narrower stores they overlap.
void put_address(std::array<std::uint8_t, 16>& out, bool& v6, const boost::asio::ip::address& a) {
  v6 = a.is_v6();
  std::uint64_t words[2] = {0, 0};
  if (v6) {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(words, b.data(), 16);
  } else {
    const auto b = a.to_v4().to_bytes();
    std::uint32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    words[0] = v;
  }
  std::memcpy(out.data(), words, 16);
}

boost::asio::ip::address address_of(const std::array<std::uint8_t, 16>& bytes, bool v6) {
  if (v6) return boost::asio::ip::address_v6(bytes);
  return boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
}

std::uint64_t word_at(const std::array<std::uint8_t, 16>& bytes, std::size_t offset) {
  std::uint64_t w = 0;
  std::memcpy(&w, bytes.data() + offset, 8);
  return w;
}

// One multiply-and-fold round per word (the tables mix the sum again).
std::uint64_t mix_in(std::uint64_t seed, std::uint64_t word) {
  const unsigned __int128 m = static_cast<unsigned __int128>(seed ^ word) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}


}  // namespace

// ---- counters

void AclCounters::increment(AclStatKey key) { increment({key}); }

void AclCounters::increment(std::initializer_list<AclStatKey> keys) {
  const auto [index, owned] = detail::choose_stripe(kStripes);
  Stripe& stripe = stripes_[index];
  for (const AclStatKey key : keys) {
    const auto k = static_cast<std::size_t>(key);
    if (k >= kKeys) continue;
    detail::count_into(stripe.counts[k], 1, owned);
    if (!counted_[k].load(std::memory_order_relaxed)) counted_[k].store(true, std::memory_order_relaxed);
  }
}

std::optional<std::uint64_t> AclCounters::get(AclStatKey key) const {
  const auto k = static_cast<std::size_t>(key);
  if (k >= kKeys || !counted_[k].load(std::memory_order_relaxed)) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& s : stripes_) sum = detail::saturating_add(sum, s.counts[k].load(std::memory_order_relaxed));
  return sum;
}

std::vector<std::pair<AclStatKey, std::uint64_t>> AclCounters::snapshot() const {
  std::vector<std::pair<AclStatKey, std::uint64_t>> out;
  for (std::size_t k = 0; k < kKeys; ++k) {
    if (auto v = get(static_cast<AclStatKey>(k))) out.emplace_back(static_cast<AclStatKey>(k), *v);
  }
  return out;
}

// ---- keys

void ConnKey::assign(const boost::asio::ip::address& src_addr, std::uint16_t sport,
                     const boost::asio::ip::address& dst_addr, std::uint16_t dport) {
  put_address(src, src_v6, src_addr);
  put_address(dst, dst_v6, dst_addr);
  src_port = sport;
  dst_port = dport;
}

ConnKey ConnKey::of(const boost::asio::ip::address& src, std::uint16_t src_port, const boost::asio::ip::address& dst,
                    std::uint16_t dst_port) {
  ConnKey k;
  k.assign(src, src_port, dst, dst_port);
  return k;
}

ConnKey ConnKey::of(const PacketInfo& p) {
  return of(p.src_addr, p.src_port.value_or(0), p.dst_addr, p.dst_port.value_or(0));
}

std::string ConnKey::text() const {
  return fmt::format("{}:{}->{}:{}", address_of(src, src_v6).to_string(), src_port, address_of(dst, dst_v6).to_string(),
                     dst_port);
}

// The flow's words folded by three multiplications, the first two independent of each other (a hash per packet).
// Source and destination enter differently, so a flow and its reply do not hash alike.
std::uint64_t flow_hash(const ConnKey& k, std::uint64_t extra) {
  const auto fold = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  };
  const std::uint64_t ports = (std::uint64_t{k.src_port} << 48) | (std::uint64_t{k.dst_port} << 32) |
                              (std::uint64_t{k.src_v6} << 1) | std::uint64_t{k.dst_v6};
  const std::uint64_t low = fold(word_at(k.src, 0) ^ 0xa0761d6478bd642fULL, word_at(k.dst, 0) ^ 0xe7037ed1a0b428dbULL);
  const std::uint64_t high =
      fold(word_at(k.src, 8) ^ 0x8ebc6af09c88c6e3ULL ^ ports, word_at(k.dst, 8) ^ 0x589965cc75374cc3ULL ^ extra);
  return fold(low ^ 0x1d8e4e27c47d124fULL, high ^ ports ^ 0x9e3779b97f4a7c15ULL);
}

std::size_t ConnKeyHash::operator()(const ConnKey& k) const { return flow_hash(k, 0); }

std::size_t BucketKeyHash::operator()(const BucketKey& k) const {
  std::size_t seed = 0;
  boost::hash_combine(seed, k.chain);
  boost::hash_combine(seed, k.priority);
  boost::hash_combine(seed, k.position);
  boost::hash_combine(seed, k.rate);
  boost::hash_combine(seed, k.burst);
  return seed;
}

bool RuleCacheKey::same_groups_as(const RuleCacheKey& o) const {
  if (!groups || !o.groups) return false;
  return same_groups(groups->src, o.groups->src) && same_groups(groups->dst, o.groups->dst);
}

std::uint8_t RuleCacheKey::protocol_of(std::int32_t protocol) {
  return protocol >= 0 && protocol <= static_cast<std::int32_t>(Protocol::Any) ? static_cast<std::uint8_t>(protocol)
                                                                                : 0xff;
}

RuleCacheKey& RuleCacheKey::seal() {
  std::uint64_t seed = flow_hash(flow, (std::uint64_t{chain} << 32) | protocol);
  if (groups) {
    if (groups->src && !groups->src->empty()) seed = mix_in(seed, hash_groups(groups->src));
    if (groups->dst && !groups->dst->empty()) seed = mix_in(seed ^ 1, hash_groups(groups->dst));
  }
  hash = static_cast<std::size_t>(seed);
  return *this;
}

// ---- the processor

namespace {
std::uint64_t next_processor_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The words a memo compares: the key's addresses as they lie, its ports, families, chain and protocol folded into
// one word from the fields (a wide load over the narrow stores that just wrote them would wait for them), the
// processor and the tick.
using MemoTag = std::array<std::uint64_t, 7>;
static MemoTag memo_tag(const RuleCacheKey& key, std::uint64_t processor, velmora::async::MonoTime now) {
  MemoTag t;
  std::memcpy(&t[0], key.flow.src.data(), 16);
  std::memcpy(&t[2], key.flow.dst.data(), 16);
  t[4] = std::uint64_t{key.flow.src_port} | (std::uint64_t{key.flow.dst_port} << 16) |
         (std::uint64_t{key.flow.src_v6} << 32) | (std::uint64_t{key.flow.dst_v6} << 40) |
         (std::uint64_t{key.chain} << 48) | (std::uint64_t{key.protocol} << 56);
  t[5] = processor;
  t[6] = static_cast<std::uint64_t>(now.time_since_epoch().count());
  return t;
}

// A thread's last cache hit on a chain, as the entry was at the hit. Within one coarse tick the entry's last use
// already says `now`, so a packet of the same flow answered from here leaves the cache as the table's hit would.
// Plain data (a thread-local with a destructor is reached through a guarded call): the connection it names is
// kept alive by the thread's holder of the same chain.
struct alignas(64) HitMemo {
  MemoTag tag{};  // processor 0: none
  std::uint64_t generation = 0;
  TrackedConnection* conn = nullptr;
  // The coarse calendar second at the hit: both coarse clocks move at the same tick, so within one monotonic tick
  // it is the second a read would give.
  std::uint64_t wall_seconds = 0;
  std::size_t previous_hash = 0;  // of this thread's previous hit on the chain, whatever its processor
  std::size_t hash = 0;           // of the memo's key
  std::int32_t rule = -1;
  Action verdict = Action::Noop;
  bool tracked = false;
};
static_assert(std::is_trivially_destructible_v<HitMemo>);
// One a chain (index 1 to 3): a node's thread judges the packets it receives of a stream and the replies it sends
// in turns.
static HitMemo& this_thread_memo(std::uint8_t chain) {
  static thread_local std::array<HitMemo, 4> memos;
  return memos[chain & 3u];
}
static TrackedConnectionPtr& this_thread_memo_holder(std::uint8_t chain) {
  static thread_local std::array<TrackedConnectionPtr, 4> holders;
  return holders[chain & 3u];
}

AclProcessor::AclProcessor(velmora::async::Clock& clock, AclTables tables)
    : clock_(clock), tables_(std::move(tables)), id_(next_processor_id()) {}

bool AclProcessor::answer_from_memo(HitMemo& memo, const RuleCacheKey& key, std::uint64_t size,
                                    velmora::async::MonoTime now, Action& verdict) {
  const MemoTag tag = memo_tag(key, id_, now);
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) differ |= tag[i] ^ memo.tag[i];
  if (differ != 0 || memo.generation != cache_generation_.load(std::memory_order_acquire)) return false;
  // What the table's hit would do next (the entry's last use is `now` already).
  if (memo.conn && !memo.conn->gone()) {
    memo.conn->seen_again(memo.wall_seconds, size);
  } else if (memo.tracked) {
    return false;  // the connection table decides: the table's hit does that
  }
  increment_stat(AclStatKey::CacheHits);
  if (memo.rule >= 0) rules_[key.chain - 1u][static_cast<std::size_t>(memo.rule)].stats->add(size);
  verdict = memo.verdict;
  return true;
}

void AclProcessor::remember_hit(HitMemo& memo, const RuleCacheKey& key, const RuleCacheEntry& entry,
                                velmora::async::MonoTime now) {
  // Read under the shard's shared lock: a removal or replacement of the entry comes after it, and so does the
  // generation's move that follows the change.
  memo.generation = cache_generation_.load(std::memory_order_acquire);
  memo.tag = memo_tag(key, id_, now);
  memo.hash = key.hash;
  memo.verdict = entry.verdict;
  memo.rule = entry.rule;
  memo.tracked = entry.tracked;
  TrackedConnectionPtr& holder = this_thread_memo_holder(key.chain);
  if (holder != entry.conn) holder = entry.conn;
  memo.conn = holder.get();
  if (entry.conn) memo.wall_seconds = wall_seconds(clock_);
}

AclProcessor::~AclProcessor() = default;  // dropping tasks_ cancels the maintenance tasks

std::shared_ptr<AclProcessor> AclProcessor::create(const std::optional<::acl::Acl>& acl,
                                                   std::optional<AclTables> given,
                                                   const boost::asio::any_io_executor& executor,
                                                   velmora::async::Clock& clock) {
  AclTables tables = given.value_or(AclTables{});
  if (!tables.conn_track) tables.conn_track = std::make_shared<ConnTrackTable>(64);
  if (!tables.buckets) tables.buckets = std::make_shared<BucketTable>(16);
  if (!tables.counters) tables.counters = std::make_shared<AclCounters>();
  std::shared_ptr<AclProcessor> p(new AclProcessor(clock, std::move(tables)));
  p->executor_ = executor;

  std::array<bool, 3> default_seen{false, false, false};
  if (acl && acl->has_acl_v1()) {
    for (const auto& chain : acl->acl_v1().chains()) {
      const int index = chain_index(chain_of(static_cast<std::int32_t>(chain.chain_type())));
      if (index < 0) continue;
      if (!default_seen[index]) {
        default_seen[index] = true;
        p->defaults_[index] = action_of(static_cast<std::int32_t>(chain.default_action()));
      }
      if (!chain.enabled()) continue;
      std::vector<CompiledRule> compiled;
      for (const auto& rule : chain.rules()) {
        if (rule.enabled()) compiled.push_back(compile_rule(rule));
      }
      std::stable_sort(compiled.begin(), compiled.end(),
                       [](const CompiledRule& a, const CompiledRule& b) { return a.priority > b.priority; });
      for (auto& rule : compiled) p->rules_[index].push_back(std::move(rule));
    }
  }
  for (std::size_t c = 0; c < 3; ++c) {
    std::unordered_map<std::uint32_t, std::uint32_t> seen;
    for (const auto& rule : p->rules_[c]) {
      p->positions_[c].push_back(seen[rule.priority]++);
      if (!rule.src_groups.empty() || !rule.dst_groups.empty()) p->uses_groups_ = true;
    }
  }
  VELMORA_LOG_INFO(kLogTarget, "ACL rules built: {} inbound, {} outbound, {} forward", p->rules_[0].size(),
                   p->rules_[1].size(), p->rules_[2].size());

  std::weak_ptr<AclProcessor> weak = p;
  // Each pass runs while the processor lives; the task holds it only during a pass.
  auto every_period = [](std::weak_ptr<AclProcessor> w, velmora::async::Clock& c,
                         void (AclProcessor::*pass)()) -> boost::asio::awaitable<void> {
    for (;;) {
      {
        auto self = w.lock();
        if (!self) co_return;
        ((*self).*pass)();
      }
      co_await c.sleep_for(kMaintenancePeriod);
    }
  };
  p->tasks_.push_back(velmora::async::spawn(
      executor, every_period(weak, clock, &AclProcessor::maintain_cache_and_buckets_once), "acl cache maintenance"));
  p->tasks_.push_back(velmora::async::spawn(
      executor, every_period(weak, clock, &AclProcessor::expire_connections_once), "acl connection expiry"));
  return p;
}

const std::vector<CompiledRule>& AclProcessor::rules(ChainType chain) const {
  static const std::vector<CompiledRule> kNone;
  const int i = chain_index(chain);
  return i < 0 ? kNone : rules_[static_cast<std::size_t>(i)];
}

Action AclProcessor::default_action(ChainType chain) const {
  const int i = chain_index(chain);
  return i < 0 ? Action::Drop : defaults_[static_cast<std::size_t>(i)];
}

namespace {
bool has_groups(const GroupList& groups) { return groups && !groups->empty(); }
}  // namespace

BucketKey AclProcessor::bucket_of(std::size_t chain_index, std::size_t rule_index) const {
  const CompiledRule& rule = rules_[chain_index][rule_index];
  return BucketKey{static_cast<std::int32_t>(chain_index + 1), rule.priority, positions_[chain_index][rule_index],
                   rule.rate_limit, rule.burst_limit};
}

Action AclProcessor::process_packet(const PacketInfo& packet, ChainType chain) {
  return process_packet(packet, chain, clock_.coarse_now());
}

Action AclProcessor::process_packet(const PacketInfo& packet, ChainType chain, velmora::async::MonoTime now) {
  RuleCacheKey key;
  key.flow.assign(packet.src_addr, packet.src_port.value_or(0), packet.dst_addr, packet.dst_port.value_or(0));
  key.chain = static_cast<std::uint8_t>(chain_index(chain) + 1);  // 0: not a chain (never cached)
  key.protocol = RuleCacheKey::protocol_of(packet.protocol);
  // The lookup key borrows the packet's group lists (a view that owns nothing: copying and dropping it touches no
  // reference count, which every thread shares for one route's lists); walk_rules gives the key its own before it
  // is stored.
  CacheGroups borrowed{GroupList(GroupList(), packet.src_groups.get()), GroupList(GroupList(), packet.dst_groups.get())};
  if (has_groups(packet.src_groups) || has_groups(packet.dst_groups)) {
    key.groups = std::shared_ptr<const CacheGroups>(std::shared_ptr<const CacheGroups>(), &borrowed);
  }
  PacketSource source(packet);
  return judge(key, packet.packet_size, source, chain, now);
}

PacketInfo FlowFacts::info() const {
  PacketInfo p;
  p.packet_size = packet_size;
  p.protocol = protocol;
  p.src_addr = address_of(flow.src, flow.src_v6);
  p.dst_addr = address_of(flow.dst, flow.dst_v6);
  if (src_port) p.src_port = flow.src_port;
  if (dst_port) p.dst_port = flow.dst_port;
  return p;
}

Action AclProcessor::process_flow(const FlowFacts& facts, ChainType chain, velmora::async::MonoTime now) {
  RuleCacheKey key;
  key.flow = facts.flow;
  key.chain = static_cast<std::uint8_t>(chain_index(chain) + 1);
  key.protocol = RuleCacheKey::protocol_of(facts.protocol);
  PacketSource source(facts);
  return judge(key, facts.packet_size, source, chain, now);
}

Action AclProcessor::judge(RuleCacheKey& key, std::uint64_t size, PacketSource& packet, ChainType chain,
                           velmora::async::MonoTime now) {
  enum class Hit { Miss, Answered, BucketGone };
  Hit hit = Hit::Miss;
  Action verdict = Action::Noop;
  // The entry itself only changes by atomics, so hits of one shard run side by side under its shared lock; the
  // bucket and connection shards are taken inside it, in that order.
  key.seal();
  HitMemo& memo = this_thread_memo(key.chain);
  // The hash first: interleaved flows are turned away by one compare of a word at hand (the key's words were just
  // stored by narrower writes, and loading them wide waits for those).
  if (key.chain != 0 && memo.hash == key.hash && !key.groups && answer_from_memo(memo, key, size, now, verdict)) {
    return verdict;
  }
  if (key.chain != 0) {
    (void)cache_->read(key, [&](const RuleCacheEntry& entry) {
      entry.last_use.set(now);
      const CompiledRule* rule = nullptr;
      const std::size_t c = key.chain - 1u;
      if (entry.rule >= 0) rule = &rules_[c][static_cast<std::size_t>(entry.rule)];
      if (rule && rule->rate_limit != 0) {
        const auto [allowed, present] = check_rate_limit(bucket_of(c, static_cast<std::size_t>(entry.rule)), false, now);
        if (!present) {
          hit = Hit::BucketGone;
          return;
        }
        increment_stat(AclStatKey::CacheHits);
        hit = Hit::Answered;
        if (!allowed) {
          verdict = Action::Drop;
          return;
        }
      } else {
        increment_stat(AclStatKey::CacheHits);
        hit = Hit::Answered;
        // Kept when the thread's previous hit on the chain was of the same flow (a stream; interleaved flows
        // would only churn the memo's reference to the connection).
        if (memo.previous_hash == key.hash && !key.groups) remember_hit(memo, key, entry, now);
        memo.previous_hash = key.hash;
      }
      if (entry.conn && !entry.conn->gone()) {
        entry.conn->seen_again(wall_seconds(clock_), size);
      } else if (entry.tracked) {
        // Untracked while the table was full, or expired since: the table decides.
        (void)update_conn_track(key.flow, packet.info());
      }
      if (rule) rule->stats->add(size);
      verdict = entry.verdict;
    });
  }
  if (hit == Hit::Answered) return verdict;
  if (hit == Hit::BucketGone && cache_->remove(key)) cache_changed();
  return walk_rules(packet.info(), chain, std::move(key), now);
}

Action AclProcessor::walk_rules(const PacketInfo& packet, ChainType chain, RuleCacheKey key,
                                velmora::async::MonoTime now) {
  if (key.groups) key.groups = std::make_shared<const CacheGroups>(CacheGroups{packet.src_groups, packet.dst_groups});
  const int index = chain_index(chain);
  if (index < 0) return Action::Drop;
  const auto c = static_cast<std::size_t>(index);
  const auto& list = rules_[c];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CompiledRule& rule = list[i];
    if (!rule_matches(rule, packet)) continue;
    if (rule.rate_limit != 0 && !check_rate_limit(bucket_of(c, i), true, now).first) return Action::Drop;
    const bool tracked = rule.stateful && rule.action == Action::Allow;
    TrackedConnectionPtr conn;
    Action verdict = rule.action;
    if (tracked) conn = update_conn_track(key.flow, packet);
    increment_stat(AclStatKey::RuleMatches);
    rule.stats->add(packet.packet_size);
    cache_result(std::move(key),
                 RuleCacheEntry{std::move(conn), AtomicInstant(now), verdict, static_cast<std::int32_t>(i), tracked});
    return verdict;
  }
  const Action verdict = defaults_[c];
  increment_stat(verdict == Action::Drop ? AclStatKey::DefaultDrops : AclStatKey::DefaultAllows);
  cache_result(std::move(key), RuleCacheEntry{nullptr, AtomicInstant(now), verdict, -1, false});
  return verdict;
}

std::pair<bool, bool> AclProcessor::check_rate_limit(const BucketKey& key, bool create, velmora::async::MonoTime now) {
  if (key.rate == 0) return {true, true};
  TokenBucketPtr bucket;
  const bool found = tables_.buckets->update(key, [&](BucketSlot& slot) {
    slot.last_use = now;
    bucket = slot.bucket;
  });
  if (!found) {
    if (!create) return {false, false};
    const BucketSlot slot = tables_.buckets->get_or_insert_with(key, [&] {
      return BucketSlot{TokenBucket::create({key.burst, key.rate, std::chrono::milliseconds(10)}, executor_, clock_),
                        now};
    });
    bucket = slot.bucket;
  }
  return {bucket->try_take(1), true};
}

TrackedConnection::TrackedConnection(const PacketInfo& first, std::uint64_t now_seconds)
    : src_addr_(first.src_addr),
      dst_addr_(first.dst_addr),
      src_port_(first.src_port.value_or(0)),
      dst_port_(first.dst_port.value_or(0)),
      protocol_(first.protocol),
      created_at_(now_seconds),
      last_seen_(now_seconds) {
  counts_[0].packets.store(1, std::memory_order_relaxed);
  counts_[0].bytes.store(first.packet_size, std::memory_order_relaxed);
}

void TrackedConnection::seen_again(std::uint64_t now_seconds, std::uint64_t bytes) {
  // Within one second the packets of a flow leave the time unwritten.
  if (last_seen_.load(std::memory_order_relaxed) != now_seconds) last_seen_.store(now_seconds, std::memory_order_relaxed);
  Counts& mine = counts_[detail::thread_stripe() % counts_.size()];
  detail::saturating_add(mine.packets, 1);
  detail::saturating_add(mine.bytes, bytes);
  if (!established_.load(std::memory_order_relaxed)) established_.store(true, std::memory_order_relaxed);
}

::acl::ConnTrackEntry TrackedConnection::entry() const {
  ::acl::ConnTrackEntry e;
  set_socket_addr(*e.mutable_src_addr(), src_addr_, src_port_);
  set_socket_addr(*e.mutable_dst_addr(), dst_addr_, dst_port_);
  e.set_protocol(static_cast<::acl::Protocol>(protocol_));
  e.set_state(established_.load(std::memory_order_relaxed) ? ::acl::Established : ::acl::New);
  e.set_created_at(created_at_);
  e.set_last_seen(last_seen_.load(std::memory_order_relaxed));
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  for (const Counts& c : counts_) {
    packets = detail::saturating_add(packets, c.packets.load(std::memory_order_relaxed));
    bytes = detail::saturating_add(bytes, c.bytes.load(std::memory_order_relaxed));
  }
  e.set_packet_count(packets);
  e.set_byte_count(bytes);
  return e;
}

TrackedConnectionPtr AclProcessor::update_conn_track(const ConnKey& key, const PacketInfo& packet) {
  const std::uint64_t now = wall_seconds(clock_);
  TrackedConnectionPtr existing;
  if (tables_.conn_track->read(key, [&](const TrackedConnectionPtr& c) {
        c->seen_again(now, packet.packet_size);
        existing = c;
      })) {
    return existing;
  }
  if (tables_.conn_track->len() >= kConnTrackLimit) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    auto last = last_conn_warn_ns_.load(std::memory_order_relaxed);
    const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(kConnWarnEvery).count();
    if ((last == std::numeric_limits<std::int64_t>::min() || ns - last >= every) &&
        last_conn_warn_ns_.compare_exchange_strong(last, ns)) {
      VELMORA_LOG_WARN(kLogTarget, "ACL connection tracking full ({} entries): flow {} not tracked", kConnTrackLimit,
                       key.text());
    }
    return nullptr;
  }
  auto fresh = std::make_shared<TrackedConnection>(packet, now);
  TrackedConnectionPtr kept = tables_.conn_track->get_or_insert_with(key, [&] { return fresh; });
  // Another thread's packet of the flow made the entry first: this one is a later packet of it.
  if (kept != fresh) kept->seen_again(now, packet.packet_size);
  return kept;
}

void AclProcessor::cache_result(RuleCacheKey key, RuleCacheEntry entry) {
  if (cache_->insert(std::move(key), std::move(entry))) cache_changed();
  if (cache_->len() > 2 * kRuleCacheLimit) cleanup_cache(kRuleCacheLimit);
}

void AclProcessor::cleanup_cache(std::size_t limit) {
  const auto now = clock_.now();
  const auto since = now.time_since_epoch();
  const auto cutoff = since > kCacheIdle ? now - kCacheIdle : now;
  // Entries idle since the cut-off go; when more than `limit` stay, the least recently used of them go as well,
  // down to four fifths of it. Both are the n oldest, so one pass reads the times and one removes: the n-th oldest
  // time is found by a partition (no sort, no key copied: a new flow a packet runs this every few hundred packets),
  // and of the entries at that very time as many go as make n.
  std::vector<velmora::async::MonoTime> times;
  times.reserve(cache_->len());
  cache_->for_each([&](const RuleCacheKey&, const RuleCacheEntry& e) { times.push_back(e.last_use.get()); });
  const auto idle = static_cast<std::size_t>(
      std::count_if(times.begin(), times.end(), [&](velmora::async::MonoTime t) { return t <= cutoff; }));
  const std::size_t fresh = times.size() - idle;
  const std::size_t n = std::min(times.size(), idle + (fresh > limit ? (fresh - limit) + limit / 5 : 0));
  if (n == 0) return;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n - 1), times.end());
  const velmora::async::MonoTime last_gone = times[n - 1];
  std::size_t at_last = n - static_cast<std::size_t>(std::count_if(
                                times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n - 1),
                                [&](velmora::async::MonoTime t) { return t < last_gone; }));
  const std::size_t removed = cache_->retain([&](const RuleCacheKey&, RuleCacheEntry& e) {
    const auto t = e.last_use.get();
    if (t < last_gone || (t <= cutoff && t == last_gone)) return false;
    if (t == last_gone && at_last > 0) {
      --at_last;
      return false;
    }
    return true;
  });
  if (removed > 0) cache_changed();
  VELMORA_LOG_DEBUG(kLogTarget, "Cache cleanup completed: removed {} entries, current size: {}", removed, cache_->len());
}

void AclProcessor::maintain_cache_and_buckets_once() {
  cleanup_cache(kRuleCacheLimit);
  cache_->shrink();
  const auto now = clock_.now();
  (void)tables_.buckets->retain([&](const BucketKey&, BucketSlot& slot) {
    return slot.last_use > now || now - slot.last_use < kBucketIdle;
  });
  tables_.buckets->shrink();
}

void AclProcessor::expire_connections_once() {
  const std::uint64_t now = wall_seconds(clock_);
  // A last_seen ahead of now (the clock went back) counts as old.
  const auto is_old = [now](const TrackedConnection& c) {
    const std::uint64_t seen = c.last_seen();
    return seen > now || now - seen > kConnIdleSeconds;
  };
  std::vector<ConnKey> old;
  tables_.conn_track->for_each([&](const ConnKey& k, const TrackedConnectionPtr& c) {
    if (is_old(*c)) old.push_back(k);
  });
  for (const auto& k : old) {
    // Judged again under the shard's lock: a packet may have come since. Cache entries holding it look again.
    (void)tables_.conn_track->remove_if(k, [&](const TrackedConnectionPtr& c) {
      if (!is_old(*c)) return false;
      c->mark_gone();
      return true;
    });
  }
}

::acl::AclStats AclProcessor::stats() const {
  ::acl::AclStats out;
  for (const auto& rules : rules_) {
    for (const auto& rule : rules) {
      auto* item = out.add_rules();
      *item->mutable_rule() = rule.stats->rule;
      item->mutable_stat()->set_packet_count(rule.stats->packets());
      item->mutable_stat()->set_byte_count(rule.stats->bytes());
    }
  }
  tables_.conn_track->for_each(
      [&](const ConnKey&, const TrackedConnectionPtr& c) { *out.add_conn_track() = c->entry(); });
  auto& global = *out.mutable_global();
  for (const auto& [key, count] : tables_.counters->snapshot()) global[std::string(stat_key_name(key))] = count;
  global["CacheSize"] = cache_->len();
  global["CacheMaxSize"] = kRuleCacheLimit;
  return out;
}

}  // namespace tarnwick::acl
