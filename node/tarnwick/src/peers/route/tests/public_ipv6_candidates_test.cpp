// Provider candidates from route records: the prefix masked to its length (checked against Python's ipaddress),
// the lease as announced, the instance id's bytes (against Python's uuid), the provider bit, the current mark from
// the route's next-hop table, and the choice among the candidates.
#include "tarnwick/route/route_public_ipv6_candidates.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "route_test_support.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peers {
namespace {

::common::Ipv6Inet inet6(const std::string& text, std::uint32_t length) {
  // The error_code overload reports bad text through ec instead of throwing. The check is an
  // EXPECT because a fatal ASSERT cannot be used in a function that returns a value, so after bad
  // text the test is marked failed but runs on.
  boost::system::error_code ec;
  const auto bytes = boost::asio::ip::make_address_v6(text, ec).to_bytes();
  EXPECT_FALSE(ec) << text;
  velmora::net::Ipv6Addr addr;
  std::copy(bytes.begin(), bytes.end(), addr.octets.begin());
  ::common::Ipv6Inet m;
  *m.mutable_address() = proto::ipv6_message(addr);
  // The length goes in as given, with no bound check, which lets the tests below build messages
  // with lengths of 129 and 200.
  m.set_network_length(length);
  return m;
}

// Printing through Boost gives the shortened lower-case form, which can be compared as text with
// what Python's ipaddress prints.
std::string text_of(const velmora::net::Ipv6Addr& a) {
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(a.octets.begin(), a.octets.end(), bytes.begin());
  return boost::asio::ip::make_address_v6(bytes).to_string();
}

TEST(PublicIpv6Candidates, PrefixesAreMaskedAsPythonMasksThem) {
  // The lengths cover both ends, 0 and 128, a whole-group cut at 64, and two cuts inside a byte.
  // With 47, the last bit of abcd is dropped and the network is 2001:db8:abcc::/47. With 93, 13
  // bits of the sixth group stay, so its 2 becomes 0.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"2001:db8:1:2::5", 64}, {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 0}, {"2001:db8::1", 128},
      {"2001:db8:abcd:ef01::", 47}, {"fe80::1:2:3:4", 93}};
  for (const auto& [addr, length] : cases) {
    peer_rpc::RoutePeerInfo record;
    *record.mutable_ipv6_public_addr_prefix() = inet6(addr, length);
    // The reachability callback is left empty here although peer 9 is not the own peer 1; the
    // conversion must still give a candidate.
    auto c = next_route_record_converted(9, record, 1, {});
    ASSERT_TRUE(c && c->provider_prefix) << addr;
    // ip_interface accepts an address with host bits set and derives the masked network from it,
    // whereas ip_network would by default reject such input.
    auto py = velmora::testing::run_python(
        "import sys, ipaddress\nprint(ipaddress.ip_interface(sys.argv[1] + '/' + sys.argv[2]).network)\n",
        {addr, std::to_string(length)});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    // The newline is added because Python's print ends its output with one.
    EXPECT_EQ(text_of(c->provider_prefix->address()) + "/" + std::to_string(c->provider_prefix->prefix_len()) + "\n",
              py.out)
        << addr;
  }
}

TEST(PublicIpv6Candidates, RecordFieldsBecomeTheCandidate) {
  peer_rpc::RoutePeerInfo bare;
  // Fields the record never set must come out as nullopt, not as zero addresses or an all-zero id.
  auto plain = next_route_record_converted(7, bare, 1, [](std::uint32_t) { return false; });
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (PublicIpv6ProviderCandidate{7, std::nullopt, std::nullopt, std::nullopt, false, false}));

  peer_rpc::RoutePeerInfo full;
  // Each part supplies four bytes, highest first: 0x00112233 becomes 00 11 22 33. The four parts
  // in order therefore spell the UUID given to Python below.
  full.mutable_inst_id()->set_part1(0x00112233);
  full.mutable_inst_id()->set_part2(0x44556677);
  full.mutable_inst_id()->set_part3(0x8899aabb);
  full.mutable_inst_id()->set_part4(0xccddeeff);
  full.mutable_feature_flag()->set_ipv6_public_addr_provider(true);
  *full.mutable_ipv6_public_addr_lease() = inet6("2001:db8:1:2::77", 64);
  // The own id is 1 and the callback answers true for 7 alone, so the current mark can come only
  // from asking about the record's peer id.
  auto c = next_route_record_converted(7, full, 1, [](std::uint32_t id) { return id == 7; });
  ASSERT_TRUE(c && c->inst_id && c->lease);
  EXPECT_TRUE(c->is_provider);
  EXPECT_TRUE(c->is_current);
  EXPECT_EQ(text_of(c->lease->address), "2001:db8:1:2::77");  // unchanged, host bits kept
  EXPECT_EQ(c->lease->prefix_len, 64);
  auto py = velmora::testing::run_python("import uuid\nprint(uuid.UUID('00112233-4455-6677-8899-aabbccddeeff').bytes.hex())\n");
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(velmora::to_hex(std::span<const std::uint8_t>(c->inst_id->data(), c->inst_id->size())) + "\n", py.out);

  // The own record is current without asking; a length over 128 is not converted.
  EXPECT_TRUE(next_route_record_converted(1, bare, 1, [](std::uint32_t) { return false; })->is_current);
  peer_rpc::RoutePeerInfo wide;
  *wide.mutable_ipv6_public_addr_prefix() = inet6("2001:db8::", 129);
  EXPECT_FALSE(next_route_record_converted(7, wide, 1, {}));
  // Only the lease is set here, so an overlong lease by itself is enough to refuse the whole
  // record.
  peer_rpc::RoutePeerInfo wide_lease;
  *wide_lease.mutable_ipv6_public_addr_lease() = inet6("2001:db8::", 200);
  EXPECT_FALSE(next_route_record_converted(7, wide_lease, 1, {}));
}

TEST(PublicIpv6Candidates, TheRouteListsItsRecordsInTableOrderAndMarksTheReachableOnes) {
  testing::RouteFixture f(1);
  auto& svc = *f.svc;
  // One number sets both the instance id and the prefix, so peer 5 announces 2001:db8:5::/48 and
  // the instance ids sort in the same order as the peer ids.
  auto record = [](std::uint32_t part1) {
    peer_rpc::RoutePeerInfo r;
    r.mutable_inst_id()->set_part1(part1);
    r.mutable_feature_flag()->set_ipv6_public_addr_provider(true);
    *r.mutable_ipv6_public_addr_prefix() = inet6("2001:db8:" + std::to_string(part1) + "::", 48);
    return r;
  };
  {
    std::unique_lock lock(svc.synced_route_info.peer_infos_mutex);
    // Storing 5, 3, 4 makes the expected listing 4, 3, 5, which differs from both id order and
    // insertion order.
    svc.synced_route_info.peer_infos.insert(5, record(5));
    svc.synced_route_info.peer_infos.insert(3, record(3));
    svc.synced_route_info.peer_infos.insert(4, record(4));
  }
  // A next hop counts as current when its stamp, the last field, keeps up with this version. Peer
  // 4 is stamped 2 and qualifies, 3 is stamped 1 and does not, and 5 has no entry at all.
  svc.route_table.next_hop_map_version.set(2);
  svc.route_table.next_hop_map.insert(4, NextHopInfo{4, 0, 1, 2});
  svc.route_table.next_hop_map.insert(3, NextHopInfo{3, 0, 1, 1});  // older than the table: not current
  auto listed = list_public_ipv6_provider_candidates(svc);
  std::vector<std::pair<std::uint32_t, bool>> seen;
  for (const auto& c : listed) seen.emplace_back(c.peer_id, c.is_current);
  // Most recently stored first, as the record table keeps them.
  std::vector<std::pair<std::uint32_t, bool>> want;
  for (const auto& [id, r] : svc.synced_route_info.peer_infos) want.emplace_back(id, id == 4);
  EXPECT_EQ(seen, want);
  auto chosen = choose_public_ipv6_provider(listed);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->peer_id, 4u);  // 3 has the smaller id but is not current

  // Among several current providers the smallest instance id wins; one without a prefix never does.
  std::vector<PublicIpv6ProviderCandidate> candidates = listed;
  // With every candidate current, the choice moves from 4 to 3, which shows that the current mark
  // had outweighed the smaller instance id.
  for (auto& c : candidates) c.is_current = true;
  EXPECT_EQ(choose_public_ipv6_provider(candidates)->peer_id, 3u);
  // The provider bits, ids and current marks stay as they were, so the empty result is due to the
  // missing prefixes alone.
  candidates[0].provider_prefix.reset();
  candidates[1].provider_prefix.reset();
  candidates[2].provider_prefix.reset();
  EXPECT_FALSE(choose_public_ipv6_provider(candidates));
}

}  // namespace
}  // namespace tarnwick::peers
