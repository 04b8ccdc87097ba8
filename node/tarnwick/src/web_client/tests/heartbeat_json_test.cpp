// The heartbeat parts from JSON: the cases of the decoders' rules, and the same texts read by Python's json
// module so that the inputs are the JSON an outside writer produces.
#include "tarnwick/web_client/heartbeat_json.hpp"

#include <gtest/gtest.h>

#include "velmora/testing/oracle.hpp"

namespace tarnwick::web_client {
namespace {

// Turns each outcome into one string, so a table row can expect a value or a failure in the same
// way. A "parse: " prefix marks text that never became a JSON value; a bare message comes from the
// decoder.
std::string uuid_result(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return "parse: " + value.error().message;
  auto uuid = four_part_record_from_json(std::move(*value));
  if (!uuid) return uuid.error().message;
  return std::to_string(uuid->part1()) + "," + std::to_string(uuid->part2()) + "," + std::to_string(uuid->part3()) +
         "," + std::to_string(uuid->part4());
}

// Messages are compared whole, so their wording is part of what is tested. Object fields are
// matched by name in any order, and a "part1" nested inside an unknown field does not count. The
// range ends at 4294967295; 4294967296 is refused. With part2 and part4 both absent, part2 is the
// one reported.
TEST(HeartbeatJson, FourPartRecord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"part4":4,"part3":3,"part2":2,"part1":1})", "1,2,3,4"},
      {"[1,2,3,4]", "1,2,3,4"},
      {R"({"part1":1,"part2":2,"part3":3,"part4":4,"extra":true})", "1,2,3,4"},
      {R"({"extra":{"part1":"x"},"part1":0,"part2":0,"part3":0,"part4":4294967295})", "0,0,0,4294967295"},
      {R"({"part1":1,"part1":1,"part2":2,"part3":3,"part4":4})", "duplicate field `part1`"},
      {R"({"part1":1,"part3":3})", "missing field `part2`"},
      {"[1,2,3]", "invalid length 3, expected struct Uuid with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct Uuid with 4 elements"},
      {"[-1,2,3,4]", "invalid value: integer `-1`, expected u32"},
      {"[4294967296,2,3,4]", "invalid value: integer `4294967296`, expected u32"},
      {"[1.0,2,3,4]", "invalid type: floating point `1.0`, expected u32"},
      {R"(["1",2,3,4])", "invalid type: string \"1\", expected u32"},
      {R"({"part1":null})", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected struct Uuid"},
      {"7", "invalid type: integer `7`, expected struct Uuid"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Uuid"},
      {"null", "invalid type: null, expected struct Uuid"},
      // The first failure decides: a duplicate after a bad value is not reached.
      {R"({"part1":-5,"part1":1})", "invalid value: integer `-5`, expected u32"},
      // ... and an array's elements are read in order before its length is judged.
      {"[-1,2,3]", "invalid value: integer `-1`, expected u32"},
      {"[1,2,1.5]", "invalid type: floating point `1.5`, expected u32"},
      {"[1,2,3,true,5]", "invalid type: boolean `true`, expected u32"},
      {"[1,2,3,4,true]", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(uuid_result(text), expected) << text;
}

TEST(HeartbeatJson, DeviceOsInfoAndLists) {
  // The result has two layers: a decode error outside, and inside it a record that may be absent.
  // The error must be ruled out before the inner layer is looked at.
  auto os = [](std::string_view text) -> std::string {
    auto value = parse_json_value(text);
    if (!value) return "parse: " + value.error().message;
    auto info = device_os_info_from_json(std::move(*value));
    if (!info) return info.error().message;
    if (!*info) return "none";
    return (*info)->os_type() + "|" + (*info)->version() + "|" + (*info)->distribution();
  };
  // A JSON null for the whole record is a valid answer that means no record, not an error.
  EXPECT_EQ(os("null"), "none");
  // The array form is positional: os_type, version, distribution.
  EXPECT_EQ(os(R"(["macos","14.5","x"])"), "macos|14.5|x");
  EXPECT_EQ(os(R"({"distribution":"d","os_type":"linux","version":"12"})"), "linux|12|d");
  EXPECT_EQ(os(R"(["a","b"])"), "invalid length 2, expected struct DeviceOsInfo with 3 elements");
  EXPECT_EQ(os(R"({"os_type":"a","version":"b"})"), "missing field `distribution`");
  EXPECT_EQ(os(R"(["a",1,"c"])"), "invalid type: integer `1`, expected a string");
  // Null stands only for the whole record, not for a field. The element's type error also comes
  // before the complaint that the array has two elements instead of three.
  EXPECT_EQ(os(R"([null,"b"])"), "invalid type: null, expected a string");
  EXPECT_EQ(os("{}"), "missing field `os_type`");
  EXPECT_EQ(os("1.5"), "invalid type: floating point `1.5`, expected struct DeviceOsInfo");

  auto list = [](std::string_view text) -> std::string {
    auto value = parse_json_value(text);
    if (!value) return "parse: " + value.error().message;
    auto ids = list_from_json(std::move(*value));
    if (!ids) return ids.error().message;
    return std::to_string(ids->size());
  };
  EXPECT_EQ(list("[]"), "0");
  // One list may mix the array and the object form of its elements.
  EXPECT_EQ(list(R"([[1,2,3,4],{"part1":5,"part2":6,"part3":7,"part4":8}])"), "2");
  // One bad element fails the whole list with that element's own message; the good record before
  // it is not handed out.
  EXPECT_EQ(list(R"([[1,2,3,4],[1,2,3]])"), "invalid length 3, expected struct Uuid with 4 elements");
  EXPECT_EQ(list(R"({"a":1})"), "invalid type: map, expected a sequence");
}

// One reader walks four elements of different types. Each call takes the next element, so the
// calls must follow the order of the array.
TEST(HeartbeatJson, ElementReaders) {
  auto value = parse_json_value(R"([["linux","12","debian"],[[1,2,3,4]],true,"no"])");
  ASSERT_TRUE(value);
  JsonArrayReader reader(std::get<JsonItems>(std::move(value->value)));
  auto os = value_array_next_os_info(reader);
  // Three layers are checked in turn: the call succeeded, an element was there, and that element
  // was not null.
  ASSERT_TRUE(os && *os && **os);
  EXPECT_EQ((**os)->distribution(), "debian");
  auto ids = value_array_next_list(reader);
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ((*ids)->size(), 1u);
  auto yes = value_array_next_bool(reader);
  ASSERT_TRUE(yes && *yes);
  EXPECT_TRUE(**yes);
  // The fourth element is a string, so the call fails; json_call_error then puts "json error: " in
  // front of the decoder's message.
  auto no = value_array_next_bool(reader);
  ASSERT_FALSE(no);
  EXPECT_EQ(json_call_error(no.error()), "json error: invalid type: string \"no\", expected a boolean");
  // The failed read still used up its element, so this call meets the end of the array. The end is
  // a success that holds nothing, not an error.
  auto end = value_array_next_bool(reader);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(HeartbeatJson, OutsideWrittenTextAndHostileNesting) {
  // Python writes the records (with its own spacing and escapes); our reader must take them as they are.
  auto written = velmora::testing::run_python(
      "import json\n"
      "print(json.dumps({'part2': 2, 'part1': 1, 'part4': 4294967295, 'part3': 3, 'note': 'caf\\u00e9 \\ud83d\\ude00'}))\n"
      "print(json.dumps(['linux', '12 \\u00fc', 'd\\n\"q\"'], indent=2).replace('\\n', ' '))\n");
  ASSERT_EQ(written.exit_code, 0) << written.err;
  // The first line break separates the two documents: json.dumps writes a break inside a string as
  // an escape, and the breaks that indent adds were replaced by spaces.
  const auto newline = written.out.find('\n');
  EXPECT_EQ(uuid_result(written.out.substr(0, newline)), "1,2,3,4294967295");
  auto os = parse_json_value(written.out.substr(newline + 1));
  ASSERT_TRUE(os) << os.error().message;
  auto info = device_os_info_from_json(std::move(*os));
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->version(), "12 \xc3\xbc");
  EXPECT_EQ((*info)->distribution(), "d\n\"q\"");

  // The parser must stop at its nesting limit with an error; recursing once for each of 100000
  // brackets could exhaust the stack.
  EXPECT_EQ(uuid_result(std::string(100000, '[')), "parse: recursion limit exceeded");
  EXPECT_TRUE(uuid_result("{\"part1\":").starts_with("parse: "));
}

}  // namespace
}  // namespace tarnwick::web_client
