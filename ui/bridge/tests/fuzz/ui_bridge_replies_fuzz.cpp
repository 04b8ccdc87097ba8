// The UI side's readers of what the core answers: a native message object built from the input is taken out of
// the core's memory, read as a reply message, and its payload given to every result decoder. Borrowed buffers
// are released exactly once, after the last copy of the value is gone.
//
// The object is read from the input as a tree: one byte of type (0-8, higher values are types the value model
// does not have), then
//   bool: one byte; int32/int64/double: 4/8/8 bytes; string: a length byte and the bytes (cut at a NUL);
//   array: a count byte (at most 8 elements, 6 levels deep); typed data, borrowed or copied: a byte of element type
//   (0 bytes, 1 int32, others unknown), a length byte (elements), then the elements.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velmora/platform/parlane/wire_abi.h"
#include "velmora/ui/bridge/decoders.hpp"
#include "velmora/ui/bridge/reply_message.hpp"
#include "velmora/ui/bridge/wire_value.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace bridge = velmora::ui::bridge;

// Owns every piece of one native object tree.
struct NativeTree {
  std::deque<WireCObject> objects;
  std::deque<std::vector<WireCObject*>> arrays;
  std::deque<std::string> texts;
  std::deque<std::vector<std::uint8_t>> buffers;
  std::deque<int> releases;  // per borrowed buffer (a deque: each peer pointer stays valid as more are added)
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  void bytes(void* out, std::size_t n) {
    if (n == 0) return;  // an empty buffer's data() may be null, which memset must not get even for no bytes
    std::memset(out, 0, n);
    const std::size_t take = std::min(n, size_ - pos_);
    if (take > 0) std::memcpy(out, data_ + pos_, take);
    pos_ += take;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void release(void*, void* peer) { ++*static_cast<int*>(peer); }

// A type number the enumeration may not have, stored as the C core stores it (a cast would be undefined in C++).
template <class Enumeration>
void store_type(Enumeration& field, std::uint8_t number) {
  const std::underlying_type_t<Enumeration> value = number;
  std::memcpy(&field, &value, sizeof value);
}

WireCObject* build(Input& in, NativeTree& tree, int depth) {
  WireCObject& object = tree.objects.emplace_back();
  const std::uint8_t type = in.byte() % 12;
  store_type(object.type, type);
  switch (type) {
    case WireCObject_kBool: object.value.as_bool = (in.byte() & 1) != 0; break;
    case WireCObject_kInt32: in.bytes(&object.value.as_int32, 4); break;
    case WireCObject_kInt64: in.bytes(&object.value.as_int64, 8); break;
    case WireCObject_kDouble: in.bytes(&object.value.as_double, 8); break;
    case WireCObject_kString: {
      std::string& text = tree.texts.emplace_back(in.byte(), '\0');
      in.bytes(text.data(), text.size());
      object.value.as_string = text.data();
      break;
    }
    case WireCObject_kArray: {
      auto& items = tree.arrays.emplace_back();
      const std::size_t count = depth < 6 ? in.byte() % 9 : 0;
      for (std::size_t i = 0; i < count; ++i) items.push_back(build(in, tree, depth + 1));
      object.value.as_array.length = static_cast<intptr_t>(items.size());
      object.value.as_array.values = items.data();
      break;
    }
    case WireCObject_kTypedData:
    case WireCObject_kExternalTypedData: {
      const std::uint8_t element = in.byte() % 3;
      const std::size_t length = in.byte();
      auto& buffer = tree.buffers.emplace_back(length * (element == WireTypedData_kInt32 ? 4 : 1));
      in.bytes(buffer.data(), buffer.size());
      if (type == WireCObject_kTypedData) {
        store_type(object.value.as_typed_data.type, element);
        object.value.as_typed_data.length = static_cast<intptr_t>(length);
        object.value.as_typed_data.values = buffer.data();
      } else {
        tree.releases.push_back(0);
        store_type(object.value.as_external_typed_data.type, element);
        object.value.as_external_typed_data.length = static_cast<intptr_t>(length);
        object.value.as_external_typed_data.data = buffer.data();
        object.value.as_external_typed_data.peer = &tree.releases.back();
        object.value.as_external_typed_data.callback = release;
      }
      break;
    }
    default: break;
  }
  return &object;
}

void decode_payload(const bridge::WireValue& payload) {
  (void)bridge::wire2api_unit(payload);
  (void)bridge::wire2api_String(payload);
  (void)bridge::wire2api_bool(payload);
  (void)bridge::wire2api_i32(payload);
  (void)bridge::wire2api_i64(payload);
  (void)bridge::wire2api_usize(payload);
  (void)bridge::wire2api_f64(payload);
  (void)bridge::wire2api_opt_String(payload);
  (void)bridge::wire2api_opt_box_autoadd_bool(payload);
  (void)bridge::wire2api_opt_box_autoadd_i32(payload);
  (void)bridge::wire2api_opt_int_32_list(payload);
  (void)bridge::wire2api_StringList(payload);
  (void)bridge::wire2api_cursor_shape(payload);
  (void)bridge::wire2api_opt_box_autoadd_cursor_shape(payload);
  (void)bridge::wire2api_event_to_ui(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NativeTree tree;
  Input in(data, size);
  WireCObject* root = build(in, tree, 0);
  {
    auto value = bridge::to_wire_value(root);
    if (!value) {
      VELMORA_FUZZ_CHECK(!value.error().empty());
    } else {
      // Only a text may print as nothing: it prints as itself.
      VELMORA_FUZZ_CHECK(std::string_view(value->kind_name()) == "text" || !value->debug_string().empty());
      const bridge::ReplyMessage reply = bridge::read_reply_message(*value);
      if (reply.action == bridge::ReplyMessage::Action::kSuccess) decode_payload(reply.payload);
      // Moving the payload out of the message reads the same reply as copying it.
      const bridge::ReplyMessage moved = bridge::read_reply_message(bridge::WireValue(*value));
      VELMORA_FUZZ_CHECK(moved.action == reply.action);
      // Compared as printed: a value holding a NaN is not equal to its own copy.
      VELMORA_FUZZ_CHECK(moved.payload.debug_string() == reply.payload.debug_string());
      VELMORA_FUZZ_CHECK(moved.error.code == reply.error.code && moved.error.message == reply.error.message);
      VELMORA_FUZZ_CHECK(moved.error.details.debug_string() == reply.error.details.debug_string());
      decode_payload(*value);
      for (int count : tree.releases) VELMORA_FUZZ_CHECK(count <= 1);
    }
  }
  for (int count : tree.releases) VELMORA_FUZZ_CHECK(count <= 1);
  return 0;
}
