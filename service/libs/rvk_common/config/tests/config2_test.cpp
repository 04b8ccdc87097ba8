// The second record: first-use load, protected secrets, store and whole-record operations.
#include <nlohmann/json.hpp>

#include "oracle_util.hpp"
#include "service/config/protection.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;
using velmora::testing::read_file;
using velmora::testing::write_file;

class Config2Test : public StoreTest {};

TEST_F(Config2Test, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(Config2::get(), Config2{});
  EXPECT_FALSE(exists(config_file("2")));
  EXPECT_TRUE(logs_.sink().records().empty());
}

TEST_F(Config2Test, PlainSecretsAreRewrittenProtectedAtFirstAccess) {
  write_file(config_file("2"), "unlock_pin = '1234'\n[socks]\nproxy = 'http://p:3128'\npassword = 'hunter2'\n");
  const Config2 live = Config2::get();
  EXPECT_EQ(live.unlock_pin, "1234");
  EXPECT_EQ(live.socks->password, "hunter2");
  const Config2 stored = Config2::load();
  EXPECT_TRUE(stored.unlock_pin.starts_with("00"));
  EXPECT_EQ(unprotect_text(stored.unlock_pin).text, "1234");
  EXPECT_EQ(unprotect_text(stored.socks->password).text, "hunter2");
  // Unchanged secrets keep their protected text through later stores.
  Config2 changed = live;
  changed.serial = 9;
  ASSERT_TRUE(Config2::set(changed));
  const Config2 again = Config2::load();
  EXPECT_EQ(again.unlock_pin, stored.unlock_pin);
  EXPECT_EQ(again.socks->password, stored.socks->password);
  EXPECT_EQ(again.serial, 9);
}

TEST_F(Config2Test, AProtectedPinFromAnotherMachineIsKeptAsStored) {
  const std::string foreign = oracle_line("nacl_fields.py", {"seal", to_hex("another machine"), to_hex("1234")});
  write_file(config_file("2"), "unlock_pin = '" + foreign + "'\n");
  const std::string before = read_file(config_file("2"));
  EXPECT_EQ(Config2::get().unlock_pin, foreign);
  EXPECT_EQ(read_file(config_file("2")), before);
  Config2 changed = Config2::get();
  changed.nat_type = 1;
  Config2::set(changed);
  EXPECT_EQ(Config2::load().unlock_pin, foreign);
  EXPECT_GE(logs_.count(Level::Error, "Duplicate encryption!"), 1u);
}

TEST_F(Config2Test, OverlongSecretsAreWrittenEmpty) {
  Config2 record;
  record.unlock_pin = std::string(129, '1');
  record.socks = Socks5Server{"http://p", "u", std::string(129, 'p')};
  ASSERT_TRUE(Config2::set(record));
  EXPECT_EQ(Config2::load().unlock_pin, "");
  EXPECT_EQ(Config2::load().socks->password, "");
  EXPECT_EQ(Config2::get().unlock_pin, record.unlock_pin);
}

TEST_F(Config2Test, SetComparesFirst) {
  Config2 record;
  record.options = {{"b", "2"}, {"a", "1"}};
  ASSERT_TRUE(Config2::set(record));
  std::filesystem::remove(config_file("2"));
  EXPECT_FALSE(Config2::set(record));
  EXPECT_FALSE(exists(config_file("2")));
  record.socks = Socks5Server{};
  EXPECT_TRUE(Config2::set(record));  // empty proxy settings differ from none
  auto text = read_file(config_file("2"));
  EXPECT_NE(text.find("[socks]"), std::string::npos);
  EXPECT_EQ(*Config2::load().socks, Socks5Server{});
}

TEST_F(Config2Test, ARejectedFileIsReplacedByTheNextStore) {
  write_file(config_file("2"), "socks = 'a string'\nserial = 5\n");
  EXPECT_EQ(Config2::get(), Config2{});
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + config_file("2").string() + "': Bad TOML data"));
  Config2 record;
  record.serial = 6;
  ASSERT_TRUE(Config2::set(record));
  EXPECT_EQ(Config2::load().serial, 6);
}

TEST_F(Config2Test, FailedStoreStillReportsTheChange) {
  write_file(home() / "Library/Preferences", "a file where the directories go");
  Config2 record;
  record.serial = 1;
  EXPECT_TRUE(Config2::set(record));
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to store 2 config: Failed to create directory"));
  EXPECT_EQ(Config2::get().serial, 1);
}

TEST_F(Config2Test, FileLayoutReadByTomllib) {
  Config2 record;
  record.rendezvous_server = "rs.example.com";
  record.unlock_pin = "9";
  record.options = {{"x", "y"}};
  ASSERT_TRUE(Config2::set(record));
  auto result = velmora::testing::run_oracle("toml_to_json.py", {config_file("2").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto json = nlohmann::ordered_json::parse(result.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices",
                                            "options"}));
  EXPECT_EQ(json["nat_type"], 0);
  EXPECT_TRUE(json["unlock_pin"].get<std::string>().starts_with("00"));
  EXPECT_EQ(json["options"]["x"], "y");
}

}  // namespace
}  // namespace service::config::testing
