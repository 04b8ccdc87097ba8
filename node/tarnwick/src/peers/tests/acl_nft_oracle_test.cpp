// The packet ACL against nftables as the verdict oracle. Random rule sets (priorities, defaults, disabled chains
// and rules, IPv4 and IPv6 networks, port ranges, every protocol, unreadable entries) are written as one nft chain
// in evaluation order, worked out here from the configuration on its own, with a named counter per rule; the
// same random packets are injected by AF_PACKET into a veth whose ingress hook holds the chain. The kernel's
// per-rule and default counts must equal the processor's: that checks the order, the priorities, the defaults
// and the network, port and protocol semantics. A rule nft cannot write as one line is spelled as alternatives
// sharing its counter (portless packets, unknown protocols, both address families).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tarnwick/acl/acl_processor.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "acl_nft_rules.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::acl_nft;

TEST(AclNftOracle, PerRuleAndDefaultCountsEqualTheKernels) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("acl");
  lab.add_veth(ns, "va", ns, "vb");
  const std::string table = "acl" + std::to_string(::getpid());
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto config = random_acl(rng);
    const auto chain = oracle_chain(config, table);
    velmora::testing::TempDir dir;
    const auto file = dir.path() / "acl.nft";
    { std::ofstream(file) << chain.nft; }
    ns.command({"nft", "-f", file.string()});

    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < 600; ++i) packets.push_back(random_packet(rng));
    inject(ns, packets);
    // The frames are counted as the receiving side takes them: wait (bounded) until all are.
    std::map<std::string, std::uint64_t> kernel;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      kernel = nft_counters(ns, table);
      std::uint64_t sum = 0;
      for (const auto& [_, n] : kernel) sum += n;
      if (sum >= packets.size() || std::chrono::steady_clock::now() > deadline) {
        ASSERT_EQ(sum, packets.size()) << "the kernel counted another number of injected packets: "
                                       << ns.command({"nft", "-j", "list", "counters", "table", "netdev", table});
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    boost::asio::io_context io;
    velmora::async::ManualClock clock;
    clock.attach(io);
    {
      auto processor = tarnwick::acl::AclProcessor::create(config, std::nullopt, io.get_executor(), clock);
      for (const auto& ip : packets) {
        auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip));
        packet.fill_peer_manager_header(2, 1, tunnel::PacketType::Data);
        auto flow = tunnel::parse_ip_flow(packet, nullptr);
        ASSERT_TRUE(flow);
        tarnwick::acl::PacketInfo info{flow->src_groups, flow->dst_groups, flow->payload_size,
                             static_cast<std::int32_t>(flow->protocol), flow->src_port, flow->dst_port,
                             flow->src_addr, flow->dst_addr};
        (void)processor->process_packet(info, tarnwick::acl::ChainType::Inbound);
      }
      std::map<std::string, std::uint64_t> ours;
      std::uint64_t by_rules = 0;
      for (const auto& rule : processor->rules(tarnwick::acl::ChainType::Inbound)) {
        ours[rule.stats->rule.name()] = rule.stats->packets();
        by_rules += rule.stats->packets();
      }
      ours["dflt"] = packets.size() - by_rules;
      EXPECT_EQ(ours, kernel) << chain.nft;
    }
    clock.run_until_idle();
    clock.detach(io);
    ns.command({"nft", "delete", "table", "netdev", table});
  }
}

}  // namespace
