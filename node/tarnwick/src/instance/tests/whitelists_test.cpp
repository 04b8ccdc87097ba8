// The inbound whitelist chain built from the configured port lists.
#include <gtest/gtest.h>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/whitelists.hpp"

namespace tarnwick::instance {
namespace {

// The tests pass an empty document and then fill the lists through the setters, so the port
// strings reach the builder without going through TOML parsing.
std::shared_ptr<config::TomlConfigLoader> load(std::string_view toml) {
  return config::TomlConfigLoader::new_from_str(toml).value();
}

// Flattens a chain into one string, so a single comparison covers rule order and every field
// printed here. Protocol and action appear as their numbers, and each port ends with a comma and
// each rule with a space: "tcp_whitelist:1000:1:1:s:e:80,8000-8100, " is an enabled, stateful rule
// of priority 1000 with two port entries.
std::string rules_of(const ::acl::Chain& chain) {
  std::string out;
  for (const auto& r : chain.rules()) {
    out += r.name() + ":" + std::to_string(r.priority()) + ":" + std::to_string(r.protocol()) + ":" +
           std::to_string(r.action()) + ":" + (r.stateful() ? "s" : "-") + ":" + (r.enabled() ? "e" : "-") + ":";
    for (const auto& p : r.ports()) out += p + ",";
    out += " ";
  }
  return out;
}

TEST(Whitelists, NothingIsGeneratedWithoutLists) {
  auto none = load("");
  // Having nothing to build is a success holding an empty optional, not an error.
  EXPECT_FALSE(build_acl_with_whitelists(*none).value());
  ::acl::Acl configured;
  configured.mutable_acl_v1()->add_chains()->set_name("A");
  none->set_acl(configured);
  // With both lists empty, a configured ACL comes back byte for byte, with no chain appended.
  EXPECT_EQ(build_acl_with_whitelists(*none).value()->SerializeAsString(), configured.SerializeAsString());
}

TEST(Whitelists, RulesFollowTheListsThatAreSet) {
  struct Case {
    std::vector<std::string> tcp, udp;
    std::string rules;
  };
  // The allow rule of the first list present gets 1000, so UDP has 1000 alone but 999 after TCP.
  // "+053" is normalised to 53, while a repeated 53 stays twice. The chain's default action is
  // Allow, so blocking other ports rests on the priority 0 deny rules.
  const std::vector<Case> cases = {
      {{"80", "8000-8100"}, {},
       "tcp_whitelist:1000:1:1:s:e:80,8000-8100, tcp_whitelist_deny_other:0:1:2:-:e:0-65535, "},
      {{}, {"+053"}, "udp_whitelist:1000:2:1:-:e:53, udp_whitelist_deny_other:0:2:2:-:e:0-65535, "},
      {{"22"}, {"53", "53"},
       "tcp_whitelist:1000:1:1:s:e:22, tcp_whitelist_deny_other:0:1:2:-:e:0-65535, "
       "udp_whitelist:999:2:1:-:e:53,53, udp_whitelist_deny_other:0:2:2:-:e:0-65535, "},
  };
  for (const auto& c : cases) {
    auto cfg = load("");
    cfg->set_tcp_whitelist(c.tcp);
    cfg->set_udp_whitelist(c.udp);
    auto acl = build_acl_with_whitelists(*cfg).value().value();
    ASSERT_EQ(acl.acl_v1().chains_size(), 1);
    const auto& chain = acl.acl_v1().chains(0);
    EXPECT_EQ(chain.name(), "inbound_whitelist");
    EXPECT_EQ(chain.description(), "Auto-generated inbound whitelist from CLI");
    EXPECT_EQ(chain.chain_type(), ::acl::Inbound);
    EXPECT_EQ(chain.default_action(), ::acl::Allow);
    EXPECT_TRUE(chain.enabled());
    EXPECT_EQ(rules_of(chain), c.rules);
    EXPECT_TRUE(acl.acl_v1().has_group());
    // Sizes cannot be negative, so a zero sum means that both lists are empty.
    EXPECT_EQ(acl.acl_v1().group().declares_size() + acl.acl_v1().group().members_size(), 0);
    EXPECT_FALSE(cfg->get_acl());  // the configuration is left alone
  }
}

TEST(Whitelists, TheChainFollowsConfiguredChainsAndNeverDoubles) {
  auto cfg = load("");
  ::acl::Acl configured;
  configured.mutable_acl_v1()->add_chains()->set_name("A");
  configured.mutable_acl_v1()->add_chains()->set_name("B");
  configured.mutable_acl_v1()->mutable_group()->add_members("ops");
  cfg->set_acl(configured);
  cfg->set_tcp_whitelist({"80"});
  auto first = build_acl_with_whitelists(*cfg).value().value();
  auto second = build_acl_with_whitelists(*cfg).value().value();
  // Equal bytes show that the first build left no generated chain behind in the configuration for
  // the second to add to.
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
  ASSERT_EQ(first.acl_v1().chains_size(), 3);
  EXPECT_EQ(first.acl_v1().chains(0).name(), "A");
  EXPECT_EQ(first.acl_v1().chains(1).name(), "B");
  EXPECT_EQ(first.acl_v1().chains(2).name(), "inbound_whitelist");
  EXPECT_EQ(first.acl_v1().group().members(0), "ops");
}

TEST(Whitelists, AnInvalidEntryFailsTheBuildTcpFirst) {
  auto cfg = load("");
  cfg->set_tcp_whitelist({"1-2-3"});
  cfg->set_udp_whitelist({"70000"});
  // Both lists are invalid here, so this message also proves that TCP is checked first.
  EXPECT_EQ(build_acl_with_whitelists(*cfg).error().message(), "Invalid port range format: 1-2-3");
  cfg->set_tcp_whitelist({"80"});
  // With TCP valid, the UDP error surfaces: 70000 is above 65535.
  EXPECT_EQ(build_acl_with_whitelists(*cfg).error().message(), "Invalid port number: 70000");
}

}  // namespace
}  // namespace tarnwick::instance
