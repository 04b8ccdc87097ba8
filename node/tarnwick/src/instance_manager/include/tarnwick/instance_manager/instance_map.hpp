#pragma once
// The instance manager's maps keyed by instance id (its instances, its kept error texts): sharded, so that a
// management call looking up one instance waits for nobody working on instances of other shards.
//
// Threads: every method may be called from any thread. A call locks one shard at a time, in shard order when it
// walks them all, and never holds a shard while a value leaves for good: take() moves the removed values out and
// hands them to the caller, whose release of an instance (which waits for its thread to end) then runs with no
// shard locked. Callbacks (for_each, read) run with their shard read-locked: short, no suspension, no call back
// into the same map.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/common/uuid.hpp"
#include "velmora/async/sharded_map.hpp"

namespace tarnwick::instance_manager {

struct UuidHash {
  std::size_t operator()(const common::Uuid& id) const noexcept {
    // Ids are random (version 4) or derived from a machine id: their first bytes spread well enough.
    std::size_t h = 0;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    std::size_t tail = 0;
    std::memcpy(&tail, id.bytes.data() + sizeof h, sizeof tail);
    return h ^ (tail * 0x9e3779b97f4a7c15ULL);
  }
};

template <class V>
class IdMap {
 public:
  using Room = typename velmora::async::ShardedMap<common::Uuid, V, UuidHash>::Room;

  explicit IdMap(std::size_t shards = kDefaultShards) : map_(shards) {}

  std::optional<V> get(const common::Uuid& id) const { return map_.get(id); }
  bool contains(const common::Uuid& id) const { return map_.contains(id); }
  // Sets `id` to `value`; returns the value it replaced, for the caller to release outside the map's locks.
  std::optional<V> insert(const common::Uuid& id, V value) { return map_.insert(id, std::move(value)); }

  // f(const V&) with the id's shard read-locked; false when the id is missing.
  template <class F>
  bool read(const common::Uuid& id, F&& f) const {
    return map_.read(id, std::forward<F>(f));
  }
  // f(const Uuid&, const V&) for every entry, shard by shard.
  template <class F>
  void for_each(F&& f) const {
    map_.for_each(std::forward<F>(f));
  }

  // Every id, in ascending order (callers list instances in a stable order).
  std::vector<common::Uuid> ids() const {
    std::vector<common::Uuid> out;
    map_.for_each([&out](const common::Uuid& id, const V&) { out.push_back(id); });
    std::sort(out.begin(), out.end());
    return out;
  }

  // Takes the entries whose id is in `ids` out of the map (duplicates and unknown ids are harmless), each shard
  // under its write lock in turn, then compacts every shard. Returns the removed values.
  std::vector<V> take(const std::vector<common::Uuid>& ids) {
    std::vector<V> removed;
    map_.retain([&](const common::Uuid& id, V& value) {
      // The lists are short (ids named in one management call): a scan beats building a set.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
      removed.push_back(std::move(value));
      return false;
    });
    map_.shrink();
    return removed;
  }
  // Takes every entry out (the manager's end).
  std::vector<V> take_all() {
    std::vector<V> removed;
    map_.retain([&](const common::Uuid&, V& value) {
      removed.push_back(std::move(value));
      return false;
    });
    map_.shrink();
    return removed;
  }

  std::size_t size() const { return map_.len(); }
  Room room() const { return map_.room(); }
  std::size_t shard_count() const { return map_.shard_count(); }

  static constexpr std::size_t kDefaultShards = 16;

 private:
  velmora::async::ShardedMap<common::Uuid, V, UuidHash> map_;
};

}  // namespace tarnwick::instance_manager
