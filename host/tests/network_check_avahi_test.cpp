// The local-network probe against Debian's avahi-daemon, in a network namespace with its own D-Bus system bus:
// the probe sees its own service, avahi-browse sees what the probe advertises, and without a daemon the probe
// answers false as a failed probe does.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

TEST(NetworkCheckAvahi, TheProbeSeesItselfAndAvahiBrowseSeesItsService) {
  const char* probe = std::getenv("VELMORA_NETWORK_PROBE");
  ASSERT_NE(probe, nullptr) << "VELMORA_NETWORK_PROBE names no probe program";
  testing::NetLab lab;
  testing::NetNs& ns = lab.add_namespace("avahi");
  lab.add_veth(ns, "vd0", ns, "vd1");
  lab.add_address(ns, "vd0", "10.77.0.1/24");
  testing::TempDir work;
  testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(240);
  const testing::ProcessResult run = ns.run(
      {"unshare", "--mount", "--propagation", "private", testing::debian_python(),
       (testing::component_dir() / "oracles" / "avahi_namespace.py").string(), work.path().string(), probe},
      options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_NE(report["no_daemon"].get<std::string>().find("result false"), std::string::npos) << report.dump();
  EXPECT_NE(report["check"].get<std::string>().find("result true"), std::string::npos) << report.dump();
  const std::string advertised = report["advertised"];
  ASSERT_FALSE(advertised.empty()) << report.dump();
  const auto browsed = report["browse"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(browsed.begin(), browsed.end(), advertised), browsed.end()) << report.dump();
}

}  // namespace
}  // namespace velmora::host
