#include "velmora/ui/bridge/wire_value.hpp"

#include <cstring>
#include <type_traits>

namespace velmora::ui::bridge {

ByteBuffer ByteBuffer::copy_of(const uint8_t* data, std::size_t size) {
  ByteBuffer buffer;
  std::shared_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  buffer.data_ = std::shared_ptr<const uint8_t>(copy, copy.get());
  buffer.size_ = size;
  return buffer;
}

ByteBuffer ByteBuffer::borrow(uint8_t* data, std::size_t size, void* peer, WireHandleFinalizer release) {
  ByteBuffer buffer;
  buffer.data_ = std::shared_ptr<const uint8_t>(data, [peer, release](const uint8_t*) {
    if (release != nullptr) release(nullptr, peer);
  });
  buffer.size_ = size;
  return buffer;
}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

std::optional<int64_t> WireValue::as_int() const {
  if (const auto* i = std::get_if<int32_t>(&data_)) return *i;
  if (const auto* i = std::get_if<int64_t>(&data_)) return *i;
  return std::nullopt;
}

const char* WireValue::kind_name() const {
  static constexpr const char* kNames[] = {"null", "bool", "int32", "int64", "double", "text", "array", "bytes", "int32 buffer"};
  return kNames[data_.index()];
}

std::string WireValue::debug_string() const {
  struct Printer {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int32_t i) const { return std::to_string(i); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const List& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].debug_string();
      return out + "]";
    }
    std::string operator()(const ByteBuffer& b) const {
      std::string out = "[";
      for (std::size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b.data()[i]);
      return out + "]";
    }
    std::string operator()(const Int32Buffer& b) const {
      std::string out = "[";
      for (std::size_t i = 0; i < b.values.size(); ++i) out += (i ? ", " : "") + std::to_string(b.values[i]);
      return out + "]";
    }
  };
  return std::visit(Printer{}, data_);
}

namespace {

// The core fills the type fields from C, where any number is a value of the enumeration; in C++ a number outside
// the enumerators' range is not, and loading it as the enumeration is undefined. They are read as their integers.
template <class Enumeration>
long long type_number(const Enumeration& field) {
  std::underlying_type_t<Enumeration> number;
  std::memcpy(&number, &field, sizeof number);
  return static_cast<long long>(number);
}

}  // namespace

velmora::Result<WireValue, std::string> to_wire_value(const WireCObject* object) {
  if (object == nullptr) return velmora::err(std::string("no message object"));
  switch (type_number(object->type)) {
    case WireCObject_kNull:
      return WireValue();
    case WireCObject_kBool:
      return WireValue(object->value.as_bool);
    case WireCObject_kInt32:
      return WireValue(object->value.as_int32);
    case WireCObject_kInt64:
      return WireValue(object->value.as_int64);
    case WireCObject_kDouble:
      return WireValue(object->value.as_double);
    case WireCObject_kString:
      if (object->value.as_string == nullptr) return velmora::err(std::string("text without characters"));
      return WireValue(std::string(object->value.as_string));
    case WireCObject_kArray: {
      WireValue::List list;
      list.reserve(static_cast<std::size_t>(object->value.as_array.length));
      for (intptr_t i = 0; i < object->value.as_array.length; ++i) {
        auto item = to_wire_value(object->value.as_array.values[i]);
        if (!item) return item;
        list.push_back(std::move(item).value());
      }
      return WireValue(std::move(list));
    }
    case WireCObject_kTypedData: {
      const auto& typed = object->value.as_typed_data;
      const auto count = static_cast<std::size_t>(typed.length);
      const long long element = type_number(typed.type);
      if (element == WireTypedData_kInt32) {
        Int32Buffer ints;
        ints.values.resize(count);
        if (count > 0) std::memcpy(ints.values.data(), typed.values, count * sizeof(int32_t));
        return WireValue(std::move(ints));
      }
      if (element == WireTypedData_kUint8) return WireValue(ByteBuffer::copy_of(typed.values, count));
      return velmora::err("unsupported typed data " + std::to_string(element));
    }
    case WireCObject_kExternalTypedData: {
      const auto& ext = object->value.as_external_typed_data;
      if (type_number(ext.type) != WireTypedData_kUint8) {
        return velmora::err("unsupported external typed data " + std::to_string(type_number(ext.type)));
      }
      return WireValue(ByteBuffer::borrow(ext.data, static_cast<std::size_t>(ext.length), ext.peer, ext.callback));
    }
  }
  return velmora::err("unsupported native object type " + std::to_string(type_number(object->type)));
}

}  // namespace velmora::ui::bridge
