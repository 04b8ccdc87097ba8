#pragma once
// A growable byte buffer whose regions can be split off without copying.
//
// Several ByteBuf objects may share one allocation, each owning a disjoint region [start, start + capacity) of
// it, so the framed reader can cut a received frame off its read buffer and hand it on as a packet while it
// keeps filling the rest. Growing beyond a region's capacity moves the bytes into a fresh allocation; nothing
// else ever copies. A ByteBuf is owned by one task at a time; only the allocation's reference count is shared.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace tarnwick::tunnel {

class ByteBuf {
 public:
  ByteBuf() = default;
  // An empty buffer with room for `capacity` bytes.
  explicit ByteBuf(std::size_t capacity);
  // A buffer holding a copy of `bytes`, with `extra` bytes of spare room behind them.
  static ByteBuf copy_from(std::span<const std::uint8_t> bytes, std::size_t extra = 0);
  static ByteBuf copy_from(std::string_view bytes, std::size_t extra = 0);

  ByteBuf(ByteBuf&& other) noexcept
      : storage_(std::move(other.storage_)), start_(other.start_), len_(other.len_), cap_(other.cap_) {
    other.start_ = other.len_ = other.cap_ = 0;
  }
  ByteBuf& operator=(ByteBuf&& other) noexcept;
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;

  std::uint8_t* data() { return storage_ ? storage_.get() + start_ : nullptr; }
  const std::uint8_t* data() const { return storage_ ? storage_.get() + start_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t capacity() const { return cap_; }
  std::size_t spare() const { return cap_ - len_; }
  std::span<std::uint8_t> bytes() { return {data(), len_}; }
  std::span<const std::uint8_t> bytes() const { return {data(), len_}; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // Makes sure at least `additional` bytes of spare room follow the filled part (may move the bytes). A new
  // allocation takes at least `min_allocation` bytes.
  void reserve(std::size_t additional, std::size_t min_allocation = 0);
  // Appends bytes at the end, growing when the spare room is too small.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Spare room behind the filled part, for reading into; commit() then adds what was written.
  std::span<std::uint8_t> spare_room() { return {data() + len_, cap_ - len_}; }
  void commit(std::size_t n) { len_ += n; }
  // Shortens the filled part to `n` bytes (no effect when it is shorter).
  void truncate(std::size_t n) {
    if (n < len_) len_ = n;
  }
  // Drops `n` leading bytes without copying (n <= size()).
  void advance(std::size_t n) {
    assert(n <= len_);
    start_ += n;
    len_ -= n;
    cap_ -= n;
  }
  // Splits the first `n` bytes off into a new buffer sharing the allocation (n <= size()); this buffer keeps the
  // rest and its spare room.
  ByteBuf split_to(std::size_t n) {
    assert(n <= len_);
    ByteBuf head(storage_, start_, n);
    advance(n);
    return head;
  }
  void clear() { len_ = 0; }

 private:
  // A region [start, start + len) of `storage`, filled and without spare room.
  ByteBuf(const std::shared_ptr<std::uint8_t[]>& storage, std::size_t start, std::size_t len)
      : storage_(storage), start_(start), len_(len), cap_(len) {}

  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t start_ = 0;  // offset of the region in the allocation
  std::size_t len_ = 0;    // filled bytes from start_
  std::size_t cap_ = 0;    // bytes of the region from start_
};

}  // namespace tarnwick::tunnel
