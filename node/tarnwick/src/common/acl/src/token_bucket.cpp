/*
 * Limits rates with token buckets that start full, and hands out one shared bucket per name. Each
 * bucket has a background task that wakes at a fixed interval, adds the tokens earned by elapsed
 * time up to the capacity, and wakes the coroutines waiting in take. Takers and the refill change
 * one atomic token count through compare-and-swap, without a lock. The manager's table shares
 * ownership with its callers, and a periodic task drops buckets that nobody else holds.
 */
#include "tarnwick/acl/token_bucket.hpp"

#include <algorithm>
#include <limits>

#include "velmora/log/log.hpp"

namespace tarnwick::acl {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::common::token_bucket";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The table's own pointer counts as one, so a use count above 1 means someone outside still holds
// the bucket. A dropped bucket loses its level: the next request for that name creates a full one.
std::size_t prune(velmora::async::ShardedMap<std::string, TokenBucketPtr>& buckets) {
  (void)buckets.retain([](const std::string&, TokenBucketPtr& bucket) { return bucket.use_count() > 1; });
  buckets.shrink();
  return buckets.len();
}

}  // namespace

TokenBucket::TokenBucket(const TokenBucketConfig& config, velmora::async::Clock& clock)
    : config_(config), clock_(clock), created_at_(clock.now()), available_(config.capacity) {}

TokenBucket::~TokenBucket() = default;  // dropping refill_task_ cancels the refill task

std::shared_ptr<TokenBucket> TokenBucket::create(const TokenBucketConfig& config,
                                                 const boost::asio::any_io_executor& ex,
                                                 velmora::async::Clock& clock) {
  std::shared_ptr<TokenBucket> bucket(new TokenBucket(config, clock));
  // The task gets only a weak pointer. A strong one would form a cycle with refill_task_ and keep
  // the bucket alive for good.
  bucket->refill_task_ =
      velmora::async::spawn(ex, run_refill(bucket, config.refill_interval, bucket->refill_signal_, clock),
                            "token bucket refill");
  return bucket;
}

boost::asio::awaitable<void> TokenBucket::run_refill(std::weak_ptr<TokenBucket> weak,
                                                     velmora::async::Duration interval,
                                                     std::shared_ptr<velmora::async::Notifier> signal,
                                                     velmora::async::Clock& clock) {
  velmora::async::MonoTime next = clock.now() + interval;
  for (;;) {
    co_await clock.sleep_until(next);
    // Steps from the planned time, not from now, so late wake-ups do not add up to drift.
    next += interval;
    {
      // The strong pointer lives only in this block, so the task does not hold the bucket while it
      // sleeps.
      auto bucket = weak.lock();
      if (!bucket) co_return;
      bucket->refill_tick();
    }
    signal->notify_all();
  }
}

void TokenBucket::refill_tick() {
  const auto since = clock_.now() - created_at_;
  const std::uint64_t now_us =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  const std::uint64_t previous = last_refill_us_.exchange(now_us);
  if (now_us <= previous) return;
  // The tokens earned since creation, counted whole, at this tick and at the previous one: their difference carries
  // the fraction of a token from tick to tick, so a rate below one token per tick still refills. 128 bits hold
  // the product of any rate and any time.
  const auto earned = [rate = static_cast<unsigned __int128>(config_.refill_rate)](std::uint64_t us) {
    return rate * us / 1'000'000u;
  };
  // At 5 tokens per second, the tick from 190,000 to 200,000 us gives 1 - 0 = 1 token.
  const unsigned __int128 wanted = earned(now_us) - earned(previous);
  const std::uint64_t add = wanted > std::numeric_limits<std::uint64_t>::max()
                                ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(wanted);
  if (add == 0) return;
  std::uint64_t current = available_.load();
  while (!available_.compare_exchange_weak(current, std::min(config_.capacity, saturating_add(current, add)))) {
  }
}

bool TokenBucket::try_take(std::uint64_t n) {
  if (n > config_.capacity) return false;
  std::uint64_t current = available_.load();
  while (current >= n) {
    // A failed exchange reloads current, so the loop checks again whether enough tokens are left.
    if (available_.compare_exchange_weak(current, current - n)) return true;
  }
  return false;
}

boost::asio::awaitable<void> TokenBucket::take(std::uint64_t n) {
  // Holding ourselves keeps the notifier alive while we wait on it.
  auto self = shared_from_this();
  for (;;) {
    // Read before the attempt, so a refill between a failed attempt and the wait is not missed.
    const std::uint64_t seen = refill_signal_->version();
    if (n <= config_.capacity) {
      if (try_take(n)) co_return;
    } else {
      // Never servable whole: a full bucket is taken empty.
      std::uint64_t full = config_.capacity;
      // With capacity 10, take(25) waits for exactly 10 tokens and pays 10. The strong exchange
      // avoids waiting another tick after a spurious failure.
      if (available_.compare_exchange_strong(full, 0)) co_return;
    }
    co_await refill_signal_->wait_changed(seen);
  }
}

TokenBucketManager::TokenBucketManager(velmora::async::Clock& clock) : clock_(clock) {}

TokenBucketManager::~TokenBucketManager() = default;

TokenBucketPtr TokenBucketManager::token_bucket_for_name(const boost::asio::any_io_executor& ex,
                                                         const std::string& name, const TokenBucketConfig& config) {
  {
    std::lock_guard lock(prune_task_mutex_);
    // Started on the first request, which supplies the executor; the lock keeps simultaneous first
    // callers from starting two.
    if (!prune_task_) prune_task_ = velmora::async::spawn(ex, run_prune(buckets_, clock_), "token bucket prune");
  }
  return buckets_->get_or_insert_with(name, [&] { return TokenBucket::create(config, ex, clock_); });
}

std::size_t TokenBucketManager::prune_idle_buckets() { return prune(*buckets_); }

boost::asio::awaitable<void> TokenBucketManager::run_prune(std::shared_ptr<Table> buckets,
                                                          velmora::async::Clock& clock) {
  for (;;) {
    const std::size_t before = buckets->len();
    prune(*buckets);
    co_await clock.sleep_for(std::chrono::seconds(5));
    const std::size_t now = buckets->len();
    // Buckets added during the sleep count too; if they outnumber the pruned ones, 0 is logged
    // instead of a wrapped unsigned difference.
    VELMORA_LOG_INFO(kLogTarget, "Retained buckets: {} ({} dropped)", now, before > now ? before - now : 0);
  }
}

}  // namespace tarnwick::acl
