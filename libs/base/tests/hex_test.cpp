// Hex digits and UUID text against Python's bytes.hex() and uuid module.
#include "velmora/base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "velmora/testing/oracle.hpp"

namespace {

TEST(Hex, BytesAndTextGiveTheSameDigits) {
  EXPECT_EQ(velmora::to_hex(std::string_view()), "");
  EXPECT_EQ(velmora::to_hex(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  const std::array<std::uint8_t, 3> bytes = {0xAB, 0x01, 0x9C};
  EXPECT_EQ(velmora::to_hex(bytes), "ab019c");
}

TEST(Hex, UuidTextIsPythonsUuidText) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x0F + i * 0x11);
  const auto python =
      velmora::testing::run_python("import sys, uuid\nprint(uuid.UUID(hex=sys.argv[1]))", {velmora::to_hex(bytes)});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(velmora::uuid_text(bytes) + "\n", python.out);
}

}  // namespace
