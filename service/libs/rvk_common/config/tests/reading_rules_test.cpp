// The reading rules of the configuration files: field by field, defaults for bad values, rejection for text
// that is not TOML or names a field twice.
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

TEST(ReadingRules, ABadValueDefaultsOnlyItsField) {
  struct Case {
    const char* text;
    Config expected;
  };
  Config salted;
  salted.salt = "s";
  Config pair12;
  pair12.key_pair = {{1, 2}, {3}};
  pair12.salt = "s";
  const Case cases[] = {
      {"key_confirmed = \"true\"\nsalt = \"s\"\n", salted},
      {"key_confirmed = 1\nsalt = \"s\"\n", salted},
      {"password = 123\nsalt = \"s\"\n", salted},
      {"key_pair = [[1, 2], [3]]\nsalt = \"s\"\n", pair12},
      {"key_pair = [[1, 2]]\nsalt = \"s\"\n", salted},
      {"key_pair = [[1], [2], [3]]\nsalt = \"s\"\n", salted},
      {"key_pair = [[256], [1]]\nsalt = \"s\"\n", salted},
      {"key_pair = [[-1], [1]]\nsalt = \"s\"\n", salted},
      {"key_pair = [[1.0], [1]]\nsalt = \"s\"\n", salted},
      {"key_pair = \"ab\"\nsalt = \"s\"\n", salted},
      {"salt = \"s\"\n[keys_confirmed]\nok = true\nbad = \"yes\"\n", salted},
      {"salt = \"s\"\n[password]\nnested = 1\n", salted},
      {"salt = \"s\"\nID = \"caps\"\n", salted},
      {"\"salt\" = \"s\"\n", salted},
      {"salt = \"s\"\nenc_id = 1979-05-27\n", salted},
      {"salt = \"s\"\n[other]\na = 1\n[other.below]\nb = 2\n", salted},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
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
  EXPECT_TRUE(Config2::from_toml("[options]\na = 'x'\nb = 1\n")->options.empty());
  EXPECT_EQ(Config2::from_toml("unlock_pin = 12\n")->unlock_pin, "");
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
  EXPECT_TRUE(service::config::LocalConfig::from_toml("fav = ['a', 1]\n")->fav.empty());
  auto options = service::config::LocalConfig::from_toml(
      "kb_layout_type = 'ISO'\n[options]\na = 'x'\nb = 2\n[ui_options]\nc = 'y'\n");
  EXPECT_TRUE(options->options.empty());
  EXPECT_EQ(options->ui_options.at("c"), "y");
  EXPECT_EQ(options->kb_layout_type, "ISO");
}

}  // namespace
