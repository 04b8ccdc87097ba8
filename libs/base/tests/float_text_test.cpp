// The float forms against Python: the digits of a double are repr()'s and its Positional16 text is repr()'s with
// the exponent written bare, the digits of a float come from an exact search in decimal arithmetic
// (tests/oracles/float_text.py), and Python's own float() reads every text back to the same value.
#include "velmora/base/float_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "python_lines.hpp"
#include "velmora/testing/oracle.hpp"

namespace {

using velmora::FloatForm;
using velmora::format_float;

// Hand-picked edge values, then random bit patterns, then values near the notation borders. The
// generator is seeded anew on each call, so every test that calls this gets the same list.
std::vector<double> doubles() {
  std::vector<double> values = {
      0.1 + 0.2,
      1.0,
      2.0,
      1.5,
      -1.5,
      100.0,
      1e5,
      123456.0,
      0.3,
      2.0 / 3,
      4.35,
      123.456,
      250.0,
      1e13,
      1e14,
      1e15,
      1234567890123456.0,
      1e16,
      12345678901234567.0,
      1e17,
      1e21,
      1e22,
      1e23,
      123456789012345680000.0,
      9007199254740993.0,
      0.001,
      1e-4,
      1.5e-4,
      1e-5,
      1.5e-5,
      5e-5,
      1e-6,
      1.5e-6,
      1e-7,
      1.5e-7,
      0.000123456,
      5e-324,
      2.2250738585072014e-308,
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      0.0,
      -0.0,
      1.0 / 3 * 1e-10,
      299792458.0,
      6.02214076e23,
  };
  std::mt19937_64 random(7);
  for (int i = 0; i < 300; ++i) {
    // Random bits spread over all exponents, unlike a uniform range of numbers. Patterns that mean
    // infinity or NaN are dropped, so this loop may add fewer than 300 values.
    double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  // Values of a few digits around the borders of the plain windows, where the forms switch notation.
  for (int e = -8; e <= 23; ++e) values.push_back(1.25 * std::pow(10.0, e));
  return values;
}

// The single-precision counterpart of doubles(). 16777216 is 2 to the 24th, from where
// neighbouring floats lie 2 apart, and 1.4e-45 and 1.17549435e-38 are the smallest subnormal and
// the smallest normal float.
std::vector<float> floats() {
  std::vector<float> values = {
      0.1f,     1e20f,           1.5e-7f, 0.001f, 2.5f,      -3.25f,      1e12f,       1e13f,         1e-6f,
      1e-7f,    250.0f,          1.0f,    0.3f,   123456.7f, 16777216.0f, 16777218.0f, 3.4028235e38f, -3.4028235e38f,
      1.4e-45f, 1.17549435e-38f, 0.0f,    -0.0f,  0.12f,
  };
  std::mt19937 random(11);
  for (int i = 0; i < 300; ++i) {
    // The generator's result type may be wider than 32 bits, and bit_cast demands equal sizes,
    // hence the cast first.
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(v)) values.push_back(v);
  }
  // Exponents -8 to 15 cross both ends of the Positional13 window, which writes 1e12 and 1e-6
  // plainly but 1e13 and 1e-7 with an exponent.
  for (int e = -8; e <= 15; ++e) values.push_back(1.25f * std::pow(10.0f, static_cast<float>(e)));
  return values;
}

// Pads with zeros to the given width, so 0.0 at width 16 is sixteen zeros. The widest use is 16
// digits and the terminator, which fits the buffer.
std::string hex_bits(std::uint64_t bits, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llx", width, static_cast<unsigned long long>(bits));
  return buffer;
}

// Sends one request per line to the script and splits its output into lines. A failed exit code is
// recorded without stopping, since a fatal assertion cannot be used in a function that returns a
// value; the caller's check of the line count then guards its indexing.
std::vector<std::string> oracle_lines(const std::string& input) {
  const auto result = velmora::testing::run_oracle("float_text.py", {}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each value's three forms against the oracle's line for its bits.
template <class T>
void expect_forms_of_python(const std::vector<T>& values) {
  // The size tells double from float and so picks the integer type, the tag and the number of hex
  // digits. The value 1.0 is sent as "f64 3ff0000000000000" or "f32 3f800000". Sending bits rather
  // than decimal text means the script sees the exact value, including the sign of zero.
  constexpr bool wide = sizeof(T) == 8;
  using Bits = std::conditional_t<wide, std::uint64_t, std::uint32_t>;
  std::string input;
  for (T v : values)
    input += std::string(wide ? "f64 " : "f32 ") + hex_bits(std::bit_cast<Bits>(v), wide ? 16 : 8) + "\n";
  const auto lines = oracle_lines(input);
  // Must be fatal: the loop below reads lines[i] for each value.
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T v = values[i];
    // The three texts are joined in the order Compact, Positional16, Positional13 with single
    // spaces, and the script's line has to use the same order.
    EXPECT_EQ(format_float(v, FloatForm::Compact) + " " + format_float(v, FloatForm::Positional16) + " " +
                  format_float(v, FloatForm::Positional13),
              lines[i])
        << "bits " << hex_bits(std::bit_cast<Bits>(v), wide ? 16 : 8);
  }
}

TEST(FloatText, DoublesAgreeWithPython) { expect_forms_of_python(doubles()); }

TEST(FloatText, FloatsAgreeWithPython) { expect_forms_of_python(floats()); }

// Python's float() and struct read every text of every form back to the value it was made from.
TEST(FloatText, EveryFormReadsBackInPython) {
  std::vector<std::string> args;
  for (double v : doubles()) {
    for (FloatForm form : {FloatForm::Compact, FloatForm::Positional16, FloatForm::Positional13}) {
      // Each argument holds a type letter, the original bits, a colon and the text, as in
      // "d4000000000000000:2.0" for 2.0. The script splits at the colon, so the text itself must
      // not contain one.
      args.push_back("d" + hex_bits(std::bit_cast<std::uint64_t>(v), 16) + ":" + format_float(v, form));
    }
  }
  for (float v : floats()) {
    for (FloatForm form : {FloatForm::Compact, FloatForm::Positional16, FloatForm::Positional13}) {
      args.push_back("f" + hex_bits(std::bit_cast<std::uint32_t>(v), 8) + ":" + format_float(v, form));
    }
  }
  // Python packs the value it read in big-endian order, which matches the digit order of hex_bits.
  // Comparing bits instead of numbers also tells -0.0 from 0.0. For floats the text is first read
  // as a double and then rounded by struct to single precision, so short float digits are enough
  // to get the same bits back.
  const auto lines = velmora::base_test::python_lines(
      "import struct, sys\n"
      "for a in sys.argv[1:]:\n"
      "  bits, text = a[1:].split(':')\n"
      "  if a[0] == 'd': back = struct.pack('>d', float(text)).hex()\n"
      "  else: back = struct.pack('>f', float(text)).hex()\n"
      "  print('ok' if back == bits else 'bad ' + a + ' reads as ' + back)\n",
      args);
  // The script prints one line per argument, so a run that stopped early shows up here and not as
  // a loop that passes on too few lines.
  ASSERT_EQ(lines.size(), args.size());
  for (const auto& line : lines) EXPECT_EQ(line, "ok");
}

// The texts the two node writers and the service's message and whiteboard writers produce today.
TEST(FloatText, KnownTextsOfEachForm) {
  struct Case {
    double value;
    const char* compact;
    const char* positional16;
  };
  // Compact writes a signed exponent of at least two digits and uses it already for 1e5, giving
  // "1e+05". Positional16 keeps 100000.0 and 0.00001 plain, and its exponents carry no plus sign
  // or padding.
  const Case doubles[] = {
      {1e21, "1e+21", "1e21"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {2.0, "2.0", "2.0"},
      {1e5, "1e+05", "100000.0"},
      {1e-5, "1e-05", "0.00001"},
      {1e16, "1e+16", "1e16"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", "5e-324"},
      {-0.0, "-0.0", "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(format_float(c.value, FloatForm::Compact), c.compact);
    EXPECT_EQ(format_float(c.value, FloatForm::Positional16), c.positional16);
  }
  struct FloatCase {
    float value;
    const char* positional13;
  };
  const FloatCase floats[] = {
      {1.0f, "1.0"},       {0.0f, "0.0"},     {-0.0f, "-0.0"},     {250.0f, "250.0"}, {1e20f, "1e20"},
      {1.5e-7f, "1.5e-7"}, {0.001f, "0.001"}, {2.5f, "2.5"},       {-3.25f, "-3.25"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},     {0.1f, "0.1"},     {1e-6f, "0.000001"}, {1e-7f, "1e-7"}};
  for (const FloatCase& c : floats) EXPECT_EQ(format_float(c.value, FloatForm::Positional13), c.positional13);
  // A float's own digits, not those of the widened double.
  EXPECT_EQ(format_float(0.1f, FloatForm::Positional16), "0.1");
  // Widening must not happen before formatting: the double nearest to the value of 0.1f needs 17
  // digits to be told from its neighbours.
  EXPECT_EQ(format_float(static_cast<double>(0.1f), FloatForm::Positional16), "0.10000000149011612");
  // The special values read alike in all three forms. NaN loses its sign, while infinity keeps it.
  for (FloatForm form : {FloatForm::Compact, FloatForm::Positional16, FloatForm::Positional13}) {
    EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN(), form), "NaN");
    EXPECT_EQ(format_float(-std::numeric_limits<double>::quiet_NaN(), form), "NaN");
    EXPECT_EQ(format_float(std::numeric_limits<double>::infinity(), form), "inf");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity(), form), "-inf");
  }
}

}  // namespace
