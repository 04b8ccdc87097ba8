// Native objects from the core whose type numbers this side does not know: the C core may write any number into
// the type fields, and each such object is refused with its number instead of being read.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "velmora/platform/parlane/wire_abi.h"
#include "velmora/ui/bridge/wire_value.hpp"

namespace velmora::ui::bridge {
namespace {

template <class Enumeration>
void store_type(Enumeration& field, unsigned number) {
  const std::underlying_type_t<Enumeration> value = number;
  std::memcpy(&field, &value, sizeof value);
}

TEST(WireValue, TypeNumbersOutsideTheValueModelAreRefusedWithTheirNumber) {
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  struct Case {
    unsigned object_type;
    unsigned element_type;
    const char* error;  // null: read
  } cases[] = {
      {WireCObject_kTypedData, WireTypedData_kUint8, nullptr},
      {WireCObject_kTypedData, WireTypedData_kInt32, nullptr},
      {WireCObject_kTypedData, 2, "unsupported typed data 2"},
      {WireCObject_kTypedData, 0x7fffffff, "unsupported typed data 2147483647"},
      {WireCObject_kExternalTypedData, 1, "unsupported external typed data 1"},
      {WireCObject_kExternalTypedData, 9, "unsupported external typed data 9"},
      {9, 0, "unsupported native object type 9"},
      {1000, 0, "unsupported native object type 1000"},
  };
  for (const Case& c : cases) {
    WireCObject object{};
    store_type(object.type, c.object_type);
    if (c.object_type == WireCObject_kTypedData) {
      store_type(object.value.as_typed_data.type, c.element_type);
      object.value.as_typed_data.length = 1;
      object.value.as_typed_data.values = bytes;
    } else if (c.object_type == WireCObject_kExternalTypedData) {
      store_type(object.value.as_external_typed_data.type, c.element_type);
      object.value.as_external_typed_data.length = 1;
      object.value.as_external_typed_data.data = bytes;
    }
    const auto value = to_wire_value(&object);
    if (c.error == nullptr) {
      EXPECT_TRUE(value) << c.object_type << "/" << c.element_type;
    } else {
      ASSERT_FALSE(value) << c.error;
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::ui::bridge
