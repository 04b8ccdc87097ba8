#pragma once
// An open-addressing hash table with the part of std::unordered_map's interface that ShardedMap uses, for tables
// whose lookups must touch as little memory as possible: entries sit in one array (linear probing, a power-of-two
// number of slots, at most half of them in use), so finding a key reads one or two neighbouring slots instead of a
// bucket, the node before the wanted one and the node itself.
//
// Erasing leaves a tombstone (so an iteration that erases goes on where it was); tombstones are reused by inserts
// and dropped by the next growth or rehash. Iterators and references are invalidated by inserts and rehashes, as
// with std::unordered_map's rehashing. Not thread-safe (ShardedMap locks it).
//
// `SlotAlign` (0: the entry's own alignment) aligns every slot, so that a table whose slots are a little over one
// cache line can have each look-up touch exactly two lines instead of two or three.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <tuple>
#include <type_traits>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>, std::size_t SlotAlign = 0>
class FlatHashMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

 private:
  struct alignas(std::max(SlotAlign, alignof(std::optional<value_type>))) Slot {
    std::optional<value_type> entry;
    bool tombstone = false;
  };

  template <bool Const>
  class Iter {
   public:
    using SlotPtr = std::conditional_t<Const, const Slot*, Slot*>;
    using Value = std::conditional_t<Const, const value_type, value_type>;
    Iter(SlotPtr p, SlotPtr end) : p_(p), end_(end) { skip(); }
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : p_(other.p_), end_(other.end_) {}  // NOLINT: iterator to const_iterator
    Value& operator*() const { return *p_->entry; }
    Value* operator->() const { return &*p_->entry; }
    Iter& operator++() {
      ++p_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return p_ == o.p_; }

   private:
    friend class FlatHashMap;
    template <bool>
    friend class Iter;
    void skip() {
      while (p_ != end_ && !p_->entry) ++p_;
    }
    SlotPtr p_;
    SlotPtr end_;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  FlatHashMap() = default;
  FlatHashMap(FlatHashMap&&) noexcept = default;
  FlatHashMap& operator=(FlatHashMap&&) noexcept = default;

  iterator begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots in all, used or not (the counterpart of unordered_map's bucket count).
  std::size_t bucket_count() const { return slots_.size(); }

  iterator find(const K& key) {
    const std::size_t i = locate(key);
    return i == kNone ? end() : iterator(slots_.data() + i, slots_.data() + slots_.size());
  }
  const_iterator find(const K& key) const {
    const std::size_t i = locate(key);
    return i == kNone ? end() : const_iterator(slots_.data() + i, slots_.data() + slots_.size());
  }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    if (auto it = find(key); it != end()) return {it, false};
    if ((size_ + tombstones_ + 1) * 2 > slots_.size()) grow(size_ + 1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(Hash{}(key)) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.entry) continue;
      if (s.tombstone) --tombstones_;
      s.tombstone = false;
      s.entry.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::forward<Args>(args)...));
      ++size_;
      return {iterator(slots_.data() + i, slots_.data() + slots_.size()), true};
    }
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const K& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }

  // Erases the entry at `it`; returns the iterator to the next entry.
  iterator erase(iterator it) {
    Slot& s = *it.p_;
    s.entry.reset();
    s.tombstone = true;
    --size_;
    ++tombstones_;
    return ++it;
  }

  // At least room for `n` entries at half load: 0 shrinks the table to the smallest that holds its entries, and
  // an empty table gives its memory back.
  void rehash(std::size_t n) {
    std::size_t want = std::max(n, size_);
    if (want == 0) {
      std::vector<Slot>().swap(slots_);
      tombstones_ = 0;
      return;
    }
    rebuild(capacity_for(want));
  }

  void swap(FlatHashMap& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
    std::swap(tombstones_, other.tombstones_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The table's own mixing: the caller's hash may leave low bits alike (ShardedMap picks shards by them).
  static std::size_t mix(std::size_t h) {
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return h;
  }
  static std::size_t capacity_for(std::size_t entries) {
    std::size_t c = 8;
    while (c < entries * 2) c <<= 1;
    return c;
  }

  std::size_t locate(const K& key) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(Hash{}(key)) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry) {
        if (Eq{}(s.entry->first, key)) return i;
      } else if (!s.tombstone) {
        return kNone;
      }
    }
  }

  // Room for `entries` at half load; the tombstones go with the rebuild.
  void grow(std::size_t entries) { rebuild(capacity_for(entries)); }

  void rebuild(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    size_ = 0;
    tombstones_ = 0;
    for (Slot& s : old) {
      if (!s.entry) continue;
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = mix(Hash{}(s.entry->first)) & mask;; i = (i + 1) & mask) {
        if (slots_[i].entry) continue;
        slots_[i].entry.emplace(std::piecewise_construct, std::forward_as_tuple(s.entry->first),
                                std::forward_as_tuple(std::move(s.entry->second)));
        ++size_;
        break;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t tombstones_ = 0;
};

}  // namespace velmora
