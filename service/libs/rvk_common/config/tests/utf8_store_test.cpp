// A text that is not UTF-8 cannot be written into a TOML file: the store refuses it before it reaches the record in
// memory, logs why, and the file keeps its last good content (which Python's TOML reader still takes).
#include "oracle_util.hpp"
#include "service/config/config.hpp"
#include "service/config/config2.hpp"
#include "service/config/local_config.hpp"
#include "store_fixture.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::config::testing {
namespace {

class Utf8StoreTest : public StoreTest {};

TEST_F(Utf8StoreTest, TextsThatAreNotUtf8AreRefusedAndTheFileStays) {
  Config::set_option("kept", "value");
  const std::string before = velmora::testing::read_file(config_file("2"));
  const std::string bad = "\xff\xfe";
  Config::set_option("bad", bad);
  Config::set_option(bad, "value");
  Config::set_options({{"kept", "value"}, {"other", bad}});
  Config::set_unlock_pin(bad);
  Config::set_socks(Socks5Server{"socks5://127.0.0.1:1", "u", bad});
  Config2 record = Config2::get();
  record.rendezvous_server = bad;
  EXPECT_FALSE(Config2::set(record));
  EXPECT_EQ(velmora::testing::read_file(config_file("2")), before);
  EXPECT_EQ(Config::get_option("bad"), "");
  EXPECT_EQ(Config::get_option("other"), "");
  EXPECT_EQ(Config::get_unlock_pin(), "");
  EXPECT_FALSE(Config::get_socks());
  EXPECT_EQ(logs_.count(velmora::log::Level::Error, "Failed to store 2 config: Failed to serialize configuration data into TOML"), 6u);

  Config first = Config::get();
  first.id = bad;
  EXPECT_FALSE(Config::set(first));
  Config::set_salt(bad);
  EXPECT_NE(Config::get_salt(), bad);
  EXPECT_FALSE(Config::set_permanent_password(bad));
  LocalConfig::set_option("theme", bad);
  EXPECT_EQ(LocalConfig::get_option("theme"), "");

  auto toml = velmora::testing::run_python(
      "import sys, tomllib\nprint(tomllib.load(open(sys.argv[1], 'rb'))['options'])\n", {config_file("2").string()});
  EXPECT_EQ(toml.out, "{'kept': 'value'}\n") << toml.err;
}

}  // namespace
}  // namespace service::config::testing
