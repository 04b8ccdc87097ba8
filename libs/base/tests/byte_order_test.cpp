// Byte-order loads and stores against Python's struct module: each width in both orders, edge values included.
#include "velmora/base/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "python_lines.hpp"
#include "velmora/base/hex.hpp"

namespace {

struct Value {
  int width;  // bytes
  std::uint64_t value;
};

std::vector<Value> values() {
  std::vector<Value> out;
  for (const int width : {2, 4, 8}) {
    const std::uint64_t top = width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x80}, top, top >> 1,
                                  std::uint64_t{top & 0x0123456789ABCDEFu}, std::uint64_t{top & 0xF0E1D2C3B4A59687u}}) {
      out.push_back({width, v});
    }
  }
  return out;
}

TEST(ByteOrder, StoresAndLoadsArePythonsStructLayouts) {
  const auto cases = values();
  std::vector<std::string> args;
  for (const Value& v : cases) args.push_back(std::to_string(v.width) + ":" + std::to_string(v.value));
  const auto lines = velmora::base_test::python_lines(
      "import struct, sys\n"
      "codes = {2: 'H', 4: 'I', 8: 'Q'}\n"
      "for a in sys.argv[1:]:\n"
      "  w, v = map(int, a.split(':'))\n"
      "  print(struct.pack('>' + codes[w], v).hex(), struct.pack('<' + codes[w], v).hex())",
      args);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& v = cases[i];
    std::array<std::uint8_t, 9> big{};
    std::array<std::uint8_t, 9> little{};
    velmora::Bytes appended_big;
    velmora::Bytes appended_little = {0xEE};  // appending keeps what was there
    std::uint64_t back_big = 0;
    std::uint64_t back_little = 0;
    switch (v.width) {
      case 2:
        velmora::store_be16(big.data(), static_cast<std::uint16_t>(v.value));
        velmora::store_le16(little.data(), static_cast<std::uint16_t>(v.value));
        velmora::append_be16(appended_big, static_cast<std::uint16_t>(v.value));
        velmora::append_le16(appended_little, static_cast<std::uint16_t>(v.value));
        back_big = velmora::load_be16(big.data());
        back_little = velmora::load_le16(little.data());
        break;
      case 4:
        velmora::store_be32(big.data(), static_cast<std::uint32_t>(v.value));
        velmora::store_le32(little.data(), static_cast<std::uint32_t>(v.value));
        velmora::append_be32(appended_big, static_cast<std::uint32_t>(v.value));
        velmora::append_le32(appended_little, static_cast<std::uint32_t>(v.value));
        back_big = velmora::load_be32(big.data());
        back_little = velmora::load_le32(little.data());
        break;
      default:
        velmora::store_be64(big.data(), v.value);
        velmora::store_le64(little.data(), v.value);
        velmora::append_be64(appended_big, v.value);
        velmora::append_le64(appended_little, v.value);
        back_big = velmora::load_be64(big.data());
        back_little = velmora::load_le64(little.data());
        break;
    }
    const auto width = static_cast<std::size_t>(v.width);
    const std::string ours = velmora::to_hex(std::span<const std::uint8_t>(big.data(), width)) + " " +
                             velmora::to_hex(std::span<const std::uint8_t>(little.data(), width));
    EXPECT_EQ(ours, lines[i]) << lines[i];
    EXPECT_EQ(velmora::to_hex(appended_big), lines[i].substr(0, 2 * width));
    EXPECT_EQ(velmora::to_hex(appended_little), "ee" + lines[i].substr(2 * width + 1));
    EXPECT_EQ(back_big, v.value);
    EXPECT_EQ(back_little, v.value);
    EXPECT_EQ(big[width], 0) << "a store writes its width and no more";
  }
}

}  // namespace
