// Standard Base64 against Python's base64 module: every length from 0 to 40 both ways, and the canonical rules of
// decoding (Python's strict decoder refuses what ours refuses, apart from the unused bits it does not check).

#include "velmora/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_lines.hpp"
#include "velmora/base/hex.hpp"

namespace {

using velmora::base64_decode;
using velmora::base64_encode;

TEST(Base64, EncodesAndDecodesLikePython) {
  std::vector<std::string> hexes;
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n * 11 + 0x80);
    hexes.push_back(velmora::to_hex(bytes));
    inputs.push_back(bytes);
  }
  const auto lines = velmora::base_test::python_lines(
      "import base64, sys\nfor h in sys.argv[1:]: print(base64.b64encode(bytes.fromhex(h)).decode())", hexes);
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(base64_encode(inputs[i]), lines[i]);
    auto back = base64_decode(lines[i]);
    ASSERT_TRUE(back) << lines[i];
    EXPECT_EQ(*back, inputs[i]);
  }
}

// RFC 4648 section 10's vectors, in both reading forms.
TEST(Base64, RfcVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(velmora::bytes_of(bytes)), text);
    for (const velmora::Base64Form form : {velmora::Base64Form::Canonical, velmora::Base64Form::PropertyList}) {
      const auto back = base64_decode(text, form);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(velmora::text_of(*back), bytes) << text;
    }
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  struct Case {
    std::string text;
    std::string message;
    bool python_refuses;  // Python's b64decode(validate=True) does not check unused bits
  };
  const Case cases[] = {
      {"QUJD", "", false},
      {"QUI", "Invalid input length.", true},
      {"QUI==", "Invalid input length.", true},
      {"Q$I=", "Invalid byte 36, offset 1.", true},
      {"QU=D", "Invalid padding", true},
      {"Q===", "Invalid padding", true},
      {"QQ==QUJD", "Invalid padding", true},
      {"QUJ=", "Invalid last symbol 74, offset 2.", false},
      {"QR==", "Invalid last symbol 82, offset 1.", false},
      {"QUJD\n", "Invalid input length.", true},
      {"QUJDQUJ\xff", "Invalid byte 255, offset 7.", true},
      {"QUJD QUI", "Invalid byte 32, offset 4.", true},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.text);
  const auto lines = velmora::base_test::python_lines(
      "import base64, sys\n"
      "for t in sys.argv[1:]:\n"
      "  try: base64.b64decode(t, validate=True); print('ok')\n"
      "  except ValueError: print('refused')",
      texts);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = base64_decode(c.text);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.text;
    if (c.python_refuses) {
      EXPECT_EQ(lines[i], "refused") << c.text;
    }
  }
}

// The form of a property list's <data>: what Python's plistlib writes (wrapped, indented lines) reads back, and the
// forgiving rules of that form.
TEST(Base64, PropertyListFormReadsWrappedIndentedData) {
  const auto lines = velmora::base_test::python_lines(
      "import plistlib, re\n"
      "data = bytes((i * 7 + 3) % 256 for i in range(200))\n"
      "xml = plistlib.dumps({'k': {'d': data}}).decode()\n"
      "print(data.hex())\n"
      "print(re.search(r'<data>(.*?)</data>', xml, re.S).group(1).encode('unicode_escape').decode())",
      {});
  ASSERT_EQ(lines.size(), 2u);
  std::string wrapped;
  for (std::size_t i = 0; i < lines[1].size(); ++i) {
    if (lines[1].compare(i, 2, "\\n") == 0) {
      wrapped += '\n';
      ++i;
    } else if (lines[1].compare(i, 2, "\\t") == 0) {
      wrapped += '\t';
      ++i;
    } else {
      wrapped += lines[1][i];
    }
  }
  ASSERT_NE(wrapped.find('\n'), std::string::npos) << "plistlib wrapped nothing: " << lines[1];
  auto bytes = base64_decode(wrapped, velmora::Base64Form::PropertyList);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(velmora::to_hex(*bytes), lines[0]);
  EXPECT_FALSE(base64_decode(wrapped)) << "the canonical form takes no line breaks";

  struct Case {
    std::string text;
    std::string bytes;    // when read
    std::string message;  // when refused
  };
  const Case cases[] = {
      {"", "", ""},
      {"QUJD", "ABC", ""},
      {" QU\tJD\r\n", "ABC", ""},
      {"QUI", "AB", ""},  // no filling
      {"QUI=", "AB", ""},
      {"QQ= =\n", "A", ""},  // white space between and after the filling
      {"QR==", "A", ""},     // the left-over bits are dropped
      {"Q", "", ""},         // too short for a byte
      {"QUJD=", "ABC", ""},  // the filling is not counted against the length
      {"QQ===", "", "Invalid padding"},
      {"QQ=Q", "", "Invalid padding"},
      {"Q$I=", "", "Invalid byte 36, offset 1."},
      {"QU\fJD", "", "Invalid byte 12, offset 2."},  // form feed is no white space here
      {std::string("Q\0", 2), "", "Invalid byte 0, offset 1."},
      {"QUJ\xff", "", "Invalid byte 255, offset 3."},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.text, velmora::Base64Form::PropertyList);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
}

}  // namespace
