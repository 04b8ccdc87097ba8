// The TUN helper against the kernel and Debian's ping: a device opened and configured inside a namespace carries
// ping's echo request out to the test, the echo reply the test writes back reaches ping, and `ip` reports the
// device with its MTU, address and packet counters.
#include "velmora/testing/tun.hpp"

#include <gtest/gtest.h>

#include <future>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {
namespace {

std::uint16_t sum16(const std::vector<std::uint8_t>& p, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i + 1 < to; i += 2) sum += (p[i] << 8) | p[i + 1];
  if ((to - from) % 2) sum += p[to - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The echo reply to an IPv4 echo request: addresses swapped, type 0, both checksums recomputed.
std::vector<std::uint8_t> echo_reply(std::vector<std::uint8_t> p) {
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[10] = p[11] = 0;
  const auto ip_sum = sum16(p, 0, ihl);
  p[10] = ip_sum >> 8;
  p[11] = ip_sum & 0xff;
  p[ihl] = 0;
  p[ihl + 2] = p[ihl + 3] = 0;
  const auto icmp_sum = sum16(p, ihl, p.size());
  p[ihl + 2] = icmp_sum >> 8;
  p[ihl + 3] = icmp_sum & 0xff;
  return p;
}

TEST(TunDevice, CarriesPingsEchoRequestOutAndTheReplyBackIn) {
  NetLab lab;
  NetNs& ns = lab.add_namespace("tun");
  TunDevice tun = ns.in([] {
    TunDevice t = TunDevice::open("vtun0");
    t.configure("10.66.0.1/24", 1380);
    return t;
  });
  EXPECT_EQ(tun.name(), "vtun0");

  auto ping = std::async(std::launch::async, [&] {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    return ns.run({"ping", "-c", "1", "-W", "5", "-s", "100", "10.66.0.2"}, options);
  });
  std::optional<std::vector<std::uint8_t>> request;
  for (int i = 0; i < 50 && !request; ++i) {
    auto p = tun.read_packet(std::chrono::milliseconds(200));
    // Skip what the kernel sends by itself (router solicitations and the like); wait for ICMP echo to 10.66.0.2.
    if (p && p->size() >= 28 && ((*p)[0] >> 4) == 4 && (*p)[9] == 1 && (*p)[19] == 2 && (*p)[20] == 8) request = p;
  }
  ASSERT_TRUE(request) << "no echo request came out of the device";
  EXPECT_EQ(request->size(), 20u + 8u + 100u);
  EXPECT_EQ(std::vector<std::uint8_t>(request->begin() + 12, request->begin() + 16),
            (std::vector<std::uint8_t>{10, 66, 0, 1}));
  tun.write_packet(echo_reply(*request));
  const ProcessResult result = ping.get();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("1 received"), std::string::npos) << result.out;

  const std::string link = ns.command({"ip", "-s", "addr", "show", "dev", "vtun0"});
  EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
  EXPECT_NE(link.find("inet 10.66.0.1/24"), std::string::npos) << link;
  EXPECT_NE(link.find("UP"), std::string::npos) << link;

  tun.close();
  EXPECT_EQ(tun.fd(), -1);
  EXPECT_NE(ns.run({"ip", "link", "show", "dev", "vtun0"}).exit_code, 0) << "the device goes with its descriptor";
}

// A burst longer than the kernel's default queue of 500, sent while nobody reads: with the longer queue the device
// holds every datagram of it for the reader, and counts no drop.
TEST(TunDevice, ALongerTransmitQueueHoldsABurstTheDefaultOneDrops) {
  NetLab lab;
  NetNs& ns = lab.add_namespace("tunq");
  TunDevice tun = ns.in([] {
    TunDevice t = TunDevice::open("vtunq0");
    t.configure("10.66.1.1/24", 1380);
    t.set_tx_queue_length(2048);
    return t;
  });
  EXPECT_NE(ns.command({"ip", "link", "show", "dev", "vtunq0"}).find("qlen 2048"), std::string::npos);
  constexpr int kBurst = 1500;
  const ProcessResult sent = ns.run(
      {debian_python(), "-c",
       "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
       "for i in range(" + std::to_string(kBurst) + "): s.sendto(i.to_bytes(4,'big')*100,('10.66.1.2',9))\n"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  int datagrams = 0;
  while (auto p = tun.read_packet(std::chrono::milliseconds(200))) {
    // UDP to 10.66.1.2:9 only (the kernel may send a packet of its own meanwhile).
    if (p->size() == 20u + 8u + 400u && (*p)[9] == 17 && (*p)[19] == 2) ++datagrams;
  }
  EXPECT_EQ(datagrams, kBurst);
  const std::string dropped = ns.command({"cat", "/sys/class/net/vtunq0/statistics/tx_dropped"});
  EXPECT_EQ(std::stoi(dropped), 0) << dropped;
}

TEST(TunDevice, RefusesANameTheKernelCannotHold) {
  EXPECT_THROW(TunDevice::open("a-name-longer-than-fifteen"), TestSetupError);
  EXPECT_THROW(TunDevice::open(""), TestSetupError);
}

}  // namespace
}  // namespace velmora::testing
