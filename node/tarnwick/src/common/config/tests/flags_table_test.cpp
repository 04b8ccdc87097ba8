// The [flags] table: completion from the defaults at load, and the keys a dump writes.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tarnwick/config/flags_table.hpp"
#include "tarnwick/config/toml_reader.hpp"

namespace tarnwick::config {
namespace {

using testing::load_ok;
using testing::load_reason;

std::string flags_section(const std::string& dumped) {
  std::size_t at = dumped.find("[flags]\n");
  if (at == std::string::npos) return "<none>";
  std::size_t end = dumped.find("\n[", at + 1);
  return dumped.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Pins the default values. They matter beyond a fresh config: a dump leaves out each flag equal to
// its default, so changing a default also changes what existing settings write.
TEST(FlagsTableTest, DefaultRecord) {
  auto flags = default_flags();
  EXPECT_EQ(flags.default_protocol(), "tcp");
  EXPECT_EQ(flags.dev_name(), "");
  EXPECT_TRUE(flags.enable_encryption());
  EXPECT_TRUE(flags.enable_ipv6());
  EXPECT_EQ(flags.mtu(), 1380u);
  EXPECT_EQ(flags.relay_network_whitelist(), "*");
  EXPECT_TRUE(flags.multi_thread());
  EXPECT_EQ(flags.data_compress_algo(), ::common::CompressionAlgoPb::None);
  EXPECT_TRUE(flags.bind_device());
  EXPECT_EQ(flags.quic_listen_port(), 4294967295u);
  // This is the largest unsigned 64-bit value, beyond the signed 64-bit range of TOML integers. It
  // never has to be written while it is the default, since defaults are left out of the dump.
  EXPECT_EQ(flags.foreign_relay_bps_limit(), 18446744073709551615ull);
  EXPECT_EQ(flags.multi_thread_count(), 2u);
  EXPECT_EQ(flags.encryption_algorithm(), "aes-gcm");
  EXPECT_EQ(flags.tld_dns_zone(), "tw.net.");
  EXPECT_EQ(flags.instance_recv_bps_limit(), 18446744073709551615ull);
  EXPECT_FALSE(flags.latency_first());
  EXPECT_FALSE(flags.enable_udp_broadcast_relay());
  // Forty-one keys in the key/value form, sorted by name.
  auto key_values = flags_to_key_values(flags);
  // The count is exact, so a flag added to or removed from the key/value form must be matched
  // here. The strict comparison below also rules out duplicate names.
  ASSERT_EQ(key_values.map.size(), 41u);
  for (std::size_t i = 1; i < key_values.map.size(); ++i) EXPECT_LT(key_values.map[i - 1].first, key_values.map[i].first);
}

TEST(FlagsTableTest, FileValuesOverTheDefaults) {
  auto config = load_ok("[flags]\nmtu = 1400\n");
  auto flags = config->get_flags();
  EXPECT_EQ(flags.mtu(), 1400u);
  auto expected = default_flags();
  expected.set_mtu(1400);
  // Comparing the serialized records checks all the other flags in one step: nothing but mtu may
  // differ from the defaults.
  EXPECT_EQ(flags.SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(flags_section(config->dump()), "[flags]\nmtu = 1400\n");
}

TEST(FlagsTableTest, DumpWritesOnlyChangedFlagsInNameOrder) {
  // multi_thread and mtu are given their default values, so they are not written back. The
  // misspelled key is dropped without touching the real one, and no_tun moves to the end because
  // output goes by name, not by input order.
  auto config = load_ok("[flags]\nmulti_thread = true\nno_tun = true\ndata_compress_algo = 2\ndev_name = \"tw0\"\n"
                        "enable_encryption = false\ndata_compress_algo_typo = 3\nmtu = 1380\n");
  EXPECT_EQ(flags_section(config->dump()),
            "[flags]\ndata_compress_algo = 2\ndev_name = \"tw0\"\nenable_encryption = false\nno_tun = true\n");
  EXPECT_EQ(config->get_flags().data_compress_algo(), ::common::CompressionAlgoPb::Zstd);
  // 1 is the default algorithm's number, so no key is left to write, yet the table header stays
  // because the file had a [flags] table.
  EXPECT_EQ(flags_section(load_ok("[flags]\ndata_compress_algo = 1\n")->dump()), "[flags]\n");
}

// Protobuf's JSON form also accepts lowerCamelCase names, but this table does not: the key is
// ignored and encryption stays at its default of true.
TEST(FlagsTableTest, OtherNameFormsAreNotFlags) {
  auto config = load_ok("[flags]\nenableEncryption = false\n");
  EXPECT_TRUE(config->get_flags().enable_encryption());
  EXPECT_EQ(flags_section(config->dump()), "[flags]\n");
}

TEST(FlagsTableTest, WrongKindsAndRangesFailTheLoad) {
  EXPECT_EQ(load_reason("[flags]\nmulti_thread = 1\n"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(load_reason("[flags]\nforeign_relay_bps_limit = -1\n"), "invalid value: integer `-1`, expected u64");
  // 4294967296 is one more than a u32 can hold. It must be refused, not wrapped round to 0.
  EXPECT_EQ(load_reason("[flags]\nmtu = 4294967296\n"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(load_reason("[flags]\nmtu = true\n"), "invalid type: boolean `true`, expected u32");
  // The message says null because an infinite float has already become null in the generic table
  // by the time the flag is read.
  EXPECT_EQ(load_reason("[flags]\nmtu = inf\n"), "invalid type: null, expected u32");
  EXPECT_EQ(load_reason("[flags]\ndev_name = 1\n"), "invalid type: integer `1`, expected a string");
  // The algorithm is read as a signed 32-bit number, whose largest value is 2147483647.
  EXPECT_EQ(load_reason("[flags]\ndata_compress_algo = 2147483648\n"),
            "invalid value: integer `2147483648`, expected i32");
}

TEST(FlagsTableTest, LimitsAndUnknownAlgorithms) {
  // An algorithm number without a known name is kept as a number and written back, not refused or
  // reset. The limit is the largest TOML integer and must survive exactly.
  auto config = load_ok("[flags]\nforeign_relay_bps_limit = 9223372036854775807\ndata_compress_algo = 9\n");
  EXPECT_EQ(config->get_flags().foreign_relay_bps_limit(), 9223372036854775807ull);
  EXPECT_EQ(config->get_flags().data_compress_algo(), 9);
  EXPECT_EQ(flags_section(config->dump()),
            "[flags]\ndata_compress_algo = 9\nforeign_relay_bps_limit = 9223372036854775807\n");
  // A limit above the TOML range (only a setter can make one) is written as the largest TOML integer.
  auto flags = config->get_flags();
  // One below the default, so the flag counts as changed and has to be written; the default itself
  // would be left out.
  flags.set_instance_recv_bps_limit(18446744073709551614ull);
  config->set_flags(flags);
  EXPECT_NE(config->dump().find("instance_recv_bps_limit = 9223372036854775807"), std::string::npos);
}

TEST(FlagsTableTest, ReadModifyWriteChangesOneField) {
  auto config = load_ok("[flags]\nlatency_first = true\n");
  auto flags = config->get_flags();
  // This changes only the local record; the config sees it after set_flags. Because that call
  // stores a whole record, starting from get_flags is what preserves latency_first.
  flags.set_disable_p2p(true);
  config->set_flags(flags);
  EXPECT_EQ(flags_section(config->dump()), "[flags]\ndisable_p2p = true\nlatency_first = true\n");
}

TEST(FlagsTableTest, GenericTableKeepsEveryKeyOrderedByName) {
  const std::string text =
      "flags = { mtu = 1400, dev_name = \"x\", when = 1979-05-27T07:32:00Z, list = [1, -2, 2.5], big = inf }\n";
  // The table as read: every key, known flag or not, in ascending byte order; an infinite float is null and a
  // date-time a one-key map holding its TOML text.
  const toml::table root = toml::parse(text);
  auto table = read_generic_table(*root.get("flags"), "flags");
  ASSERT_TRUE(table);
  std::vector<std::string> keys;
  for (const auto& [key, value] : table->map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"big", "dev_name", "list", "mtu", "when"}));
  EXPECT_EQ(table->find("big")->kind, GenericValue::Kind::Null);
  // Integers that are not negative are held as unsigned and negative ones as signed, as -2 in the
  // list below shows.
  EXPECT_EQ(*table->find("mtu"), GenericValue::of_unsigned(1400));
  const GenericValue* list = table->find("list");
  ASSERT_EQ(list->list.size(), 3u);
  EXPECT_EQ(list->list[1], GenericValue::of_int(-2));
  EXPECT_EQ(list->list[2], GenericValue::of_float(2.5));
  const GenericValue* when = table->find("when")->find("$__toml_private_datetime");
  ASSERT_NE(when, nullptr);
  EXPECT_EQ(when->text, "1979-05-27T07:32:00Z");

  // Loading the same text as a config succeeds: null, list and date-time values do no harm under
  // unknown keys, whereas an infinite value for mtu fails the load.
  auto config = load_ok(text);
  EXPECT_EQ(config->get_flags().mtu(), 1400u);
  // The table as read is not what a dump writes: only differing flags are.
  EXPECT_EQ(flags_section(config->dump()), "[flags]\ndev_name = \"x\"\nmtu = 1400\n");
}

}  // namespace
}  // namespace tarnwick::config
