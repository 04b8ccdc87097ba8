// The hardware-port test of the physical-interface listing: which device line an interface matches, what the next
// line decides, and the process cache of the tool's text on the manual clock (60 whole seconds while it succeeds,
// a failure stored as the empty text and run again at the next call, no tool: no test).
#include <gtest/gtest.h>

#include "tarnwick/network/hardware_ports.hpp"

namespace tarnwick::network {
namespace {

TEST(HardwarePorts, DeviceLinesAndTheLineAfter) {
  const std::string listing =
      "\nHardware Port: Ethernet\nDevice: en10\nEthernet Address: 02:00:00:00:00:10\n\n"
      "Hardware Port: Ethernet\nDevice: en1\nEthernet Address: 02:00:00:00:00:01\n\n"
      "Hardware Port: Bridge\nDevice: bridge0\nVirtual Interface: bridge\n\n"
      "Hardware Port: Thunderbolt\nDevice: en5";
  struct Case {
    std::string name;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{
           {"en10", true},
           {"en1", true},       // matches en10's line first (a substring), which passes
           {"bridge0", false},  // its next line says Virtual Interface
           {"en5", true},       // the last line: no next line to say otherwise
           {"eth0", false},     // on no device line
           {"Ethernet", false},  // on lines without "Device:" only
       }) {
    EXPECT_EQ(passes_hardware_port_test(listing, c.name), c.passes) << c.name;
  }
  EXPECT_FALSE(passes_hardware_port_test("", "en0"));
  // A first match that is virtual decides, even when a later line of the same name would pass.
  EXPECT_FALSE(passes_hardware_port_test("Device: en10\nVirtual Interface\nDevice: en1\nEthernet Address: x", "en1"));
}

TEST(HardwarePorts, TheCacheKeepsASuccessSixtySecondsAndRetriesAFailure) {
  velmora::async::ManualClock clock;
  int runs = 0;
  HardwarePortOutput next{HardwarePortOutput::Kind::kListed, "Device: eth0\n", {}};
  set_hardware_port_settings({[&] {
                                ++runs;
                                return next;
                              },
                              &clock});
  reset_hardware_port_cache();
  EXPECT_EQ(cached_hardware_port_listing(), "Device: eth0\n");
  clock.advance(std::chrono::milliseconds(59'999));
  next.text = "Device: eth1\n";
  EXPECT_EQ(cached_hardware_port_listing(), "Device: eth0\n");  // 59 whole seconds: the stored text
  EXPECT_EQ(runs, 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cached_hardware_port_listing(), "Device: eth1\n");  // 60: run again
  EXPECT_EQ(runs, 2);

  clock.advance(std::chrono::seconds(60));
  next = {HardwarePortOutput::Kind::kFailed, {}, "stand-in failure"};
  EXPECT_EQ(cached_hardware_port_listing(), "");  // every interface fails the test
  next = {HardwarePortOutput::Kind::kListed, "Device: eth2\n", {}};
  EXPECT_EQ(cached_hardware_port_listing(), "Device: eth2\n");  // the empty text is not kept
  EXPECT_EQ(runs, 4);

  clock.advance(std::chrono::seconds(60));
  next = {HardwarePortOutput::Kind::kNoTool, {}, {}};
  EXPECT_EQ(cached_hardware_port_listing(), std::nullopt);

  set_hardware_port_settings(default_hardware_port_settings());
  reset_hardware_port_cache();
}

}  // namespace
}  // namespace tarnwick::network
