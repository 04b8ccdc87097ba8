#pragma once
// A cached copy of a value whose source is slow to read (the configuration: a lock, a string copy, a parse) and
// changes rarely, for readers on every packet.
//
// Each change of the source bumps a version. A copy is filled with the version read *before* the source was read,
// so a copy filled from a value that was replaced while it was being read carries an old version and is read
// again by the next reader, instead of standing in for the new value. A plain "drop the copy on change" cache
// loses that race: the reader reads the old value, the writer drops the copy, the reader stores the old value.
//
// Threads: `get` and `source_changed` may be called from any thread. The writer changes the source first and calls
// `source_changed` after, so a `get` that starts after `source_changed` returned sees the new value.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace tarnwick::global_ctx {

template <class T>
class VersionedCell {
 public:
  // The cached copy when it is of the current version, else `read()`'s answer, cached under the version it was
  // read at.
  template <class Read>
  T get(Read&& read) const {
    const std::uint64_t version = version_.load();
    if (auto entry = entry_.load(); entry && entry->version == version) return entry->value;
    auto fresh = std::make_shared<const Entry>(Entry{version, std::forward<Read>(read)()});
    // A copy another reader filled at a later version is kept: replacing it would only cost a read.
    auto current = entry_.load();
    while (!current || current->version < version) {
      if (entry_.compare_exchange_weak(current, fresh)) break;
    }
    return fresh->value;
  }

  // Every copy filled before this call is stale.
  void source_changed() { version_.fetch_add(1); }

 private:
  struct Entry {
    std::uint64_t version;
    T value;
  };
  mutable std::atomic<std::shared_ptr<const Entry>> entry_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace tarnwick::global_ctx
