#pragma once
// A concurrent hash map split into shards, each a table (std::unordered_map, or FlatHashMap where lookups must touch
// little memory) under its own shared mutex, so that threads touching different keys rarely wait for each other. Every call locks at most one shard at a time and holds it only
// for the call: nothing here suspends a coroutine or waits on anything but a shard's mutex.
//
// Threads: every method may be called from any thread at once. Callbacks (for_each, retain, update,
// get_or_insert_with) run with the shard locked: they must be short, must not suspend, and must not call back into
// the same map (that would deadlock on the shard). for_each and retain visit shard by shard, so they see no single
// consistent snapshot of the whole map. len() reads a count that every insertion and removal keeps (under its
// shard's lock), so it costs no lock: callers that ask it per insertion would otherwise lock every shard in turn.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::async {

// `Mutex` is each shard's lock: std::shared_mutex, or StripedSharedMutex where many threads read the same shards
// at once (its readers share no written memory).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>,
          class Table = std::unordered_map<K, V, Hash, Eq>, class Mutex = std::shared_mutex>
class ShardedMap {
 public:
  // `shards` is rounded up to a power of two (at least 1).
  explicit ShardedMap(std::size_t shards = 16) : shards_(round_up(shards)) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value under `key`.
  std::optional<V> get(const K& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.find(key) != shard.map.end();
  }

  // Sets `key` to `value`; returns the value it replaced.
  std::optional<V> insert(K key, V value) {
    Shard& shard = shard_of(key);
    std::optional<V> previous;
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
    if (inserted) size_.fetch_add(1, std::memory_order_relaxed);
    if (!inserted) {
      // try_emplace left `value` untouched when the key exists.
      previous.emplace(std::exchange(it->second, std::move(value)));
    }
    return previous;
  }

  // Removes `key`; returns its value.
  std::optional<V> remove(const K& key) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    shard.map.erase(it);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return value;
  }

  // Removes `key` when pred(const V&) says so (under the shard's lock); returns the removed value.
  template <class P>
  std::optional<V> remove_if(const K& key, P&& pred) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::forward<P>(pred)(std::as_const(it->second))) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    shard.map.erase(it);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return value;
  }

  // The value under `key`, inserting make() first when it is missing; returns a copy. make() runs under the lock.
  template <class Make>
  V get_or_insert_with(const K& key, Make&& make) {
    Shard& shard = shard_of(key);
    {
      std::shared_lock lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it != shard.map.end()) return it->second;
    }
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      it = shard.map.emplace(key, std::forward<Make>(make)()).first;
      size_.fetch_add(1, std::memory_order_relaxed);
    }
    return it->second;
  }

  // Calls f(V&) on the value under `key` with the shard locked; false when the key is missing.
  template <class F>
  bool update(const K& key, F&& f) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Calls f(const V&) on the value under `key` with the shard's shared lock held; false when the key is missing.
  // Readers of one shard run at once: what f changes must be atomic.
  template <class F>
  bool read(const K& key, F&& f) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<F>(f)(std::as_const(it->second));
    return true;
  }

  // Calls f(const K&, const V&) for every entry, shard by shard under shared locks.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) f(key, value);
    }
  }

  // Keeps the entries for which keep(const K&, V&) returns true and removes the rest; returns how many it removed.
  template <class F>
  std::size_t retain(F&& keep) {
    std::size_t removed = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        if (keep(it->first, it->second)) {
          ++it;
        } else {
          it = shard.map.erase(it);
          ++removed;
          size_.fetch_sub(1, std::memory_order_relaxed);
        }
      }
    }
    return removed;
  }

  std::size_t len() const { return size_.load(std::memory_order_relaxed); }

  bool empty() const { return len() == 0; }

  void clear() {
    for (Shard& shard : shards_) {
      Table old;
      std::unique_lock lock(shard.mutex);
      old.swap(shard.map);
      size_.fetch_sub(old.size(), std::memory_order_relaxed);
    }
  }

  // Entries and buckets (a FlatHashMap's slots) summed over the shards (each shard read under its lock in turn).
  struct Room {
    std::size_t entries = 0;
    std::size_t buckets = 0;
  };
  Room room() const {
    Room r;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      r.entries += shard.map.size();
      r.buckets += shard.map.bucket_count();
    }
    return r;
  }

  // Gives back the memory of buckets no longer needed after many removals: every shard to the smallest table
  // that holds its entries; an empty shard gives its table back entirely.
  void shrink() {
    for (Shard& shard : shards_) {
      Table old;
      std::unique_lock lock(shard.mutex);
      if (shard.map.empty()) {
        old.swap(shard.map);
      } else {
        shard.map.rehash(0);
      }
    }
  }

  std::size_t shard_count() const { return shards_.size(); }

 private:
  struct Shard {
    mutable Mutex mutex;
    Table map;
  };

  static std::size_t round_up(std::size_t n) {
    std::size_t power = 1;
    while (power < n) power <<= 1;
    return power;
  }

  std::size_t index_of(const K& key) const {
    // Mix the hash so that keys whose hashes differ only in high bits (std::hash of integers is the identity)
    // still spread over the shards.
    std::size_t h = Hash{}(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h & (shards_.size() - 1);
  }
  Shard& shard_of(const K& key) { return shards_[index_of(key)]; }
  const Shard& shard_of(const K& key) const { return shards_[index_of(key)]; }

  std::vector<Shard> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace velmora::async
