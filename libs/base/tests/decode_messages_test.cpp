// The decoder messages word for word as the node's and the service's readers write them.
#include "velmora/base/decode_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(DecodeMessages, BuildersAndFoundValues) {
  // A found_ helper writes just the half that says what was read, such as "floating point `1.5`".
  // The invalid_ helper puts its own prefix before that and the expected type after it, so the two
  // halves can be combined freely.
  EXPECT_EQ(velmora::invalid_type(velmora::found_float(1.5), "u32"),
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(velmora::invalid_value(velmora::found_integer(-1), "u32"), "invalid value: integer `-1`, expected u32");
  // 18446744073709551615 is the largest 64-bit unsigned value. A helper that passed it through a
  // signed integer would print `-1`, so this pins the unsigned path.
  EXPECT_EQ(velmora::invalid_type(velmora::found_unsigned(18446744073709551615ULL), "i64"),
            "invalid type: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(velmora::invalid_type(velmora::found_boolean(true), "a string"),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(velmora::invalid_type(velmora::kFoundSequence, "a map"), "invalid type: sequence, expected a map");
  EXPECT_EQ(velmora::invalid_type(velmora::kFoundNull, "u8"), "invalid type: null, expected u8");
  // The quote and the newline come out escaped, so the four input characters a, ", b, newline are
  // shown as a\"b\n between double quotes and the message stays on one line.
  EXPECT_EQ(velmora::found_string("a\"b\n"), "string \"a\\\"b\\n\"");
  // The noun follows the count: 1 gives "1 element", while 3 below gives "3 elements".
  EXPECT_EQ(velmora::invalid_length(0, velmora::struct_with_elements("Ipv4Addr", 1)),
            "invalid length 0, expected struct Ipv4Addr with 1 element");
  EXPECT_EQ(velmora::struct_with_elements("Peer", 3), "struct Peer with 3 elements");
  EXPECT_EQ(velmora::missing_field("peer_id"), "missing field `peer_id`");
  EXPECT_EQ(velmora::duplicate_field("t"), "duplicate field `t`");
}

TEST(DecodeMessages, FloatsFoundInEitherForm) {
  EXPECT_EQ(velmora::found_float(2), "floating point `2.0`");
  EXPECT_EQ(velmora::found_float(1e21), "floating point `1e+21`");
  // The same value with the other form loses only the plus sign of the exponent. A call that names
  // no form gets `1e+21`.
  EXPECT_EQ(velmora::found_float(1e21, velmora::FloatForm::Positional16), "floating point `1e21`");
  EXPECT_EQ(velmora::found_float(1.5e-7, velmora::FloatForm::Positional16), "floating point `1.5e-7`");
}

TEST(DecodeMessages, UnknownVariantListsWhatIsExpected) {
  struct Case {
    std::vector<std::string_view> expected;
    std::string text;
  };
  // The wording turns on the length of the list: none, one name, two joined by "or", and from
  // three on "one of" with commas and no "or".
  const Case cases[] = {
      {{}, "unknown variant `x`, there are no variants"},
      {{"a"}, "unknown variant `x`, expected `a`"},
      {{"user", "webhook"}, "unknown variant `x`, expected `user` or `webhook`"},
      {{"Cursor", "Clear", "Exit"}, "unknown variant `x`, expected one of `Cursor`, `Clear`, `Exit`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmora::unknown_variant("x", c.expected), c.text);
    // The same names as owning strings, so that lists of views and lists of strings are both
    // accepted and give one text.
    const std::vector<std::string> owned(c.expected.begin(), c.expected.end());
    EXPECT_EQ(velmora::unknown_variant("x", owned), c.text);
  }
  EXPECT_EQ(velmora::unknown_variant("admin", {"user", "webhook"}),
            "unknown variant `admin`, expected `user` or `webhook`");
}

}  // namespace
