// The `acl` key: its TOML forms, refusals and the normalised form a dump writes.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tarnwick/config/acl_table.hpp"

namespace tarnwick::config {
namespace {

using testing::load_failure;
using testing::load_ok;
using testing::load_reason;

TEST(AclTableTest, AbsentAndEmpty) {
  auto none = load_ok("");
  EXPECT_FALSE(none->get_acl());
  EXPECT_EQ(none->dump().find("acl"), std::string::npos);
  auto empty = load_ok("[acl]\n");
  ASSERT_TRUE(empty->get_acl());
  EXPECT_FALSE(empty->get_acl()->has_acl_v1());
  EXPECT_NE(empty->dump().find("\n[acl]\n"), std::string::npos) << empty->dump();
}

TEST(AclTableTest, SparseChainAndRuleAreSpelledOut) {
  auto config = load_ok("[[acl.acl_v1.chains]]\nname = \"in\"\nchain_type = 1\n"
                        "[[acl.acl_v1.chains.rules]]\nname = \"r\"\naction = 7\ncomment = \"dropped\"\n");
  auto acl = config->get_acl();
  ASSERT_TRUE(acl && acl->has_acl_v1());
  ASSERT_EQ(acl->acl_v1().chains_size(), 1);
  const auto& chain = acl->acl_v1().chains(0);
  EXPECT_EQ(chain.chain_type(), ::acl::Inbound);
  EXPECT_FALSE(chain.enabled());
  EXPECT_EQ(chain.default_action(), ::acl::Noop);
  EXPECT_EQ(chain.rules(0).action(), 7);
  const std::string dumped = config->dump();
  EXPECT_NE(dumped.find("name = \"in\"\nchain_type = 1\ndescription = \"\"\nenabled = false\ndefault_action = 0\n"),
            std::string::npos)
      << dumped;
  EXPECT_NE(dumped.find("action = 7\n"), std::string::npos);
  EXPECT_EQ(dumped.find("comment"), std::string::npos);
  for (const char* key : {"priority = 0", "protocol = 0", "ports = []", "source_ips = []", "destination_ips = []",
                          "source_ports = []", "rate_limit = 0", "burst_limit = 0", "stateful = false",
                          "source_groups = []", "destination_groups = []"}) {
    EXPECT_NE(dumped.find(key), std::string::npos) << key;
  }
  // Written back and read again: the same record.
  EXPECT_EQ(load_ok(dumped)->get_acl()->SerializeAsString(), acl->SerializeAsString());
}

TEST(AclTableTest, ArrayFormsAndInlineTables) {
  auto arrays = load_ok("acl = { acl_v1 = { chains = [[\"c\", 2, \"d\", true, [[\"r\", \"rd\", 5]], 1]] } }\n");
  auto acl = arrays->get_acl();
  ASSERT_TRUE(acl);
  const auto& chain = acl->acl_v1().chains(0);
  EXPECT_EQ(chain.name(), "c");
  EXPECT_EQ(chain.chain_type(), ::acl::Outbound);
  EXPECT_TRUE(chain.enabled());
  EXPECT_EQ(chain.default_action(), ::acl::Allow);
  EXPECT_EQ(chain.rules(0).priority(), 5u);
  EXPECT_FALSE(chain.rules(0).enabled());
  // In an array form, keys below are not checked against the field names.
  EXPECT_TRUE(load_ok("acl = [{ chains = [], extra = 1 }]\n")->get_acl());
}

TEST(AclTableTest, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acl = 1\n", "invalid type: integer `1`, expected struct Acl"},
      {"[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\npriority = -1\n", "invalid value: integer `-1`, expected u32"},
      {"[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\nprotocol = 4294967296\n", "invalid value: integer `4294967296`, expected i32"},
      {"[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\naction = \"Allow\"\n", "invalid type: string \"Allow\", expected i32"},
      {"[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\nports = \"80\"\n", "invalid type: string \"80\", expected a sequence"},
      {"[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\nports = [80]\n", "invalid type: integer `80`, expected a string"},
      {"[acl.acl_v1]\ncomment = 1\n", "unexpected keys in table: comment, available keys: chains, group"},
      {"[acl]\nz = 1\nacl_v2 = 2\n", "unexpected keys in table: z, acl_v2, available keys: acl_v1"},
      {"[acl.acl_v1.group]\nnote = 1\n", "unexpected keys in table: note, available keys: declares, members"},
      {"[[acl.acl_v1.group.declares]]\ngroup_name = \"g\"\n", "missing field `group_secret`"},
      {"[[acl.acl_v1.group.declares]]\nother = 1\n", "missing field `group_name`"},
      {"acl = { acl_v1 = { group = { declares = [[\"g\"]] } } }\n",
       "invalid length 1, expected struct GroupIdentity with 2 elements"},
      {"acl = { acl_v1 = { chains = 1 } }\n", "invalid type: integer `1`, expected a sequence"},
      {"acl = { acl_v1 = { chains = [1] } }\n", "invalid type: integer `1`, expected struct Chain"},
      {"acl = { acl_v1 = 1 }\n", "invalid type: integer `1`, expected struct AclV1"},
      {"acl = { acl_v1 = { group = 1 } }\n", "invalid type: integer `1`, expected struct GroupInfo"},
      {"acl = { acl_v1 = { chains = [{ rules = [1] }] } }\n", "invalid type: integer `1`, expected struct Rule"},
      {"acl = { acl_v1 = { group = { declares = [1] } } }\n",
       "invalid type: integer `1`, expected struct GroupIdentity"},
      {"acl = { acl_v1 = { group = { members = \"g\" } } }\n", "invalid type: string \"g\", expected a sequence"},
      {"[[acl.acl_v1.chains]]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
      {"[[acl.acl_v1.chains]]\nname = 1\n", "invalid type: integer `1`, expected a string"},
      {"[[acl.acl_v1.chains]]\nchain_type = -2147483649\n", "invalid value: integer `-2147483649`, expected i32"},
      {"[[acl.acl_v1.chains]]\n[[acl.acl_v1.chains.rules]]\nrate_limit = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(load_reason(text), reason) << text;
  // The unknown-keys error points at the first offending key.
  EXPECT_EQ(load_failure("[acl.acl_v1]\nchains = []\ncomment = 1\n").rfind("TOML parse error at line 3, column 1", 0),
            0u);
}

TEST(AclTableTest, GroupsAreWrittenWithBothLists) {
  auto config = load_ok("[[acl.acl_v1.group.declares]]\ngroup_name = \"g\"\ngroup_secret = \"s\"\n");
  const std::string dumped = config->dump();
  EXPECT_NE(dumped.find("members = []"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("group_name = \"g\"\ngroup_secret = \"s\"\n"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("chains = []"), std::string::npos) << dumped;
}

}  // namespace
}  // namespace tarnwick::config
