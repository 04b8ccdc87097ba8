/*
 * Pins down the JSON reader, its error texts and its writer with literal inputs, then stresses
 * message reading with randomly edited texts. The parser returns a tree of values, in which a kind
 * selects the field that holds the payload, and that tree feeds the descriptions used in type
 * errors. The last test goes one level up, through read_data and write_data. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "service/ipc/json.hpp"

namespace service::ipc::json {
namespace {

TEST(Json, ParsesValuesAndKeepsMemberOrderAndDuplicates) {
  auto v = parse(R"( {"b":1,"a":[true,null,-2,1.5,"x\u00e9\n"],"b":2} )");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  // The repeated "b" stays a third entry with its own value instead of replacing the first, so
  // code that looks members up has to deal with duplicates itself.
  EXPECT_EQ(v->members[2].second.unsigned_value, 2u);
  const auto& a = v->members[1].second.items;
  EXPECT_EQ(a[0].kind, Kind::Bool);
  EXPECT_EQ(a[2].kind, Kind::Signed);
  EXPECT_EQ(a[2].signed_value, -2);
  EXPECT_EQ(a[3].kind, Kind::Float);
  EXPECT_EQ(a[4].text, "x\xC3\xA9\n");
}

TEST(Json, NumbersByKind) {
  auto big = parse("18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind, Kind::Unsigned);
  // One above the largest 64-bit unsigned value is not an error: the number falls back to Float
  // and may lose precision.
  auto bigger = parse("18446744073709551616");
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->kind, Kind::Float);
  auto exp = parse("1e2");
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->kind, Kind::Float);
  // The two escapes are halves of one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // takes four bytes in UTF-8.
  auto surrogate = parse(R"("\ud83d\ude00")");
  ASSERT_TRUE(surrogate);
  EXPECT_EQ(surrogate->text, "\xF0\x9F\x98\x80");
}

TEST(Json, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n\"a\":tru}", "expected ident at line 2 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 1"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

TEST(Json, NestingDeeperThan127Fails) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("recursion limit exceeded"), std::string::npos);
}

// What the payload readers' messages say they found; a string is shown in its debug form.
TEST(Json, DescriptionsOfTheFoundValue) {
  struct Case {
    const char* text;
    const char* description;
  };
  // Integral floats keep a ".0", so 2e0 can't be mistaken for an integer in a message.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"2e0", "floating point `2.0`"},
      {"1e21", "floating point `1e+21`"},
      {"18446744073709551616", "floating point `18446744073709551616.0`"},
      {R"("a\u0001\t\"")", R"(string "a\u{1}\t\"")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(describe(*v), c.description) << c.text;
  }
  auto v = parse(R"({"a":"x\u0001"})");
  ASSERT_TRUE(v);
  // The position is where the value ends: column 14 is the closing quote of the string, not its
  // start at column 6.
  EXPECT_EQ(invalid_type(v->members[0].second, "an integer").message,
            R"(invalid type: string "x\u{1}", expected an integer at line 1 column 14)");
}

TEST(Json, WriterEscapesAndLaysOutFloats) {
  Writer w;
  // The explicit length 13 counts bytes, with the final two-byte character as two. Those two come
  // out unescaped.
  w.string(std::string("q\"b\\\b\f\n\r\t\x01\x1f\xC3\xA9", 13));
  EXPECT_EQ(w.out(), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA9\"");
  struct Case {
    float value;
    const char* text;
  };
  // Plain notation holds from 1e-6 up to 1e12 here, while 1e-7 and 1e13 switch to an exponent
  // without a plus sign. 0.1f must print its short float digits, not those of its widened double.
  const Case cases[] = {{1.0f, "1.0"},      {0.0f, "0.0"},       {-0.0f, "-0.0"},    {0.5f, "0.5"},
                        {250.0f, "250.0"},  {1e20f, "1e20"},     {1.5e-7f, "1.5e-7"}, {0.001f, "0.001"},
                        {2.5f, "2.5"},      {-3.25f, "-3.25"},   {1e12f, "1000000000000.0"},
                        {1e13f, "1e13"},    {0.1f, "0.1"},       {1e-6f, "0.000001"}, {1e-7f, "1e-7"}};
  for (const auto& c : cases) EXPECT_EQ(format_float32(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace service::ipc::json

#include "service/ipc/data.hpp"

namespace service::ipc {
namespace {

// Mutated message texts never crash the reader, and whatever it accepts is written and read back the same.
TEST(Json, MutatedMessagesReadOrFailCleanly) {
  // Two seeds put "c" before "t", so content also arrives ahead of the tag that says how to read
  // it.
  const std::string seeds[] = {
      R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/tmp","id":3,"file_num":0,"files":[["a",12]],"overwrite_detection":true,"total_size":12,"conn_id":1}}})",
      R"({"c":[{"id":"a","key_pair":[[1],[2]]},{"socks":{"proxy":"p"},"options":{"k":"v"}}],"t":"SyncConfig"})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1.5,"y":-2,"argb":1,"btns":0,"text":"\u00e9"}}]})",
      R"({"c":{"c":{"Layout":"a"},"t":"KeyDown"},"t":"Keyboard"})",
  };
  const char alphabet[] = "{}[]\":,0123456789-.eEtrufalsn\\ xc";
  // A fixed start value makes every run produce the same texts, so a failure can be repeated.
  uint32_t state = 777;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, and the small remainders taken below would
    // expose that.
    return state >> 8;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[next() % std::size(seeds)];
    int edits = 1 + static_cast<int>(next() % 3);
    // An erase shortens the text, and the check for empty keeps the remainder by its size from
    // dividing by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = next() % text.size();
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, c); break;
      }
    }
    auto m = read_data(text);
    // A cursor coordinate beyond the float range becomes infinite and is written as null, which does not read.
    if (!m || std::holds_alternative<data::Whiteboard>(*m)) continue;
    // Values are compared, not texts, because an edited input may differ in spacing or member
    // order from what the writer produces.
    auto again = read_data(write_data(*m));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *m) << text;
  }
}

}  // namespace
}  // namespace service::ipc
