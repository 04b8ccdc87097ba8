// The TOML reader against TOML's own rules, and the writer's text read back by Python's tomllib.
#include "service/config/toml.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "velmora/base/quoted_text.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using service::config::toml::parse;

TEST(TomlReader, AcceptsTheForms) {
  const char* text =
      "\xEF\xBB\xBF# comment\n"
      "basic = \"a\\tb\\u00e9\\U0001F600\\\"\"\n"
      "literal = 'C:\\path'\n"
      "ml = \"\"\"\nline1\\\n   line2\"\"\"\n"
      "mll = '''\nraw \\n'''\n"
      "quotes = \"\"\"two \"\"\"\"\"\n"
      "hex = 0xFF\noct = 0o17\nbin = 0b101\nneg = -9_223_372_036_854_775_808\n"
      "f = 1.5e3\ninf = -inf\n"
      "date = 1979-05-27T07:32:00-08:00\nlocal = 1979-05-27 07:32:00\nday = 1979-05-27\ntime = 07:32:00.5\n"
      "arr = [ 1, 2, # c\n 3, ]\n"
      "inline = { a = 1, b.c = 'x' }\n"
      "dotted.x = 1\n"
      "dotted.y = 2\n"
      "\"quoted key\" = true\r\n"
      "[table.sub]\nk = 1\n"
      "[table]\nother = 2\n"
      "[[aot]]\nn = 1\n[[aot]]\nn = 2\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc->find_last("basic")->as_string(), "a\tb\xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(*doc->find_last("literal")->as_string(), "C:\\path");
  EXPECT_EQ(*doc->find_last("ml")->as_string(), "line1line2");
  EXPECT_EQ(*doc->find_last("mll")->as_string(), "raw \\n");
  EXPECT_EQ(*doc->find_last("quotes")->as_string(), "two \"\"");
  EXPECT_EQ(*doc->find_last("hex")->as_integer(), 255);
  EXPECT_EQ(*doc->find_last("oct")->as_integer(), 15);
  EXPECT_EQ(*doc->find_last("bin")->as_integer(), 5);
  EXPECT_EQ(*doc->find_last("neg")->as_integer(), INT64_MIN);
  EXPECT_EQ(doc->find_last("arr")->as_array()->size(), 3u);
  EXPECT_EQ(doc->find_last("inline")->as_table()->find_last("b")->as_table()->entries.size(), 1u);
  EXPECT_EQ(doc->find_last("dotted")->as_table()->entries.size(), 2u);
  EXPECT_TRUE(*doc->find_last("quoted key")->as_bool());
  EXPECT_EQ(doc->find_last("table")->as_table()->entries.size(), 2u);
  EXPECT_EQ(doc->find_last("aot")->as_array()->size(), 2u);
  EXPECT_EQ(doc->count("table"), 1u);
}

TEST(TomlReader, RepeatedPlainKeysAreKeptInOrder) {
  auto doc = parse("a = 1\na = 2\n[m]\nk = true\nk = false\n");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->count("a"), 2u);
  EXPECT_EQ(*doc->find_last("a")->as_integer(), 2);
  EXPECT_FALSE(*doc->find_last("m")->as_table()->find_last("k")->as_bool());
}

TEST(TomlReader, RejectsWhatTomlForbids) {
  const char* cases[] = {
      "key =\n",
      "key = \"unterminated\n",
      "[a]\n[a]\n",
      "[[a]]\n[a]\n",
      "a = [1]\n[[a]]\n",
      "a = {x = 1}\n[a]\n",
      "a = {x = 1}\na.y = 2\n",
      "a = 01\n",
      "a = 99999999999999999999\n",
      "a = 1979-13-01\n",
      "a = \"\\q\"\n",
      "a = \"\\uD800\"\n",
      "a = 1 b = 2\n",
      "= 1\n",
      "a = 'x\ny'\n",
      "a = \"ctl\x01\"\n",
      "a = 1\r",
      "a.b = 1\n[a]\n",
      "[a.b]\nx = 1\n[a]\nb.y = 2\n",
      "a = { x = 1, }\n",
      "a = TRUE\n",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
}

// Whether Python's tomllib reads each document; empty when Python cannot be run (the caller's size check fails).
std::vector<bool> tomllib_reads(const std::vector<std::string>& documents) {
  std::string lines;
  for (const auto& document : documents) lines += nlohmann::json(document).dump() + "\n";
  auto python = velmora::testing::run_python(
      "import json, sys, tomllib\n"
      "def reads(text):\n"
      "    try:\n"
      "        tomllib.loads(text)\n"
      "        return True\n"
      "    except tomllib.TOMLDecodeError:\n"
      "        return False\n"
      "print(json.dumps([reads(json.loads(line)) for line in sys.stdin]))\n",
      {}, lines);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  if (python.exit_code != 0) return {};
  return nlohmann::json::parse(python.out).get<std::vector<bool>>();
}

// A date must name a day of its month, leap years counted as the calendar counts them; Python's tomllib decides,
// over the ends of every month of common, leap and century years, in each form a date takes.
TEST(TomlReader, DatesAreDaysOfTheirMonthsAsTomllibReadsThem) {
  std::vector<std::string> documents;
  for (const char* year : {"1900", "2000", "2023", "2024"}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 28; day <= 31; ++day) {
        // Room for any int, so the sanitizer build's truncation check (which loses the loops' bounds) passes.
        char date[32];
        std::snprintf(date, sizeof(date), "%s-%02d-%02d", year, month, day);
        for (const char* rest : {"", "T12:00:00", " 23:59:59.5+01:00"}) {
          documents.push_back(std::string("v = ") + date + rest + "\n");
        }
      }
    }
  }
  const auto answers = tomllib_reads(documents);
  ASSERT_EQ(answers.size(), documents.size());
  std::size_t refused = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(static_cast<bool>(parse(documents[i])), answers[i]) << documents[i];
    refused += !answers[i];
  }
  EXPECT_GT(refused, 0u);  // the table holds days that are no dates
}

// A zone offset is hours 00 to 23 and minutes 00 to 59, as in every date-time; Python's tomllib decides over the
// edges of both numbers, with each sign and with and without a fraction of a second.
TEST(TomlReader, ZoneOffsetsAreHoursAndMinutesAsTomllibReadsThem) {
  std::vector<std::string> documents;
  for (const char* sign : {"+", "-"}) {
    for (const char* offset : {"00:00", "05:30", "23:59", "23:60", "24:00", "05:75", "99:00", "99:99"}) {
      for (const char* time : {"1979-05-27T07:32:00", "1979-05-27 00:00:00.25"}) {
        documents.push_back(std::string("v = ") + time + sign + offset + "\n");
      }
    }
  }
  const auto answers = tomllib_reads(documents);
  ASSERT_EQ(answers.size(), documents.size());
  std::size_t refused = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(static_cast<bool>(parse(documents[i])), answers[i]) << documents[i];
    refused += !answers[i];
  }
  EXPECT_GT(refused, 0u);  // the table holds offsets that are no offsets
  EXPECT_LT(refused, documents.size());
}

// Tables and arrays nest at most 127 deep, counted over header parts, dotted-key parts, arrays and inline tables;
// a deeper text is refused as damaged instead of overflowing the stack (50,000 levels did).
TEST(TomlReader, NestingIsLimitedTo127Levels) {
  const auto nested = [](const std::string& open, const std::string& close, std::size_t n) {
    std::string text = "d = ";
    for (std::size_t i = 0; i < n; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < n; ++i) text += close;
    return text + "\n";
  };
  const auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  const std::string too_deep = "line 1: nesting deeper than 127 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {nested("[", "]", 127), ""},
      {nested("[", "]", 128), too_deep},
      {nested("{a = ", "}", 127), ""},
      {nested("{a = ", "}", 128), too_deep},
      {"d = " + std::string(50000, '['), too_deep},
      {"d = " + [] { std::string t; for (int i = 0; i < 50000; ++i) t += "{a="; return t; }(), too_deep},
      {dotted(128) + " = 1\n", ""},
      {dotted(129) + " = 1\n", too_deep},
      {dotted(50000) + " = 1\n", too_deep},
      {"[" + dotted(127) + "]\nx = 1\n", ""},
      {"[" + dotted(128) + "]\n", too_deep},
      {"[[" + dotted(50000) + "]]\n", too_deep},
      // The levels add up: a header's tables, a dotted key's and the value's arrays.
      {"[" + dotted(100) + "]\n" + dotted(20) + " = " + std::string(8, '[') + std::string(8, ']') + "\n", ""},
      {"[" + dotted(100) + "]\n" + dotted(20) + " = " + std::string(9, '[') + std::string(9, ']') + "\n",
       "line 2: nesting deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto doc = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << doc.error();
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error(), c.error);
    }
  }
  // A record read from such a text is refused with the reader's message (the store then uses its defaults).
  auto record = service::config::Config::from_toml("password = " + std::string(100000, '[') + "\n");
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().find("nesting deeper than 127 levels"), std::string::npos) << record.error();
}

// A document of many sibling tables is read in time linear in its size: each header and each dotted-key prefix
// looked its table's entries up one by one, so 100,000 sections took about 20 s. The bound leaves a loaded machine
// (or a sanitizer build) many times what the reading takes; the answers are those of a table scanned from its end:
// the last entry of a key, a table defined twice far apart refused, an array of tables extended from afar.
TEST(TomlReader, ManySiblingTablesAreReadInLinearTime) {
  constexpr int kTables = 100000;
  std::string sections;
  std::string dotted;
  for (int i = 0; i < kTables; ++i) {
    sections += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
    dotted += "d.k" + std::to_string(i) + ".v = " + std::to_string(i) + "\n";
  }
  for (const std::string* text : {&sections, &dotted}) {
    const auto start = std::chrono::steady_clock::now();
    auto doc = parse(*text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_LT(took, std::chrono::seconds(5)) << text->substr(0, 20);
  }
  auto doc = parse(dotted + "k = 'root'\nk = 'again'\n" + sections +
                   "[s0.below]\nx = 1\n[[list]]\nn = 1\n[s5.more]\ny = 2\n[[list]]\nn = 2\n");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->entries.size(), kTables + 4u);  // "d", the two "k", the sections and "list"
  for (int i : {0, 1, kTables / 2, kTables - 1}) {
    const auto* table = doc->find_last("s" + std::to_string(i))->as_table();
    ASSERT_NE(table, nullptr) << i;
    EXPECT_EQ(*table->find_last("k")->as_integer(), i);
    const auto* in_d = doc->find_last("d")->as_table()->find_last("k" + std::to_string(i))->as_table();
    ASSERT_NE(in_d, nullptr) << i;
    EXPECT_EQ(*in_d->find_last("v")->as_integer(), i);
  }
  EXPECT_EQ(*doc->find_last("s0")->as_table()->find_last("below")->as_table()->find_last("x")->as_integer(), 1);
  EXPECT_EQ(*doc->find_last("s5")->as_table()->find_last("more")->as_table()->find_last("y")->as_integer(), 2);
  EXPECT_EQ(doc->find_last("list")->as_array()->size(), 2u);
  EXPECT_EQ(*doc->find_last("k")->as_string(), "again");
  EXPECT_EQ(doc->count("k"), 2u);
  auto twice = parse(sections + "[s1]\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "line " + std::to_string(2 * kTables + 1) + ": table 's1' defined twice");
  auto not_a_table = parse(sections + "[s7.k.below]\n");
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error(), "line " + std::to_string(2 * kTables + 1) + ": key 'k' is not a table");
}

// Multi-line strings, basic and literal, read as Python's tomllib reads them, or refused by both.
TEST(TomlReader, MultiLineStringsAgreeWithTomllib) {
  velmora::testing::TempDir dir("rvk-toml-ml");
  const std::string values[] = {
      "\"\"\"\nfirst line dropped\"\"\"",
      "\"\"\"a\"\"\"\"",          // four closing quotes: one belongs to the text
      "\"\"\"a\"\"\"\"\"",        // five: two belong to the text
      "\"\"\"a\"\"\"\"\"\"",      // six: too many
      "\"\"\"a \"\" b\"\"\"",
      "\"\"\"a\\\n   b\"\"\"",     // a line-ending backslash drops the break and the blanks after it
      "\"\"\"a\\  \n\n  \t b\"\"\"",
      "\"\"\"\\u00e9\\t\\\"\"\"\"",
      "\"\"\"\\q\"\"\"",
      "\"\"\"a\rb\"\"\"",
      "\"\"\"a\x01\"\"\"",
      "\"\"\"never closed",
      "'''\nraw \\n and \\ kept'''",
      "'''a''''",
      "'''a'''''",
      "'''a''''''",
      "'''a '' b'''",
      "'''a\\\n b'''",            // no line-ending backslash in a literal string
      "'''tab\tkept'''",
      "'''a\x01'''",
      "'''a\rb'''",
      "'''never closed",
  };
  for (const std::string& value : values) {
    const std::string text = "v = " + value + "\n";
    velmora::testing::write_file(dir / "case.toml", text);
    auto python = velmora::testing::run_oracle("toml_to_json.py", {(dir / "case.toml").string()});
    auto ours = parse(text);
    ASSERT_EQ(static_cast<bool>(ours), python.exit_code == 0)
        << text << "ours: " << (ours ? "accepted" : ours.error()) << "\ntomllib: " << python.err;
    if (!ours) continue;
    EXPECT_EQ(*ours->find_last("v")->as_string(), nlohmann::json::parse(python.out)["v"].get<std::string>()) << text;
  }
  // A CR LF inside the text stays as written (tomllib turns it into a line feed).
  EXPECT_EQ(*parse("v = \"\"\"a\r\nb\"\"\"\n")->find_last("v")->as_string(), "a\r\nb");
  EXPECT_EQ(*parse("v = '''a\r\nb'''\n")->find_last("v")->as_string(), "a\r\nb");
}

TEST(TomlWriter, QuotesStringsAndKeys) {
  EXPECT_EQ(service::config::toml::quote_string("plain text"), "'plain text'");
  EXPECT_EQ(service::config::toml::quote_string("it's"), "\"it's\"");
  EXPECT_EQ(service::config::toml::quote_string("a\nb\x01\"\\"), "\"a\\nb\\u0001\\\"\\\\\"");
  EXPECT_EQ(velmora::toml_key("enable-udp_punch9"), "enable-udp_punch9");
  EXPECT_EQ(velmora::toml_key("with space"), "\"with space\"");
  EXPECT_EQ(velmora::toml_key(""), "\"\"");
}

// What our writers emit must be read by a TOML reader no one here wrote, with the same values.
TEST(TomlWriter, PythonTomllibReadsEveryRecordWeWrite) {
  velmora::testing::TempDir dir("rvk-toml");
  const std::string awkward = "quote ' and \" back\\slash\ttab\nnewline \x7f\xC3\xA9 \xE4\xB8\xAD";

  service::config::Config config;
  config.enc_id = awkward;
  config.password = "01abc";
  config.salt = "'";
  config.key_pair = {{0, 1, 255}, {}};
  config.key_confirmed = true;
  config.keys_confirmed = {{"rs.example.com", true}, {awkward, false}};

  service::config::Config2 config2;
  config2.rendezvous_server = "[2001:db8::1]:21116";
  config2.nat_type = -7;
  config2.serial = 2147483647;
  config2.socks = service::config::Socks5Server{"socks5://h:1", awkward, ""};
  config2.options = {{"custom-rendezvous-server", awkward}, {"a.b", ""}, {"with space", "x"}};

  service::config::LocalConfig local;
  local.remote_id = "123";
  local.size = {-1, 2, 2147483647, -2147483648};
  local.fav = {"1", awkward};
  local.ui_options = {{"k", "v"}};

  struct Case {
    std::string name;
    std::string text;
    nlohmann::json expected;
  } cases[] = {
      {"config.toml", config.to_toml(),
       {{"enc_id", awkward}, {"password", "01abc"}, {"salt", "'"}, {"key_pair", {{0, 1, 255}, nlohmann::json::array()}},
        {"key_confirmed", true}, {"keys_confirmed", {{"rs.example.com", true}, {awkward, false}}}}},
      {"config2.toml", config2.to_toml(),
       {{"rendezvous_server", "[2001:db8::1]:21116"}, {"nat_type", -7}, {"serial", 2147483647}, {"unlock_pin", ""},
        {"trusted_devices", ""}, {"socks", {{"proxy", "socks5://h:1"}, {"username", awkward}, {"password", ""}}},
        {"options", {{"custom-rendezvous-server", awkward}, {"a.b", ""}, {"with space", "x"}}}}},
      {"local.toml", local.to_toml(),
       {{"remote_id", "123"}, {"kb_layout_type", ""}, {"size", {-1, 2, 2147483647, -2147483648LL}},
        {"fav", {"1", awkward}}, {"options", nlohmann::json::object()}, {"ui_options", {{"k", "v"}}}}},
      {"empty-config.toml", service::config::Config{}.to_toml(),
       {{"enc_id", ""}, {"password", ""}, {"salt", ""}, {"key_pair", {nlohmann::json::array(), nlohmann::json::array()}},
        {"key_confirmed", false}, {"keys_confirmed", nlohmann::json::object()}}},
  };
  for (const auto& c : cases) {
    velmora::testing::write_file(dir / c.name, c.text);
    auto result = velmora::testing::run_oracle("toml_to_json.py", {(dir / c.name).string()});
    ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.err << "\n" << c.text;
    EXPECT_EQ(nlohmann::json::parse(result.out), c.expected) << c.name << "\n" << c.text;
  }
  // Our own reader gives the records back unchanged.
  EXPECT_EQ(service::config::Config::from_toml(config.to_toml()).value(), config);
  EXPECT_EQ(service::config::Config2::from_toml(config2.to_toml()).value(), config2);
  EXPECT_EQ(service::config::LocalConfig::from_toml(local.to_toml()).value(), local);
}

// The key order the file layout fixes.
TEST(TomlWriter, KeyOrderOfTheFirstRecord) {
  service::config::Config config;
  config.keys_confirmed = {{"x", true}};
  const std::string text = config.to_toml();
  std::vector<std::size_t> at;
  for (const char* key : {"enc_id =", "password =", "salt =", "key_pair =", "key_confirmed =", "[keys_confirmed]",
                          "x = true"}) {
    at.push_back(text.find(key));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_EQ(text.find("\nid ="), std::string::npos);
}

}  // namespace
