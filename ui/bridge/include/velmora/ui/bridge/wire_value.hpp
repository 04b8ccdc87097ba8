#pragma once
// The UI side of the native message objects: what a core reply or a synchronous result holds once it has been
// taken out of the core's memory. Byte buffers are copied, except external ones, which are borrowed and released
// through their callback when the last copy of the value is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/platform/parlane/wire_abi.h"
#include "velmora/base/result.hpp"

namespace velmora::ui::bridge {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  static ByteBuffer copy_of(const uint8_t* data, std::size_t size);
  // Borrows `data` (size bytes); `release(nullptr, peer)` runs once when the last copy is dropped.
  static ByteBuffer borrow(uint8_t* data, std::size_t size, void* peer, WireHandleFinalizer release);

  const uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::vector<uint8_t> to_vector() const { return {data(), data() + size_}; }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b);

 private:
  std::shared_ptr<const uint8_t> data_;
  std::size_t size_ = 0;
};

struct Int32Buffer {
  std::vector<int32_t> values;
  friend bool operator==(const Int32Buffer&, const Int32Buffer&) = default;
};

class WireValue {
 public:
  using List = std::vector<WireValue>;

  WireValue() = default;
  WireValue(bool b) : data_(b) {}                   // NOLINT: implicit by design
  WireValue(int32_t i) : data_(i) {}                // NOLINT
  WireValue(int64_t i) : data_(i) {}                // NOLINT
  WireValue(double d) : data_(d) {}                 // NOLINT
  WireValue(std::string s) : data_(std::move(s)) {} // NOLINT
  WireValue(const char* s) : data_(std::string(s)) {}  // NOLINT
  WireValue(List l) : data_(std::move(l)) {}        // NOLINT
  WireValue(ByteBuffer b) : data_(std::move(b)) {}  // NOLINT
  WireValue(Int32Buffer b) : data_(std::move(b)) {} // NOLINT

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  // Either width of integer.
  std::optional<int64_t> as_int() const;
  const double* as_double() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const List* as_list() const { return std::get_if<List>(&data_); }
  List* as_list() { return std::get_if<List>(&data_); }
  const ByteBuffer* as_bytes() const { return std::get_if<ByteBuffer>(&data_); }
  const Int32Buffer* as_int32s() const { return std::get_if<Int32Buffer>(&data_); }

  // The kind of value as a word, for error texts.
  const char* kind_name() const;
  // A rendering like "[3, text, null]" for error texts and logs.
  std::string debug_string() const;

  friend bool operator==(const WireValue&, const WireValue&) = default;

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, List, ByteBuffer, Int32Buffer> data_;
};

// Takes a native message object out of the core's memory (copying, or borrowing an external buffer). Fails for an
// object of a type the value model does not have. The object itself stays its owner's.
velmora::Result<WireValue, std::string> to_wire_value(const WireCObject* object);

}  // namespace velmora::ui::bridge
