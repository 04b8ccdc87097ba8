#include "service/system_facts/linux_system_facts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The default route's interface and address come from the platform's two tools; scripted ones stand in here.
TEST_F(FixtureTree, DefaultRouteInterfaceAndItsAddressFromTheTools) {
  const fs::path tools = root_ / "tools";
  auto script = [&](const std::string& name, const std::string& body) {
    write("tools/" + name, "#!/bin/sh\n" + body);
    ::chmod((tools / name).c_str(), 0755);
  };
  ::setenv("VELMORA_TOOL_DIR", tools.c_str(), 1);
  // The interface is the last word of the first line holding "interface"; the address is taken as printed.
  script("route", "[ \"$*\" = '-n get default' ] || exit 9\n"
                  "printf '   route to: default\\n    gateway: 192.0.2.1\\n  interface: en7\\n  flags: <UP>\\n'\n");
  script("networksetup", "[ \"$*\" = '-getmacaddress en7' ] || exit 9\n"
                         "echo 'Ethernet Address: A4:5e:60:Bd:0C:11 (Device: en7)'\n");
  auto mac = facts().default_route_mac_address();
  ASSERT_TRUE(mac) << mac.error().message;
  EXPECT_EQ(mac->interface_name, "en7");
  EXPECT_EQ(mac->mac_address, "A4:5e:60:Bd:0C:11");

  script("networksetup", "echo 'Ethernet Address: N/A (Device: en7)'\n");
  auto bad = facts().default_route_mac_address();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "wrong mac format");

  script("route", "echo 'route: writing to routing socket: not in table' >&2\nexit 1\n");
  auto none = facts().default_route_mac_address();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "interface not found");

  script("route", "printf '  interface: \\377\\n'\n");
  auto binary = facts().default_route_mac_address();
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message, "route output is not UTF-8");
  ::unsetenv("VELMORA_TOOL_DIR");
}

TEST(DefaultRouteParsers, InterfaceLineAndAddressSearch) {
  using service::system_facts::default_route_interface;
  using service::system_facts::mac_address_in;
  const std::pair<std::string, std::string> interfaces[] = {
      {"  interface: en0\n", "en0"},
      {"gateway: x\r\n  interface: en1 \r\ninterface: en2\n", "en1"},  // the first such line, "\r" dropped
      {"interfaces here bridge0", "bridge0"},                             // any line holding the word
      {"interface\n", "interface"},                                       // its last word is the word itself
  };
  for (const auto& [text, name] : interfaces) {
    auto found = default_route_interface(text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(*found, name);
  }
  for (const char* none : {"", "gateway: 192.0.2.1\n", "Interface: en0\n"}) {
    auto missing = default_route_interface(none);
    ASSERT_FALSE(missing) << none;
    EXPECT_EQ(missing.error().message, "interface not found");
  }
  const std::pair<std::string, std::string> addresses[] = {
      {"Ethernet Address: 02:42:ab:cd:ef:12 (Device: vm0)", "02:42:ab:cd:ef:12"},
      {"x0:11:22:33:44:55:66", "11:22:33:44:55:66"},  // the leftmost place where six whole groups start
      {"AB:CD:EF:01:23:45:67", "AB:CD:EF:01:23:45"},
  };
  for (const auto& [text, mac] : addresses) {
    auto found = mac_address_in(text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(*found, mac);
  }
  for (const char* bad : {"", "Ethernet Address: N/A", "02-42-ab-cd-ef-12", "02:42:ab:cd:ef:1"}) {
    auto refused = mac_address_in(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "wrong mac format");
  }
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
