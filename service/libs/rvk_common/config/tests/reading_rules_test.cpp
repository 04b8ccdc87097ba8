// The reading rules of the configuration files: field by field, defaults for bad values (noted with their lines),
// rejection for text that is not TOML or names a field twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using service::config::Config;
using service::config::Config2;

Config read(const std::string& text) {
  auto record = Config::from_toml(text);
  EXPECT_TRUE(record) << text << " -> " << (record ? "" : record.error());
  return record ? *record : Config{};
}

TEST(ReadingRules, EmptyTextsGiveTheDefaultRecord) {
  for (const char* text : {"", "\xEF\xBB\xBF", "# only a comment\n\n", "\xEF\xBB\xBF# c\n"}) {
    EXPECT_EQ(read(text), Config{}) << text;
  }
}

// A value of the wrong type gives its field the default, an entry of the wrong type in a map is left out, and
// each is noted with its line and key for the load's warning; everything else of the file is read. (One entry of
// the wrong type used to empty its whole map.)
TEST(ReadingRules, ABadValueDefaultsOnlyItsField) {
  using service::config::SkippedValue;
  struct Case {
    const char* text;
    Config expected;
    std::vector<SkippedValue> skipped;
  };
  Config salted;
  salted.salt = "s";
  Config pair12 = salted;
  pair12.key_pair = {{1, 2}, {3}};
  Config confirmed = salted;
  confirmed.keys_confirmed = {{"ok", true}, {"later", false}};
  Config multi_line;
  multi_line.salt = "s\n";
  const std::string bytes = "not two arrays of integers from 0 to 255";
  const Case cases[] = {
      {"key_confirmed = \"true\"\nsalt = \"s\"\n", salted, {{1, "key_confirmed", "not a boolean"}}},
      {"key_confirmed = 1\nsalt = \"s\"\n", salted, {{1, "key_confirmed", "not a boolean"}}},
      {"password = 123\nsalt = \"s\"\n", salted, {{1, "password", "not a string"}}},
      {"key_pair = [[1, 2], [3]]\nsalt = \"s\"\n", pair12, {}},
      {"key_pair = [[1, 2]]\nsalt = \"s\"\n", salted, {{1, "key_pair", bytes}}},
      {"key_pair = [[1], [2], [3]]\nsalt = \"s\"\n", salted, {{1, "key_pair", bytes}}},
      {"key_pair = [[256], [1]]\nsalt = \"s\"\n", salted, {{1, "key_pair", bytes}}},
      {"key_pair = [[-1], [1]]\nsalt = \"s\"\n", salted, {{1, "key_pair", bytes}}},
      {"key_pair = [[1.0], [1]]\nsalt = \"s\"\n", salted, {{1, "key_pair", bytes}}},
      {"key_pair = \"ab\"\nsalt = \"s\"\n", salted, {{1, "key_pair", bytes}}},
      {"salt = \"s\"\n[keys_confirmed]\nok = true\nbad = \"yes\"\nlater = false\n", confirmed,
       {{4, "keys_confirmed.bad", "not a boolean"}}},
      {"salt = \"s\"\nkeys_confirmed = { ok = true, \"a b\" = 1, later = false }\n", confirmed,
       {{2, "keys_confirmed.\"a b\"", "not a boolean"}}},
      {"salt = \"s\"\nkeys_confirmed = 5\n", salted, {{2, "keys_confirmed", "not a table"}}},
      {"salt = \"s\"\n[password]\nnested = 1\n", salted, {{2, "password", "not a string"}}},
      {"salt = \"s\"\nID = \"caps\"\n", salted, {}},
      {"\"salt\" = \"s\"\n", salted, {}},
      {"salt = \"s\"\nenc_id = 1979-05-27\n", salted, {{2, "enc_id", "not a string"}}},
      {"salt = \"s\"\n[other]\na = 1\n[other.below]\nb = 2\n", salted, {}},
      // Lines count past comments, blank lines and values that span lines.
      {"# one\n\nsalt = '''\ns\n'''\nid = [\n1,\n]\n", multi_line, {{6, "id", "not a string"}}},
  };
  for (const auto& c : cases) {
    service::config::SkippedValues skipped;
    auto record = Config::from_toml(c.text, &skipped);
    ASSERT_TRUE(record) << c.text << " -> " << record.error();
    EXPECT_EQ(*record, c.expected) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
}

TEST(ReadingRules, MapsTakeTheLaterOfARepeatedKey) {
  auto section = read("[keys_confirmed]\nk = true\nk = false\n");
  EXPECT_EQ(section.keys_confirmed, (std::map<std::string, bool>{{"k", false}}));
  auto inline_form = read("keys_confirmed = { a = true, b = false }\n");
  auto section_form = read("[keys_confirmed]\na = true\nb = false\n");
  auto dotted_form = read("keys_confirmed.a = true\nkeys_confirmed.b = false\n");
  EXPECT_EQ(inline_form.keys_confirmed, section_form.keys_confirmed);
  EXPECT_EQ(dotted_form.keys_confirmed, section_form.keys_confirmed);
  EXPECT_EQ(section_form.keys_confirmed.size(), 2u);
}

TEST(ReadingRules, AFieldGivenTwiceRejectsTheText) {
  for (const char* text : {"id = \"a\"\nid = \"b\"\n", "keys_confirmed = {}\n[keys_confirmed]\n",
                           "salt = \"a\"\n[salt]\n"}) {
    auto record = Config::from_toml(text);
    ASSERT_FALSE(record) << text;
  }
  auto record = Config::from_toml("password = \"p\"\nid = \"a\"\nid = \"b\"\n");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "duplicate field `id`");
  // A key that is no field may repeat: it is ignored with its values.
  EXPECT_TRUE(Config::from_toml("other = 1\nother = 2\n"));
}

// The keys are read in document order, so the reason of a rejection (shown in the load's log line) names the
// first field met a second time, or the socks value of the wrong kind when it stands before that repetition.
TEST(ReadingRules, TheReasonIsTheFirstFaultInDocumentOrder) {
  struct Case {
    const char* record;
    const char* text;
    const char* reason;
  } cases[] = {
      {"Config", "salt = 'a'\nsalt = 'b'\nid = 'a'\nid = 'b'\n", "duplicate field `salt`"},
      {"Config", "id = 'a'\nsalt = 'a'\nsalt = 'b'\nid = 'b'\n", "duplicate field `salt`"},
      {"Config", "key_confirmed = true\nid = 'a'\nkey_confirmed = false\nid = 'b'\n", "duplicate field `key_confirmed`"},
      {"Config2", "unlock_pin = 'a'\nunlock_pin = 'b'\nnat_type = 1\nnat_type = 2\n", "duplicate field `unlock_pin`"},
      {"Config2", "socks = 'x'\nserial = 1\nserial = 2\n", "invalid type for `socks`, expected struct Socks5Server"},
      {"Config2", "serial = 1\nserial = 2\nsocks = 'x'\n", "duplicate field `serial`"},
      {"Config2", "socks = 'x'\nsocks = {}\n", "invalid type for `socks`, expected struct Socks5Server"},
      {"Config2", "socks = {}\nsocks = 'x'\n", "duplicate field `socks`"},
      {"Config2", "socks = { proxy = 'a', proxy = 'b' }\nserial = 1\nserial = 2\n", "duplicate field `proxy`"},
      {"LocalConfig", "fav = []\nfav = []\nremote_id = ''\nremote_id = ''\n", "duplicate field `fav`"},
  };
  for (const auto& c : cases) {
    const std::string record = c.record;
    std::string reason = "(read)";
    if (record == "Config") {
      if (auto read = Config::from_toml(c.text); !read) reason = read.error();
    } else if (record == "Config2") {
      if (auto read = Config2::from_toml(c.text); !read) reason = read.error();
    } else if (auto read = service::config::LocalConfig::from_toml(c.text); !read) {
      reason = read.error();
    }
    EXPECT_EQ(reason, c.reason) << c.record << ": " << c.text;
  }
}

TEST(ReadingRules, TextThatIsNoTomlIsRejected) {
  EXPECT_FALSE(Config::from_toml("id =\n"));
  EXPECT_FALSE(Config::from_toml("[keys_confirmed]\n[keys_confirmed]\n"));
}

TEST(ReadingRules, HandWrittenFixtureWithBomDottedKeysAndInlineTables) {
  const auto dir = velmora::testing::component_dir() / "tests/fixtures";
  auto record = Config::from_toml(velmora::testing::read_file(dir / "config_bom_dotted.toml"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->enc_id, "00literal\\no-escape");
  EXPECT_EQ(record->salt, "multiline");
  EXPECT_EQ(record->key_pair, (std::pair<velmora::Bytes, velmora::Bytes>{{1, 2}, {3}}));
  EXPECT_EQ(record->keys_confirmed, (std::map<std::string, bool>{{"one", true}, {"two words", false}}));
  // Python's tomllib reads the fixture (without its byte-order mark, which it refuses) as valid TOML too, so the
  // fixture tests the reader and not its mistakes.
  velmora::testing::TempDir temp("rvk-fixture");
  velmora::testing::write_file(temp / "no_bom.toml", velmora::testing::read_file(dir / "config_bom_dotted.toml").substr(3));
  auto python = velmora::testing::run_oracle("toml_to_json.py", {(temp / "no_bom.toml").string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  auto json = nlohmann::json::parse(python.out);
  EXPECT_EQ(json["salt"], "multiline");
  EXPECT_EQ(json["enc_id"], record->enc_id);

  auto second = Config2::from_toml(velmora::testing::read_file(dir / "config2_inline.toml"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->rendezvous_server, "rs.example.com");
  ASSERT_TRUE(second->socks);
  EXPECT_EQ(*second->socks, (service::config::Socks5Server{"http://p:3128", "u", ""}));
  EXPECT_EQ(second->options.at("allow-websocket"), "Y");
  EXPECT_EQ(second->nat_type, 0);
  EXPECT_EQ(second->serial, 4);
}

// Files written by python3-toml's writer, with texts that need escapes, read as they were meant.
TEST(ReadingRules, FilesWrittenByPythonToml) {
  const std::string awkward = "tab\there \"quoted\" back\\slash \xE2\x82\xAC\nnext";
  nlohmann::json document = {{"rendezvous_server", awkward},
                             {"nat_type", 3},
                             {"serial", -4},
                             {"unlock_pin", "1234"},
                             {"socks", {{"proxy", "socks5://[::1]:1080"}, {"username", awkward}}},
                             {"options", {{"api-server", "https://api.example.com"}, {awkward, "v"}}}};
  auto written = velmora::testing::run_oracle("toml_dumps.py", {}, document.dump());
  ASSERT_EQ(written.exit_code, 0) << written.err;
  auto record = Config2::from_toml(written.out);
  ASSERT_TRUE(record) << record.error() << "\n" << written.out;
  EXPECT_EQ(record->rendezvous_server, awkward);
  EXPECT_EQ(record->nat_type, 3);
  EXPECT_EQ(record->serial, -4);
  EXPECT_EQ(record->unlock_pin, "1234");
  ASSERT_TRUE(record->socks);
  EXPECT_EQ(*record->socks, (service::config::Socks5Server{"socks5://[::1]:1080", awkward, ""}));
  EXPECT_EQ(record->options, (std::map<std::string, std::string>{{"api-server", "https://api.example.com"}, {awkward, "v"}}));
}

TEST(ReadingRules, SecondRecordSpecialCases) {
  struct Case {
    const char* text;
    bool rejected;
  } cases[] = {
      {"socks = \"x\"\n", true},
      {"socks = 1\n", true},
      {"socks = true\n", true},
      {"socks = ['a', 'b', 'c', 'd']\n", true},
      {"[socks]\nproxy = 'a'\nproxy = 'b'\n", true},
      {"serial = 1\nserial = 2\n", true},
      {"socks = ['a', 'b']\n", false},
      {"[socks]\n", false},
      {"nat_type = 2147483648\n", false},
      {"[options]\na = 'x'\nb = 1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!Config2::from_toml(c.text), c.rejected) << c.text;

  auto by_position = Config2::from_toml("socks = ['a', 'b']\n");
  EXPECT_EQ(*by_position->socks, (service::config::Socks5Server{"a", "b", ""}));
  auto empty_table = Config2::from_toml("[socks]\n");
  EXPECT_EQ(*empty_table->socks, service::config::Socks5Server{});
  EXPECT_EQ(Config2::from_toml("nat_type = 2147483648\n")->nat_type, 0);
  EXPECT_EQ(Config2::from_toml("unlock_pin = 12\n")->unlock_pin, "");
  // The entry of the wrong type is left out of the option map, the others are kept ("direct-server = 5" used to
  // empty the map, and the next store wrote the empty map over the custom server); the proxy's fields likewise.
  using service::config::SkippedValue;
  service::config::SkippedValues skipped;
  auto options = Config2::from_toml(
      "nat_type = 'x'\n[socks]\nproxy = 'p:1'\nusername = 2\n[options]\ncustom-rendezvous-server = 'rs.example'\n"
      "direct-server = 5\nwhitelist = '10.0.0.1'\n",
      &skipped);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->options, (std::map<std::string, std::string>{{"custom-rendezvous-server", "rs.example"},
                                                                   {"whitelist", "10.0.0.1"}}));
  EXPECT_EQ(*options->socks, (service::config::Socks5Server{"p:1", "", ""}));
  EXPECT_EQ(skipped, (std::vector<SkippedValue>{{4, "socks.username", "not a string"},
                                                {1, "nat_type", "not an integer of 32 bits"},
                                                {7, "options.direct-server", "not a string"}}));
  skipped.clear();
  EXPECT_EQ(*Config2::from_toml("socks = ['a', 1, 'c']\n", &skipped)->socks, (service::config::Socks5Server{"a", "", "c"}));
  EXPECT_EQ(skipped, (std::vector<SkippedValue>{{1, "socks[1]", "not a string"}}));
  // A record that is rejected notes nothing.
  skipped.clear();
  EXPECT_FALSE(Config2::from_toml("socks = { proxy = 1 }\nserial = 1\nserial = 2\n", &skipped));
  EXPECT_EQ(skipped, std::vector<SkippedValue>{});
}

TEST(ReadingRules, LocalRecordSpecialCases) {
  auto three = service::config::LocalConfig::from_toml("size = [1, 2, 3]\nremote_id = 'r'\n");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size, (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(three->remote_id, "r");
  EXPECT_EQ(service::config::LocalConfig::from_toml("size = [1, 2, 3, 4, 5]\n")->size, (std::array<std::int32_t, 4>{}));
  EXPECT_EQ(service::config::LocalConfig::from_toml("size = [1, 2, 3, 2147483648]\n")->size,
            (std::array<std::int32_t, 4>{}));
  EXPECT_EQ(service::config::LocalConfig::from_toml("size = [1, 2, 3, -4]\n")->size,
            (std::array<std::int32_t, 4>{1, 2, 3, -4}));
  using service::config::SkippedValue;
  service::config::SkippedValues skipped;
  EXPECT_EQ(service::config::LocalConfig::from_toml("fav = ['a', 1, 'b']\n", &skipped)->fav,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(skipped, (std::vector<SkippedValue>{{1, "fav[1]", "not a string"}}));
  skipped.clear();
  auto options = service::config::LocalConfig::from_toml(
      "kb_layout_type = 'ISO'\nsize = [1, 2]\n[options]\na = 'x'\nb = 2\n[ui_options]\nc = 'y'\nzoom-level = 2\n",
      &skipped);
  EXPECT_EQ(options->options, (std::map<std::string, std::string>{{"a", "x"}}));
  EXPECT_EQ(options->ui_options, (std::map<std::string, std::string>{{"c", "y"}}));
  EXPECT_EQ(options->kb_layout_type, "ISO");
  EXPECT_EQ(skipped, (std::vector<SkippedValue>{{2, "size", "not four integers of 32 bits"},
                                                {5, "options.b", "not a string"},
                                                {8, "ui_options.zoom-level", "not a string"}}));
}

}  // namespace
