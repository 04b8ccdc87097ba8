// The automatic device id of a machine whose only hardware address is one we set, in a network namespace.
#include <gtest/gtest.h>

#include "service/config/config.hpp"
#include "service/config/testing.hpp"
#include "service/system_facts/linux_system_facts.hpp"
#include "velmora/testing/netns.hpp"

namespace {

TEST(NetnsDeviceId, IdFromTheInterfaceAddress) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("id");
  // Both ends carry the same bytes 2 to 5, so the id does not depend on which the system lists first.
  ns.command({"ip", "link", "add", "vm0", "type", "veth", "peer", "name", "vm1"});
  ns.command({"ip", "link", "set", "vm0", "address", "02:42:ab:cd:ef:12"});
  ns.command({"ip", "link", "set", "vm1", "address", "02:43:ab:cd:ef:12"});
  service::config::testing::reset_config_store();
  service::system_facts::set_system_facts(std::make_shared<service::system_facts::LinuxSystemFacts>());
  auto id = ns.in([] { return service::config::Config::get_auto_id(); });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::to_string(0xABCDEF12u & 0x1FFFFFFFu));  // 197914386
  service::system_facts::set_system_facts(nullptr);
}

}  // namespace
