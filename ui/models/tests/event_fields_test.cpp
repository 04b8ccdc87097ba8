// The fields of flat session events, read without a tree: what they hold is what the JSON parser (ours and
// Python's) reads from the same text, and every text they do not take is left to the parser.
#include "velmora/ui/models/event_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/ffi_model.hpp"

namespace velmora::ui::models {
namespace {

// Texts the fields take: the tree they give must be the parser's, and each key's text the one text_field gives.
const std::vector<std::string> kFlat = {
    R"({"name":"permission","keyboard":"true","clipboard":"false","audio":"true"})",
    R"(  {"name":"connection_ready" , "secure":true,"direct":false,"stream_type":""}  )",
    "{\n\t\"name\":\"toast\",\r\n\"dur_msec\":-2000,\"n\":null,\"z\":0,\"big\":123456789012345678}",
    R"({"name":"clipboard","content":"a\"b\\c\/d\b\f\n\r\te"})",
    "{\"name\":\"fingerprint\",\"fingerprint\":\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\"}",
    R"({})",
};

// Texts the fields leave to the parser, valid JSON or not.
const std::vector<std::string> kLeftToParser = {
    R"({"name":"peer_info","displays":[{"x":0}]})",  // nested values
    R"({"name":"x","v":{"a":1}})",
    R"({"name":"x","f":1.5})",                        // fractions and exponents are normalised by the parser
    R"({"name":"x","f":1e3})",
    R"({"name":"x","m":-0})",                         // read as 0
    R"({"name":"x","u":1234567890123456789})",        // 19 digits may not fit int64
    R"({"name":"x","s":"\u00e9"})",                   // \u escapes
    R"({"name":"a","name":"b"})",                     // repeated key: the parser keeps the last value
    "\xef\xbb\xbf{\"name\":\"bom\"}",                 // a byte-order mark the parser skips
    R"([1,2])", R"("close")", "", "{", R"({"name":"x",})", R"({"name":"x"} x)", R"({"n":01})", R"({"n":tru})",
    "{\"name\":\"\xc3\x28\"}",                        // not UTF-8
    "{\"name\":\"a\tb\"}",                            // a raw control character
};

TEST(EventFields, FlatEventsHoldWhatTheParserReads) {
  EventFields fields;
  for (const std::string& text : kFlat) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(fields.read(text));
    const Json parsed = Json::parse(text);
    EXPECT_EQ(fields.toJson(), parsed);
    EXPECT_EQ(fields.toJson().dump(), parsed.dump());  // the same key order and number kinds
    ASSERT_EQ(fields.fields().size(), parsed.size());
    for (const auto& [key, value] : parsed.items()) EXPECT_EQ(fields.text(key), text_field(parsed, key)) << key;
    EXPECT_EQ(fields.text("absent"), "");
  }
}

TEST(EventFields, EverythingElseIsLeftToTheParser) {
  EventFields fields;
  for (const std::string& text : kLeftToParser) {
    SCOPED_TRACE(text);
    // A failed read leaves nothing of an earlier one.
    ASSERT_TRUE(fields.read(kFlat[0]));
    EXPECT_FALSE(fields.read(text));
    EXPECT_TRUE(fields.fields().empty());
  }
}

// Python's json reads the same keys and values from each flat text (texts as they are, integers and the three
// words by their JSON token).
TEST(EventFields, PythonReadsTheSameFields) {
  std::string input;
  for (const std::string& text : kFlat) input += text.substr(0, text.find_last_not_of(" ") + 1) + "\x1e";
  const auto python = velmora::testing::run_python(
      "import json, sys\n"
      "for text in sys.stdin.buffer.read().decode('utf-8').split('\\x1e')[:-1]:\n"
      "    for k, v in json.loads(text).items():\n"
      "        shown = v if isinstance(v, str) else json.dumps(v)\n"
      "        sys.stdout.buffer.write((k + '\\x1f' + shown + '\\x1d').encode('utf-8'))\n"
      "    sys.stdout.buffer.write(b'\\x1e')\n",
      {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::string ours;
  EventFields fields;
  for (const std::string& text : kFlat) {
    ASSERT_TRUE(fields.read(text));
    for (const EventFields::Field& f : fields.fields()) ours += std::string(f.key) + "\x1f" + std::string(f.value) + "\x1d";
    ours += "\x1e";
  }
  EXPECT_EQ(ours, python.out);
}

}  // namespace
}  // namespace velmora::ui::models
