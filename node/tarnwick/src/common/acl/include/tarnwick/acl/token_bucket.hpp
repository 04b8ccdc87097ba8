#pragma once
// Token buckets: rate limits that refill from elapsed time on a periodic task of their own, and the instance's
// table of named buckets shared by everyone who asks for the same name.
//
// A bucket starts full. Its refill task wakes every `refill_interval` (missed ticks are delivered one after another),
// adds the whole tokens that refill_rate has earned since the previous tick (the fraction of a token is carried to
// the next tick, so a slow rate still refills), capped at the capacity, and wakes every waiter. Taking is a
// compare-and-swap on the count: no lock, no allocation.
//
// Threads: try_take and take may be used from any thread at once; take() resumes on its caller's executor. A
// bucket's refill task runs on the executor it was made on, holds the bucket only weakly and ends with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::acl {

struct TokenBucketConfig {
  std::uint64_t capacity = 0;
  std::uint64_t refill_rate = 0;  // tokens per second
  velmora::async::Duration refill_interval = std::chrono::milliseconds(10);  // > 0
};

class TokenBucket : public std::enable_shared_from_this<TokenBucket> {
 public:
  // A full bucket whose refill task runs on `ex`; `clock` must outlive the bucket.
  static std::shared_ptr<TokenBucket> create(const TokenBucketConfig& config, const boost::asio::any_io_executor& ex,
                                             velmora::async::Clock& clock);
  ~TokenBucket();
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes n tokens when they are there; never waits. n above the capacity is refused.
  bool try_take(std::uint64_t n);
  // Waits for refills until n tokens could be taken. A take of more than the capacity can never be served whole:
  // it waits for a full bucket and takes everything.
  boost::asio::awaitable<void> take(std::uint64_t n);

  std::uint64_t available() const { return available_.load(); }
  const TokenBucketConfig& config() const { return config_; }

 private:
  TokenBucket(const TokenBucketConfig& config, velmora::async::Clock& clock);
  static boost::asio::awaitable<void> run_refill(std::weak_ptr<TokenBucket> bucket,
                                                 velmora::async::Duration interval,
                                                 std::shared_ptr<velmora::async::Notifier> signal,
                                                 velmora::async::Clock& clock);
  void refill_tick();

  const TokenBucketConfig config_;
  velmora::async::Clock& clock_;
  const velmora::async::MonoTime created_at_;
  std::atomic<std::uint64_t> available_;
  std::atomic<std::uint64_t> last_refill_us_{0};
  std::shared_ptr<velmora::async::Notifier> refill_signal_ = std::make_shared<velmora::async::Notifier>();
  velmora::async::TaskHandle<void> refill_task_;
};
using TokenBucketPtr = std::shared_ptr<TokenBucket>;

// The instance's named buckets. A bucket nobody but the table holds is removed by the clean-up, which runs every
// 5 seconds from the first bucket on and logs "Retained buckets: <n> (<m> dropped)".
class TokenBucketManager {
 public:
  explicit TokenBucketManager(velmora::async::Clock& clock);
  ~TokenBucketManager();
  TokenBucketManager(const TokenBucketManager&) = delete;
  TokenBucketManager& operator=(const TokenBucketManager&) = delete;

  // The bucket stored under `name`, or a new one made with `config` on `ex` (the settings of a later call for the
  // same name are ignored). Two calls at once get the same bucket.
  TokenBucketPtr token_bucket_for_name(const boost::asio::any_io_executor& ex, const std::string& name,
                                       const TokenBucketConfig& config);
  std::size_t size() const { return buckets_->len(); }
  // One pass of the clean-up: drops the unused buckets; returns how many remain.
  std::size_t prune_idle_buckets();

 private:
  using Table = velmora::async::ShardedMap<std::string, TokenBucketPtr>;
  static boost::asio::awaitable<void> run_prune(std::shared_ptr<Table> buckets, velmora::async::Clock& clock);

  velmora::async::Clock& clock_;
  std::shared_ptr<Table> buckets_ = std::make_shared<Table>();
  std::mutex prune_task_mutex_;  // guards prune_task_
  std::optional<velmora::async::TaskHandle<void>> prune_task_;
};

}  // namespace tarnwick::acl
