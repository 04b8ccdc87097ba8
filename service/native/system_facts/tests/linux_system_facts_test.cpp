#include "service/system_facts/linux_system_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "velmora/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using service::system_facts::LinuxRoots;
using service::system_facts::LinuxSystemFacts;

// A tree of /proc, /sys and /etc fixture files in a temporary directory.
class FixtureTree : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& content) {
    velmora::testing::write_file(root_ / relative, content);
  }
  LinuxSystemFacts facts() { return LinuxSystemFacts(LinuxRoots{root_ / "proc", root_ / "sys", root_ / "etc"}); }
  velmora::testing::TempDir dir_{"rvk-facts"};
  const fs::path root_ = dir_.path();
};

TEST_F(FixtureTree, MachineIdBecomesAnUpperCaseUuid) {
  write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  auto uuid = facts().machine_uuid();
  ASSERT_TRUE(uuid) << uuid.error().message;
  EXPECT_EQ(*uuid, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
}

TEST_F(FixtureTree, MachineIdOfWrongShapeFails) {
  for (const char* bad : {"", "3d1219c7", "3d1219c7c4c5404aaa1f6d2a48adfdzz", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"}) {
    write("etc/machine-id", bad);
    EXPECT_FALSE(facts().machine_uuid()) << bad;
  }
  fs::remove(root_ / "etc/machine-id");
  EXPECT_FALSE(facts().machine_uuid());
}

TEST_F(FixtureTree, DefaultRouteInterfaceAndItsAddress) {
  // The loopback interface exists on every machine; its address is six zero bytes.
  write("proc/thread-self/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth9\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "lo\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  auto mac = facts().default_route_mac_address();
  ASSERT_TRUE(mac) << mac.error().message;
  EXPECT_EQ(mac->interface_name, "lo");
  EXPECT_EQ(mac->mac_address, "00:00:00:00:00:00");

  write("proc/thread-self/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "nosuch0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n");
  auto bad = facts().default_route_mac_address();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "wrong mac format");

  write("proc/thread-self/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  auto none = facts().default_route_mac_address();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "interface not found");
}

TEST_F(FixtureTree, CpuFactsFromCpuinfoAndCpufreq) {
  write("proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test CPU @ 2.00GHz\ncpu MHz\t\t: 1999.999\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Test CPU @ 2.00GHz\ncpu MHz\t\t: 1500.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nmodel name\t: Test CPU @ 2.00GHz\ncpu MHz\t\t: 1500.000\nphysical id\t: 0\ncore id\t\t: 1\n\n");
  write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
  auto cpus = facts().cpu_facts();
  ASSERT_EQ(cpus.logical.size(), 3u);
  EXPECT_EQ(cpus.logical[0].brand, "Test CPU @ 2.00GHz");
  EXPECT_EQ(cpus.logical[0].frequency_hz, 3400000000ULL);  // cpufreq wins over the current MHz
  EXPECT_EQ(cpus.logical[1].frequency_hz, 1500000000ULL);  // no cpufreq: the reported MHz
  ASSERT_TRUE(cpus.physical_cores);
  EXPECT_EQ(*cpus.physical_cores, 2u);
}

TEST_F(FixtureTree, NoCpuinfoGivesNoCpus) {
  auto cpus = facts().cpu_facts();
  EXPECT_TRUE(cpus.logical.empty());
  EXPECT_FALSE(cpus.physical_cores);
}

TEST(LinuxSystemFacts, ProcessFactsOfThisMachine) {
  LinuxSystemFacts facts;
  auto exe = facts.executable_path();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find("service_system_facts_tests"), std::string::npos);
  EXPECT_EQ(facts.effective_uid(), static_cast<std::uint32_t>(geteuid()));
  auto name = facts.effective_user_name();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_FALSE(name->empty());
  auto links = facts.link_layer_addresses();
  ASSERT_TRUE(links);
  bool saw_loopback = false;
  for (const auto& link : *links) saw_loopback |= link.interface_name == "lo";
  EXPECT_TRUE(saw_loopback);
  EXPECT_TRUE(facts.host_name());
}

}  // namespace
