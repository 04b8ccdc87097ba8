// The packet ACL on the peer manager's path: the switch, the chain of a received packet, the allow records for
// replies with their life, reloads, unreadable packets, the source check against the route's virtual addresses,
// and the send and receive paths that drop what the rules drop.

#include <gtest/gtest.h>

#include "peer_manager_test_support.hpp"
#include "velmora/async/hazard_cell.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace pm_testing;
using Way = AclFilter::Way;
using std::chrono::seconds;

// IPv4 with UDP (ports set) or ICMP echo (no ports).
std::vector<std::uint8_t> ip_packet(const std::string& src, const std::string& dst, std::uint8_t proto,
                                    std::uint16_t sport = 0, std::uint16_t dport = 0) {
  std::vector<std::uint8_t> p = ipv4_payload(src, dst, 48);
  p[9] = proto;
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  if (proto == 1) {
    p[20] = 8;  // echo request
    p[21] = 0;
  }
  return p;
}

// IPv6 with UDP.
std::vector<std::uint8_t> ip6_udp_packet(const std::string& src, const std::string& dst, std::uint16_t sport,
                                         std::uint16_t dport) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;    // payload length
  p[6] = 17;   // next header: UDP
  p[7] = 64;
  const auto s = boost::asio::ip::make_address_v6(src).to_bytes();
  const auto d = boost::asio::ip::make_address_v6(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = static_cast<std::uint8_t>(sport >> 8);
  p[41] = static_cast<std::uint8_t>(sport);
  p[42] = static_cast<std::uint8_t>(dport >> 8);
  p[43] = static_cast<std::uint8_t>(dport);
  p[45] = 8;
  return p;
}

tunnel::ZCPacket data_packet(std::uint32_t from, std::uint32_t to, const std::vector<std::uint8_t>& ip) {
  auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip));
  packet.fill_peer_manager_header(from, to, tunnel::PacketType::Data);
  return packet;
}

::acl::Acl drop_chain(::acl::ChainType type, ::acl::Action default_action = ::acl::Drop) {
  ::acl::Acl acl;
  auto* chain = acl.mutable_acl_v1()->add_chains();
  chain->set_chain_type(type);
  chain->set_enabled(true);
  chain->set_default_action(default_action);
  return acl;
}

std::uint64_t counted(const AclFilter& f, const std::string& key) {
  const auto stats = f.processor()->stats();
  auto it = stats.global().find(key);
  return it == stats.global().end() ? 0 : it->second;
}

struct FilterFixture {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  ManagedNode node;
  FilterFixture() {
    clock.attach(io);
    ManagedSpec spec;
    spec.node.peer_id = 1;
    spec.node.secure = false;
    spec.ipv4 = "10.0.0.1/24";
    node = make_managed(io, spec, clock);
    node.route->table().set_ipv4_owner(boost::asio::ip::make_address_v4("10.0.0.2"), 2);
    node.route->table().set_ipv4_owner(boost::asio::ip::make_address_v4("10.0.0.3"), 3);
  }
  ~FilterFixture() {
    node = ManagedNode{};
    clock.run_until_idle();
    clock.detach(io);
  }
  AclFilter& filter() { return *node.pm->acl_filter(); }
};

TEST(AclFilter, OffUntilRulesAndChainByDestination) {
  FilterFixture f;
  auto& filter = f.filter();
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6)), Way::Receive));
  EXPECT_EQ(counted(filter, "PacketsTotal"), 0u);
  EXPECT_EQ(filter.processor()->stats().global().size(), 2u);  // CacheSize and CacheMaxSize only
  filter.reload_rules(drop_chain(::acl::Inbound));
  EXPECT_FALSE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6)), Way::Receive));
  // A subnet behind the node is judged on Forward (no chain: Allow).
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "192.168.7.7", 17, 5, 6)), Way::Receive));
  EXPECT_EQ(counted(filter, "InboundPacketsDropped"), 1u);
  EXPECT_EQ(counted(filter, "ForwardPacketsAllowed"), 1u);
  // Non-Data packets and non-IP payloads pass uncounted.
  auto rpc = data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6));
  rpc.fill_peer_manager_header(2, 1, static_cast<tunnel::PacketType>(8));
  EXPECT_TRUE(filter.filter_packet(rpc, Way::Receive));
  velmora::log::ScopedLogCapture capture;
  const std::vector<std::uint8_t> junk(30, 0x11);
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, junk), Way::Receive));
  EXPECT_EQ(counted(filter, "PacketsTotal"), 2u);
  bool warned = false;
  for (const auto& r : capture.records()) warned |= r.message.rfind("Failed to extract packet info from inbound packet", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST(AclFilter, RepliesToAllowedOutboundFlowsPassUntilTheRecordAges) {
  FilterFixture f;
  auto& filter = f.filter();
  filter.reload_rules(drop_chain(::acl::Inbound));
  const auto out = ip_packet("10.0.0.1", "10.0.0.2", 1);
  const auto back = ip_packet("10.0.0.2", "10.0.0.1", 1);
  EXPECT_FALSE(filter.filter_packet(data_packet(2, 1, back), Way::Receive));  // no record yet
  EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, out), Way::Send));
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, back), Way::Receive));
  // Refreshed by the reply itself: alive while packets come less than 30 s apart.
  for (int i = 0; i < 4; ++i) {
    f.clock.advance(seconds(25));
    EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, back), Way::Receive)) << i;
  }
  f.clock.advance(seconds(61));
  EXPECT_EQ(filter.allow_record_count(), 0u);
  EXPECT_FALSE(filter.filter_packet(data_packet(2, 1, back), Way::Receive));
  // Forward drops are let through the same way; the record key keeps ports in place.
  filter.reload_rules(drop_chain(::acl::Forward));
  EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, ip_packet("192.168.1.1", "10.0.0.2", 17, 1000, 53)), Way::Send));
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "192.168.1.1", 17, 53, 1000)), Way::Receive));
  EXPECT_FALSE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "192.168.1.1", 17, 53, 1001)), Way::Receive));
}

// Sent packets refresh the record of their replies too, whether the clock moved since the last one or not.
TEST(AclFilter, SentPacketsKeepTheRecordOfTheirRepliesAlive) {
  FilterFixture f;
  auto& filter = f.filter();
  filter.reload_rules(drop_chain(::acl::Inbound));
  const auto out = ip_packet("10.0.0.1", "10.0.0.2", 17, 4000, 53);
  const auto back = ip_packet("10.0.0.2", "10.0.0.1", 17, 53, 4000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, out), Way::Send));
  EXPECT_EQ(filter.allow_record_count(), 1u);
  for (int i = 0; i < 4; ++i) {
    f.clock.advance(seconds(25));
    // The sweeps run every 30 s: a record the sends did not refresh would be gone by the second round.
    EXPECT_EQ(filter.allow_record_count(), 1u) << i;
    EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, out), Way::Send)) << i;
    EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, out), Way::Send)) << i;
  }
  // 125 s after the first send and 25 s after the last: the sweeps at 30 s steps kept it.
  f.clock.advance(seconds(25));
  EXPECT_EQ(filter.allow_record_count(), 1u);
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, back), Way::Receive));
  EXPECT_EQ(counted(filter, "OutboundPacketsAllowed"), 11u);
  EXPECT_EQ(counted(filter, "InboundPacketsDropped"), 1u);  // the verdict is counted before the record lets it in
}

TEST(AclFilter, OutboundDropsIgnoreRecordsAndReloadsKeepCounters) {
  FilterFixture f;
  auto& filter = f.filter();
  ::acl::Acl acl = drop_chain(::acl::Inbound);
  filter.reload_rules(acl);
  EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, ip_packet("10.0.0.1", "10.0.0.2", 17, 7, 8)), Way::Send));
  // A reload with the same rules empties the records: the reply is judged by the rules alone.
  filter.reload_rules(acl);
  EXPECT_EQ(filter.allow_record_count(), 0u);
  EXPECT_FALSE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 8, 7)), Way::Receive));
  const auto total = counted(filter, "PacketsTotal");
  EXPECT_EQ(total, 2u);
  // Switched off: nothing counted; back on: the counts carry on.
  filter.reload_rules(std::nullopt);
  EXPECT_FALSE(filter.enabled());
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 8, 7)), Way::Receive));
  EXPECT_EQ(counted(filter, "PacketsTotal"), total);
  auto both = drop_chain(::acl::Outbound);
  *both.mutable_acl_v1()->add_chains() = drop_chain(::acl::Inbound).acl_v1().chains(0);
  filter.reload_rules(both);
  // An outbound drop stays a drop even with a reverse record of an earlier reply... records are for receiving.
  EXPECT_FALSE(filter.filter_packet(data_packet(1, 2, ip_packet("10.0.0.1", "10.0.0.2", 17, 7, 8)), Way::Send));
  EXPECT_EQ(counted(filter, "PacketsTotal"), total + 1);
  EXPECT_EQ(counted(filter, "OutboundPacketsDropped"), 1u);
}

TEST(AclFilter, ASourceOwnedByAnotherPeerIsDroppedBeforeTheRules) {
  FilterFixture f;
  auto& filter = f.filter();
  filter.reload_rules(drop_chain(::acl::Inbound, ::acl::Allow));
  const auto from2 = ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6);
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, from2), Way::Receive));
  EXPECT_FALSE(filter.filter_packet(data_packet(3, 1, from2), Way::Receive));
  // Even an allow record of the flow does not help the forger.
  EXPECT_TRUE(filter.filter_packet(data_packet(1, 2, ip_packet("10.0.0.1", "10.0.0.2", 17, 6, 5)), Way::Send));
  EXPECT_FALSE(filter.filter_packet(data_packet(3, 1, from2), Way::Receive));
  // An address nobody owns (a proxied network, say) is left to the rules.
  EXPECT_TRUE(filter.filter_packet(data_packet(3, 1, ip_packet("192.168.9.9", "10.0.0.1", 17, 5, 6)), Way::Receive));
  EXPECT_EQ(counted(filter, "InboundPacketsDropped"), 2u);
  // The same for a peer's virtual IPv6 address.
  f.node.route->table().set_ipv6_owner(boost::asio::ip::make_address_v6("fd00::2"), 2);
  const auto from2_v6 = ip6_udp_packet("fd00::2", "fd00::1", 5, 6);
  EXPECT_TRUE(filter.filter_packet(data_packet(2, 1, from2_v6), Way::Receive));
  EXPECT_FALSE(filter.filter_packet(data_packet(3, 1, from2_v6), Way::Receive));
  EXPECT_TRUE(filter.filter_packet(data_packet(3, 1, ip6_udp_packet("fd00::77", "fd00::1", 5, 6)), Way::Receive));
  EXPECT_EQ(counted(filter, "PacketsDropped"), 3u);
}

// A reload retires the rule set a packet on another thread may still be judging with: it stays while a hazard
// cell names it and goes at the next sweep after the cell let go.
TEST(AclFilter, AReplacedRuleSetLivesWhileAPacketMayUseIt) {
  FilterFixture f;
  auto& filter = f.filter();
  filter.reload_rules(drop_chain(::acl::Inbound, ::acl::Allow));
  std::weak_ptr<acl::AclProcessor> old = filter.processor();
  auto& cell = velmora::async::this_thread_hazard_cell();
  cell.protected_record.store(old.lock().get());  // as filter_packet does for its call
  filter.reload_rules(drop_chain(::acl::Inbound, ::acl::Drop));
  filter.sweep_allow_records_once();
  EXPECT_FALSE(old.expired());
  velmora::async::clear_hazard(cell);
  filter.sweep_allow_records_once();
  EXPECT_TRUE(old.expired());
  // The packet path judges with the new set.
  EXPECT_FALSE(filter.filter_packet(data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6)), Way::Receive));
}

TEST(AclFilter, GroupRulesSeeThePeersGroupsAndOtherRulesSpareTheLookups) {
  FilterFixture f;
  int lookups = 0;
  AclFilter::Lookups lookups_fn;
  lookups_fn.groups = [&](std::uint32_t peer) {
    ++lookups;
    return std::make_shared<const std::vector<std::string>>(
        peer == 2 ? std::vector<std::string>{"admins"} : std::vector<std::string>{"guests"});
  };
  auto filter = AclFilter::create(f.node.node.ctx, f.io.get_executor(), lookups_fn);
  const auto from = [&](std::uint32_t peer) {
    return filter->filter_packet(
        data_packet(peer, 1, ip_packet("10.0.0." + std::to_string(peer), "10.0.0.1", 17, 5, 6)), Way::Receive);
  };
  // No rule names a group: the verdict is the same for both peers, and the route is not asked.
  ::acl::Acl plain = drop_chain(::acl::Inbound);
  filter->reload_rules(plain);
  EXPECT_FALSE(from(2));
  EXPECT_FALSE(from(3));
  EXPECT_EQ(lookups, 0);
  // A rule for the admins group: the sender's groups decide.
  ::acl::Acl grouped = drop_chain(::acl::Inbound);
  auto* rule = grouped.mutable_acl_v1()->mutable_chains(0)->add_rules();
  rule->set_name("admins");
  rule->set_enabled(true);
  rule->set_priority(10);
  rule->set_protocol(::acl::Any);
  rule->set_action(::acl::Allow);
  rule->add_source_groups("admins");
  filter->reload_rules(grouped);
  EXPECT_TRUE(from(2));
  EXPECT_FALSE(from(3));
  EXPECT_GT(lookups, 0);
}

TEST(AclFilter, ThePeerManagerDropsWhatTheRulesDrop) {
  FilterFixture f;
  auto& pm = *f.node.pm;
  pm.acl_filter()->reload_rules(drop_chain(::acl::Inbound));
  run_coro(f.io, pm.process_received_packet(data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6))), kStop);
  EXPECT_EQ(pm.receive_drops().get(ReceiveDrop::AclDenied), 1u);
  EXPECT_FALSE(f.node.nic->try_recv());
  // Sending: a packet the outbound rules drop is not sent, and the send reports success.
  pm.acl_filter()->reload_rules(drop_chain(::acl::Outbound));
  const auto ip = ip_packet("10.0.0.1", "10.0.0.2", 17, 5, 6);
  auto sent = run_coro(f.io, pm.send_msg_by_ip(tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip)),
                                               boost::asio::ip::make_address("10.0.0.2")),
                       kStop);
  EXPECT_TRUE(sent);
  EXPECT_EQ(counted(*pm.acl_filter(), "OutboundPacketsDropped"), 1u);
  auto packet = tunnel::ZCPacket::from_payload(std::span<const std::uint8_t>(ip));
  std::optional<PeerManager::PendingIpSend> rest;
  auto now = pm.try_send_msg_by_ip_now(packet, boost::asio::ip::make_address("10.0.0.2"), rest);
  ASSERT_TRUE(now);
  EXPECT_TRUE(*now);
  EXPECT_EQ(counted(*pm.acl_filter(), "OutboundPacketsDropped"), 2u);
}

// A stream of one flow within one tick of the coarse clock is answered from the thread's memo of its last hit:
// every count comes out as the cache's hits would give it, and the memo gives way to a removed entry, a later
// tick, a rate limit and a new rule set.
TEST(AclFilter, AStreamCountsAsTheCacheWouldAndItsMemoFollowsEveryChange) {
  FilterFixture f;
  auto& filter = f.filter();
  ::acl::Acl acl = drop_chain(::acl::Inbound);
  auto* rule = acl.mutable_acl_v1()->mutable_chains(0)->add_rules();
  rule->set_name("udp");
  rule->set_enabled(true);
  rule->set_priority(5);
  rule->set_protocol(::acl::Udp);
  rule->set_action(::acl::Allow);
  rule->set_stateful(true);
  filter.reload_rules(acl);
  const auto in = data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6));
  const auto size = static_cast<std::uint64_t>(in.payload().size());
  const auto judged = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(filter.filter_packet(in, Way::Receive)) << i;
  };
  const auto expect_counts = [&](std::uint64_t packets, std::uint64_t walks, const char* when) {
    const auto stats = filter.processor()->stats();
    EXPECT_EQ(counted(filter, "RuleMatches"), walks) << when;
    EXPECT_EQ(counted(filter, "CacheHits"), packets - walks) << when;
    EXPECT_EQ(counted(filter, "InboundPacketsAllowed"), packets) << when;
    ASSERT_EQ(stats.rules_size(), 1) << when;
    EXPECT_EQ(stats.rules(0).stat().packet_count(), packets) << when;
    EXPECT_EQ(stats.rules(0).stat().byte_count(), packets * size) << when;
    ASSERT_EQ(stats.conn_track_size(), 1) << when;
    EXPECT_EQ(stats.conn_track(0).packet_count(), packets) << when;
    EXPECT_EQ(stats.conn_track(0).byte_count(), packets * size) << when;
  };
  judged(8);
  expect_counts(8, 1, "one tick");
  // The entry leaves the cache: the next packet walks the rules again, whatever the memo held.
  filter.processor()->cleanup_cache(0);
  EXPECT_EQ(filter.processor()->cache_size(), 0u);
  judged(4);
  expect_counts(12, 2, "after the cache emptied");
  EXPECT_EQ(filter.processor()->cache_size(), 1u);
  // A later tick goes through the table again (and refreshes the entry's last use there).
  f.clock.advance(seconds(10));
  judged(3);
  expect_counts(15, 2, "a later tick");
  f.clock.advance(seconds(10));
  filter.processor()->cleanup_cache(acl::kRuleCacheLimit);  // idle 15 s or more goes: this entry was used 10 s ago
  EXPECT_EQ(filter.processor()->cache_size(), 1u);
  // A new rule set with a limit of two packets (burst 2, 1 a second): the memo of the old set serves none of
  // its packets, and no packet past the limit passes.
  rule->set_rate_limit(1);
  rule->set_burst_limit(2);
  filter.reload_rules(acl);
  int passed = 0;
  for (int i = 0; i < 6; ++i) passed += filter.filter_packet(in, Way::Receive) ? 1 : 0;
  EXPECT_EQ(passed, 2);
}

// The reply's allow record of a sent stream is looked up once a tick; a reload that empties the records within
// the same tick has the next sent packet make it again.
TEST(AclFilter, AReloadWithinATickStillLeavesTheNextSentPacketsRecord) {
  FilterFixture f;
  auto& filter = f.filter();
  const ::acl::Acl acl = drop_chain(::acl::Inbound);
  filter.reload_rules(acl);
  const auto out = data_packet(1, 2, ip_packet("10.0.0.1", "10.0.0.2", 17, 4000, 53));
  const auto back = data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 53, 4000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(filter.filter_packet(out, Way::Send));
  EXPECT_EQ(filter.allow_record_count(), 1u);
  filter.reload_rules(acl);
  EXPECT_EQ(filter.allow_record_count(), 0u);
  EXPECT_FALSE(filter.filter_packet(back, Way::Receive));
  EXPECT_TRUE(filter.filter_packet(out, Way::Send));
  EXPECT_EQ(filter.allow_record_count(), 1u);
  EXPECT_TRUE(filter.filter_packet(back, Way::Receive));
  EXPECT_TRUE(filter.filter_packet(back, Way::Receive));
  // The sweep of a record whose flow went quiet empties the table; the next sent packet makes it again.
  f.clock.advance(seconds(61));
  EXPECT_EQ(filter.allow_record_count(), 0u);
  EXPECT_TRUE(filter.filter_packet(out, Way::Send));
  EXPECT_EQ(filter.allow_record_count(), 1u);
}

// The node's own addresses decide the receiving chain; a change of any of them is seen by the next packet.
TEST(AclFilter, TheReceivingChainFollowsTheNodesAddresses) {
  FilterFixture f;
  auto& filter = f.filter();
  auto& ctx = *f.node.node.ctx;
  filter.reload_rules(drop_chain(::acl::Inbound, ::acl::Allow));
  const auto v4 = data_packet(2, 1, ip_packet("10.0.0.2", "10.0.0.1", 17, 5, 6));
  const auto v6 = data_packet(2, 1, ip6_udp_packet("fd00::2", "fd00::1", 5, 6));
  const auto leased = data_packet(2, 1, ip6_udp_packet("fd00::2", "2001:db8:1::9", 5, 6));
  const auto chains = [&] {
    for (const auto* p : {&v4, &v6, &leased}) EXPECT_TRUE(filter.filter_packet(*p, Way::Receive));
    return std::pair{counted(filter, "InboundPacketsTotal"), counted(filter, "ForwardPacketsTotal")};
  };
  EXPECT_EQ(chains(), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  ctx.set_ipv6(velmora::net::parse_ipv6_inet("fd00::1/64").value());
  EXPECT_EQ(chains(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  ctx.set_public_ipv6_lease_addr(velmora::net::parse_ipv6_inet("2001:db8:1::9/128").value());
  EXPECT_EQ(chains(), (std::pair<std::uint64_t, std::uint64_t>{6, 3}));
  ctx.set_ipv4(velmora::net::parse_ipv4_inet("10.0.0.7/24").value());
  EXPECT_EQ(chains(), (std::pair<std::uint64_t, std::uint64_t>{8, 4}));
  ctx.set_ipv4(std::nullopt);
  ctx.set_public_ipv6_lease_addr(std::nullopt);
  EXPECT_EQ(chains(), (std::pair<std::uint64_t, std::uint64_t>{9, 6}));
}

}  // namespace
}  // namespace tarnwick::peers
