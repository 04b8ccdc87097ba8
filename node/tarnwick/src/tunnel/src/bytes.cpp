/*
 * Keeps a window of bytes inside reference-counted storage: it begins at start_, holds len_ bytes
 * and may grow to cap_, which counts from start_ and not from the block's front. Appending goes
 * through reserve, which may shift the bytes or move them to a new block, so earlier data()
 * pointers must be fetched again afterwards.
 */
#include "tarnwick/tunnel/bytes.hpp"

#include <algorithm>
#include <cassert>

#include "tarnwick/tunnel/block_pool.hpp"

namespace tarnwick::tunnel {
namespace {

// Packet-sized and chunk-sized storage comes from the recycled blocks (see block_pool.hpp).
std::shared_ptr<std::uint8_t[]> allocate_storage(std::size_t bytes) {
  return std::allocate_shared_for_overwrite<std::uint8_t[]>(BlockAllocator<std::uint8_t>{}, bytes);
}

}  // namespace

ByteBuf::ByteBuf(std::size_t capacity) {
  if (capacity > 0) {
    storage_ = allocate_storage(capacity);
    cap_ = capacity;
  }
}

[[gnu::hot]] ByteBuf ByteBuf::copy_from(std::span<const std::uint8_t> bytes, std::size_t extra) {
  ByteBuf buf(bytes.size() + extra);
  if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), bytes.size());
  buf.len_ = bytes.size();
  return buf;
}

[[gnu::hot]] ByteBuf ByteBuf::copy_from(std::string_view bytes, std::size_t extra) {
  return copy_from(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   extra);
}

[[gnu::hot]] ByteBuf& ByteBuf::operator=(ByteBuf&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    start_ = other.start_;
    len_ = other.len_;
    cap_ = other.cap_;
    // Storage is null after the move, so the counts must be zero too, or reserve would report room
    // that is gone.
    other.start_ = other.len_ = other.cap_ = 0;
  }
  return *this;
}

void ByteBuf::reserve(std::size_t additional, std::size_t min_allocation) {
  if (cap_ - len_ >= additional) return;
  // When this buffer is the allocation's only user and its region starts late, sliding the bytes to the front
  // may give enough room without a new allocation.
  if (storage_ && storage_.use_count() == 1 && start_ > 0 && start_ + cap_ - len_ >= additional &&
      len_ <= start_ + cap_ / 2) {
    // With start_ 1000, len_ 200, cap_ 500 and 600 wanted, the slide raises cap_ to 1500. The
    // ranges may overlap, hence memmove.
    std::memmove(storage_.get(), storage_.get() + start_, len_);
    cap_ += start_;
    start_ = 0;
    return;
  }
  // Doubling keeps repeated small appends from copying every time.
  std::size_t wanted = std::max({len_ + additional, cap_ * 2, min_allocation});
  auto fresh = allocate_storage(wanted);
  if (len_ > 0) std::memcpy(fresh.get(), data(), len_);
  storage_ = std::move(fresh);
  start_ = 0;
  cap_ = wanted;
}

void ByteBuf::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  // The source must not lie in this buffer, since reserve may already have moved or released it.
  std::memcpy(data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

}  // namespace tarnwick::tunnel
