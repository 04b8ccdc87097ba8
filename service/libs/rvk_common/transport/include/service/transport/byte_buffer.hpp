#pragma once
// A growable byte buffer with a consumed prefix, as the frame codec's input and output buffers.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "velmora/base/bytes.hpp"

namespace service::transport {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t capacity) { storage_.resize(capacity); }

  const uint8_t* data() const { return storage_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  uint8_t operator[](size_t i) const { return storage_[begin_ + i]; }

  // Room that can be filled without growing (after moving the held bytes to the front).
  size_t free_capacity() const { return storage_.size() - size(); }
  size_t capacity() const { return storage_.size(); }

  // Makes sure that at least `additional` bytes can be appended without growing.
  void reserve(size_t additional) {
    if (storage_.size() - end_ >= additional) return;
    compact();
    if (storage_.size() - end_ < additional) storage_.resize(end_ + additional);
  }

  // Writable room of at least `n` bytes at the end; `commit` marks how many were filled.
  std::span<uint8_t> prepare(size_t n) {
    reserve(n);
    return {storage_.data() + end_, storage_.size() - end_};
  }
  void commit(size_t n) { end_ += n; }

  void append(const uint8_t* bytes, size_t n) {
    reserve(n);
    if (n) std::memcpy(storage_.data() + end_, bytes, n);
    end_ += n;
  }
  void append(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  void push_back(uint8_t b) { append(&b, 1); }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Takes the first `n` bytes out.
  velmora::Bytes split_to(size_t n) {
    velmora::Bytes out(data(), data() + n);
    consume(n);
    return out;
  }

  void clear() { begin_ = end_ = 0; }

 private:
  void compact() {
    if (begin_ == 0) return;
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  std::vector<uint8_t> storage_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace service::transport
