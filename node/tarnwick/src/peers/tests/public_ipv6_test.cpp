// Public IPv6 leases: the provider choice, the address choice against Python's ipaddress, the lease table's
// rules through the four RPC handlers (renewal, expiry, release, owners, caller checks) on a hand-set route view
// and clock.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "tarnwick/peers/public_ipv6.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peers {
namespace {

using velmora::net::Ipv6Addr;
using velmora::net::Ipv6Inet;

// The text must be a valid address, since the parse result is unwrapped without a check. This
// helper is meant for literals and for addresses the tests build themselves.
Ipv6Addr addr(const std::string& text) { return velmora::net::parse_ipv6_addr(text).value(); }
Ipv6Inet inet(const std::string& text) { return velmora::net::parse_ipv6_inet(text).value(); }

// Only the first and the last byte are set, the rest stay zero. inst(200, 7) is 07, fourteen zero
// bytes, then c8. Read as one big number the last byte is the lowest, so small ids give small
// remainders in the address choice.
InstId inst(std::uint8_t last, std::uint8_t first = 0) {
  InstId id{};
  id[0] = first;
  id[15] = last;
  return id;
}

// Passing std::nullopt as the prefix leaves provider_prefix unset. Leaving the argument out gives
// the default /64, also for peers that are not providers.
PublicIpv6ProviderCandidate candidate(std::uint32_t peer, std::optional<InstId> id, bool provider, bool current,
                                      std::optional<std::string> prefix = "2001:db8:1::/64") {
  PublicIpv6ProviderCandidate c;
  c.peer_id = peer;
  c.inst_id = id;
  c.is_provider = provider;
  c.is_current = current;
  if (prefix) c.provider_prefix = velmora::net::parse_ipv6_network(*prefix).value();
  return c;
}

TEST(PublicIpv6, ProviderSelection) {
  // Only peers 1 and 2 meet every condition, and peer 2 wins because instance 3 sorts before 9,
  // although its peer id is higher. The other four each miss one thing: the provider flag, being
  // current, an instance id, a prefix. Three of them have an instance id below 3, so dropping
  // their condition would change the winner.
  const std::vector<PublicIpv6ProviderCandidate> cs = {
      candidate(1, inst(9), true, true, "2001:db8:9::/64"), candidate(2, inst(3), true, true, "2001:db8:3::/48"),
      candidate(3, inst(1), false, true), candidate(4, inst(0), true, false), candidate(5, std::nullopt, true, true),
      candidate(6, inst(0), true, true, std::nullopt)};
  auto p = select_public_ipv6_provider(cs);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->peer_id, 2u);
  EXPECT_EQ(velmora::net::to_string(p->prefix), "2001:db8:3::/48");
  EXPECT_FALSE(select_public_ipv6_provider({cs[2], cs[3], cs[4], cs[5]}));
}

TEST(PublicIpv6, AddressChoiceAgainstPythonIpaddress) {
  // Cases: prefix, instance id (hex), used addresses. Python computes the same rule on its own.
  std::mt19937 rng(7);
  struct Case {
    std::string prefix;
    InstId id;
    std::vector<std::string> used;
  };
  // The rule is offset = id mod (2^hostbits - 1) + 1, then upwards, wrapping from the last offset
  // to 1. For the /126 rows, 2 mod 3 + 1 = 3 is tried first, then 1, then 2, so the row with two
  // used addresses yields ::2 and the next one none. A /127 has offset 1 alone, a /128 its own
  // address, and /0 gives nothing. In the last row the remainder is 2^64 - 2, which lands on the
  // highest address without wrapping.
  std::vector<Case> cases = {
      {"2001:db8:1::/64", inst(41), {}},
      {"2001:db8:1::/64", inst(41), {"2001:db8:1::2a", "2001:db8:1::2b", "2001:db8:2::2c"}},
      {"2001:db8:1::/127", inst(200, 7), {}},
      {"2001:db8:1::/127", inst(200, 7), {"2001:db8:1::1"}},
      {"2001:db8:1::5/128", inst(1), {}},
      {"2001:db8:1::5/128", inst(1), {"2001:db8:1::5"}},
      {"::/0", inst(1), {}},
      {"2001:db8:1::/126", inst(2), {"2001:db8:1::3", "2001:db8:1::1"}},
      {"2001:db8:1::/126", inst(2), {"2001:db8:1::3", "2001:db8:1::1", "2001:db8:1::2"}},
      {"2001:db8:1::/64", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, {}},
  };
  // These rows are appended after the fixed ones, so index 0 remains the worked example checked at
  // the end.
  for (int i = 0; i < 40; ++i) {
    Case c;
    // Lengths run from 100 to 128. Used offsets run from 0 to 63, so from /123 on some of them
    // fall outside the prefix and must be ignored by both sides.
    const int len = 100 + static_cast<int>(rng() % 29);
    c.prefix = "2001:db8:7::/" + std::to_string(len);
    for (auto& b : c.id) b = static_cast<std::uint8_t>(rng());
    for (int u = static_cast<int>(rng() % 6); u > 0; --u) {
      std::ostringstream s;
      s << "2001:db8:7::" << std::hex << (rng() % 64);
      c.used.push_back(s.str());
    }
    cases.push_back(c);
  }
  std::ostringstream input;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    input << c.prefix << " ";
    // Each byte is written as two separate hex digits. Streaming it as one number would drop the
    // leading zero of a byte below 16 and shift the whole id.
    for (auto b : c.id) input << std::hex << (b >> 4) << (b & 15);
    input << std::dec;
    for (const auto& u : c.used) input << " " << u;
    input << "\n";
    std::vector<Ipv6Addr> used;
    for (const auto& u : c.used) used.push_back(addr(u));
    auto got = choose_lease_address(inet(c.prefix), c.id, used);
    ours.push_back(got ? velmora::net::to_string(*got) : "none");
  }
  // One interpreter run answers all cases, one input line and one output line per case. Its loop
  // may stop after len(used) + 1 tries, because that many different offsets cannot all be used;
  // host_max caps it for tiny prefixes. Used addresses outside the prefix are filtered out first
  // and do not lengthen the search.
  const auto py = velmora::testing::run_python(R"(
import ipaddress, sys
for line in sys.stdin:
    parts = line.split()
    net = ipaddress.IPv6Network(parts[0], strict=False)
    start_id = int(parts[1], 16)
    used = {int(ipaddress.IPv6Address(u)) - int(net.network_address) for u in parts[2:]
            if ipaddress.IPv6Address(u) in net}
    host_bits = 128 - net.prefixlen
    if net.prefixlen == 0:
        print("none"); continue
    if net.prefixlen == 128:
        print("none" if 0 in used else net.network_address.compressed); continue
    host_max = (1 << host_bits) - 1
    start = start_id % host_max
    found = None
    off = start
    for _ in range(min(host_max, len(used) + 1)):
        off = 1 if off == host_max else off + 1
        if off not in used:
            found = off; break
    print("none" if found is None else (net.network_address + found).compressed)
)", {}, input.str());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  // If Python printed too few lines, expected stays empty and the comparison fails, since our side
  // holds either an address or "none".
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(ours[i], expected) << cases[i].prefix;
  }
  // The worked example: /64 with a remainder of 41 gives base + 42, the next instance with it base + 43.
  EXPECT_EQ(ours[0], "2001:db8:1::2a");
}

// The route view's callbacks capture this and read the fields at each call, so a test changes now,
// me, candidates or local and the next request sees it. For the same reason a fixture must not be
// copied or moved. The state has to be declared before the handler, which is built from it.
struct LeaseFixture {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::uint32_t me = 1;
  // Peer 1, the node itself at the start, is the only provider. Peers 2 and 3 are reachable
  // clients.
  std::vector<PublicIpv6ProviderCandidate> candidates = {
      candidate(1, inst(1), true, true), candidate(2, inst(2), false, true), candidate(3, inst(3), false, true)};
  std::vector<Ipv6Addr> local = {addr("2001:db8:1::1")};
  std::shared_ptr<PublicIpv6State> state = std::make_shared<PublicIpv6State>(PublicIpv6State::RouteView{
      [this] { return me; }, [this] { return candidates; }, [this] { return local; }, [this] { return now; }});
  PublicIpv6AddrRpcHandler handler{state};
  boost::asio::io_context io;

  proto::BaseController from(std::uint32_t peer) {
    proto::BaseController c;
    c.from_peer_id = peer;
    return c;
  }
  template <class R>
  R request(std::uint32_t peer, const InstId& id) {
    R r;
    r.set_peer_id(peer);
    *r.mutable_inst_id() = proto::uuid_message(id);
    return r;
  }
  // The sender is the requesting peer unless caller says otherwise. A different caller exists to
  // trigger the check that peer_id matches the sender.
  proto::RpcResult<::peer_rpc::Ipv6PublicAddrLeaseReply> acquire(std::uint32_t peer, const InstId& id,
                                                                 std::optional<std::uint32_t> caller = std::nullopt) {
    return velmora::testing::run_coro(
        io, handler.acquire_lease(from(caller.value_or(peer)), request<::peer_rpc::AcquireIpv6PublicAddrLeaseRequest>(peer, id)));
  }
  // Without an address the leased_addr field is left unset, so the request names only the peer and
  // its instance.
  proto::RpcResult<::peer_rpc::Ipv6PublicAddrLeaseReply> renew(std::uint32_t peer, const InstId& id,
                                                               std::optional<std::string> address) {
    auto r = request<::peer_rpc::RenewIpv6PublicAddrLeaseRequest>(peer, id);
    if (address) *r.mutable_leased_addr() = proto::inet_message(inet(*address));
    return velmora::testing::run_coro(io, handler.renew_lease(from(peer), r));
  }
  proto::RpcResult<::peer_rpc::Ipv6PublicAddrLeaseReply> get(std::uint32_t peer, const InstId& id) {
    return velmora::testing::run_coro(io, handler.get_lease(from(peer), request<::peer_rpc::GetIpv6PublicAddrLeaseRequest>(peer, id)));
  }
  void release(std::uint32_t peer, const InstId& id) {
    auto r = velmora::testing::run_coro(
        io, handler.release_lease(from(peer), request<::peer_rpc::ReleaseIpv6PublicAddrLeaseRequest>(peer, id)));
    // ASSERT_TRUE leaves this helper only. A failed release is recorded, but the calling test runs
    // on.
    ASSERT_TRUE(r);
  }
};

// Folds the three outcomes into one string: a failed call starts with "rpc error: ", a reply that
// carries an error with "error: ", and a granted lease is the bare address. Tests can thus tell a
// refusal inside a reply from a failed call.
std::string leased(const proto::RpcResult<::peer_rpc::Ipv6PublicAddrLeaseReply>& r) {
  if (!r) return "rpc error: " + r.error().text;
  if (r->has_error_msg()) return "error: " + r->error_msg();
  return velmora::net::to_string(proto::to_inet(r->leased_addr()).value());
}

TEST(PublicIpv6, LeaseLifeThroughTheHandlers) {
  LeaseFixture f;
  const auto first = f.acquire(2, inst(2));
  const std::string a2 = leased(first);
  // rfind with position 0 matches at the start only, so this is a prefix test. The address itself
  // would be ::3, as 2 mod (2^64 - 1) + 1 = 3.
  ASSERT_EQ(a2.rfind("2001:db8:1::", 0), 0u) << a2;
  EXPECT_FALSE(first->reused());
  EXPECT_EQ(first->provider_peer_id(), 1u);
  EXPECT_EQ(proto::to_time_point(first->valid_until()), f.now + std::chrono::seconds(120));
  // Re-acquiring: same address, reused, a new end.
  f.now += std::chrono::seconds(10);
  const auto again = f.acquire(2, inst(2));
  EXPECT_EQ(leased(again), a2);
  EXPECT_TRUE(again->reused());
  EXPECT_EQ(proto::to_time_point(again->valid_until()), f.now + std::chrono::seconds(120));
  // Renewal: the wrong address, the right one at 119 s, expired at 120 s.
  EXPECT_EQ(leased(f.renew(2, inst(2), "2001:db8:1::dead/128")), "error: requested lease does not match the active allocation");
  // The second acquire, 10 s after the first, moved the end to 130 s. This step reaches 129 s, one
  // second before it, and the renewal sets the end to 249 s.
  f.now += std::chrono::seconds(119);
  EXPECT_EQ(leased(f.renew(2, inst(2), a2)), a2);
  // Now the clock stands exactly on the end, at 249 s. A lease is live only while its end lies
  // after now, so equality already counts as expired.
  f.now += std::chrono::seconds(120);
  EXPECT_EQ(leased(f.renew(2, inst(2), a2)), "error: lease not found");
  // GetLease does not store the pruned table: the expired lease stays stored.
  EXPECT_EQ(leased(f.get(2, inst(2))), "error: lease not found");
  EXPECT_EQ(f.state->snapshot_lease_table()->leases.size(), 1u);
  // Release by another peer keeps the lease; by its owner removes it.
  EXPECT_NE(leased(f.acquire(2, inst(2))), "");
  f.candidates.push_back(candidate(4, inst(2), false, true));  // a second peer claiming the instance
  // Peer 3 names its own instance, which holds no lease. The call still succeeds and the table
  // keeps its entry.
  f.release(3, inst(3));
  EXPECT_EQ(f.state->snapshot_lease_table()->leases.size(), 1u);
  f.release(2, inst(2));
  EXPECT_EQ(f.state->snapshot_lease_table()->leases.size(), 0u);
}

TEST(PublicIpv6, OwnersAndCallers) {
  LeaseFixture f;
  ASSERT_EQ(leased(f.acquire(2, inst(2))).rfind("2001:db8:1::", 0), 0u);
  // Another reachable peer listing the same instance id cannot take the live lease over.
  f.candidates.push_back(candidate(4, inst(2), false, true));
  EXPECT_EQ(leased(f.acquire(4, inst(2))), "error: lease owner mismatch");
  EXPECT_EQ(leased(f.get(4, inst(2))), "error: lease owner mismatch");
  // Once the owner is unreachable, the lease moves.
  f.candidates[1].is_current = false;
  // An unreachable owner can still read its lease as long as no one has taken it over. It is the
  // acquire by peer 4 that moves it, not the loss of the route.
  EXPECT_EQ(leased(f.get(2, inst(2))).rfind("2001:db8:1::", 0), 0u);
  EXPECT_EQ(leased(f.acquire(4, inst(2))).rfind("2001:db8:1::", 0), 0u);
  // The caller checks: a peer_id that is not the sender, an instance routing does not list for the peer.
  EXPECT_EQ(leased(f.acquire(3, inst(3), 2)).rfind("rpc error: peer_id 3 is not the calling peer", 0), 0u);
  EXPECT_EQ(leased(f.acquire(3, inst(9))).rfind("rpc error: inst_id is not the instance of peer 3", 0), 0u);
  ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest bare;
  // peer_id matches the sender, so the missing inst_id is what gets reported.
  bare.set_peer_id(3);
  EXPECT_EQ(velmora::testing::run_coro(f.io, f.handler.acquire_lease(f.from(3), bare)).error().text,
            "inst_id is required");
  // Not the provider: a reply error; no provider at all: an RPC error.
  f.me = 2;
  EXPECT_EQ(leased(f.acquire(3, inst(3))), "error: this peer is not the selected ipv6 public address provider");
  f.candidates[0].is_current = false;
  EXPECT_EQ(leased(f.acquire(3, inst(3))), "rpc error: provider not available");
  // The state gone.
  f.state.reset();
  // An empty weak_ptr locks to null just like one whose state has been destroyed, so this handler
  // takes the path of a stopped service.
  PublicIpv6AddrRpcHandler orphan{std::weak_ptr<PublicIpv6State>{}};
  EXPECT_EQ(velmora::testing::run_coro(f.io, orphan.acquire_lease(f.from(3), f.request<::peer_rpc::AcquireIpv6PublicAddrLeaseRequest>(3, inst(3)))).error().text,
            "public ipv6 service stopped");
}

TEST(PublicIpv6, SmallPrefixesAndTheProvidersOwnAddresses) {
  LeaseFixture f;
  // A /127 leaves a single address to lease, offset 1. The first client gets it and the second
  // finds the prefix full. The provider's own ::1 has to leave the local list below, or nothing
  // would be free even for the first.
  f.candidates[0].provider_prefix = velmora::net::parse_ipv6_network("2001:db8:1::/127").value();
  f.local = {};
  EXPECT_EQ(leased(f.acquire(2, inst(2))), "2001:db8:1::1");  // a /128, written bare
  EXPECT_EQ(leased(f.acquire(3, inst(3))), "error: no free ipv6 address left in provider prefix 2001:db8:1::/127");
  // A changed prefix is another provider: the table goes.
  f.candidates[0].provider_prefix = velmora::net::parse_ipv6_network("2001:db8:2::/126").value();
  // The peer is the same, but a selected provider is compared together with its prefix, so the
  // stored table no longer belongs to it. The whole table is dropped, not just emptied.
  f.state->reset_lease_table_on_provider_change(select_public_ipv6_provider(f.candidates));
  EXPECT_FALSE(f.state->snapshot_lease_table());
  // Offsets 1 and 2 of the /126 are the provider's own, so 3 is the last one free. Instance 2 also
  // starts there: 2 mod 3 + 1 = 3.
  f.local = {addr("2001:db8:2::1"), addr("2001:db8:2::2")};
  EXPECT_EQ(leased(f.acquire(2, inst(2))), "2001:db8:2::3");
}

TEST(PublicIpv6, ProviderInfoListsLiveLeasesInOrder) {
  LeaseFixture f;
  using std::chrono::seconds;
  const auto provider = select_public_ipv6_provider(f.candidates).value();
  const auto t = [&](long s) { return std::chrono::system_clock::time_point(seconds(s)); };
  // All sixteen bytes differ, so a swapped or misplaced byte in the text form of the id would
  // show.
  const InstId odd{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // Stored in instance-id order; listed by peer, then instance, then address.
  f.state->store_lease_table(PublicIpv6LeaseTable{provider, {
      {inst(1, 1), {f.now + seconds(5), inst(1, 1), 3, false, inet("2001:db8:1::9/128")}},
      {inst(2, 1), {f.now + seconds(1), inst(2, 1), 2, true, inet("2001:db8:1::8/128")}},
      {inst(3, 1), {f.now, inst(3, 1), 2, false, inet("2001:db8:1::7/128")}},  // ends now: not listed
      {inst(4, 1), {f.now - seconds(1), inst(4, 1), 2, false, inet("2001:db8:1::6/128")}},
      {odd, {f.now + seconds(60), odd, 2, false, inet("2001:db8:1::a/128")}},
  }});
  auto info = f.state->list_info();
  ASSERT_TRUE(info.has_provider_prefix());
  EXPECT_EQ(velmora::net::to_string(proto::to_inet(info.provider_prefix()).value()), "2001:db8:1::/64");
  std::vector<std::string> rows;
  for (const auto& l : info.provider_leases()) {
    rows.push_back(std::to_string(l.peer_id()) + " " + l.inst_id() + " " +
                   velmora::net::to_string(proto::to_inet(l.leased_addr()).value()) + " " +
                   std::to_string(l.valid_until_unix_seconds()) + (l.reused() ? " reused" : ""));
  }
  // Peer 3's lease comes first in the table but last here, because the peer id is compared first.
  // Of the five stored leases, the one ending now and the one that ended a second ago are missing.
  const std::vector<std::string> expected = {
      "2 01000000-0000-0000-0000-000000000002 2001:db8:1::8 1800000001 reused",
      "2 12345678-9abc-def0-0123-456789abcdef 2001:db8:1::a 1800000060",
      "3 01000000-0000-0000-0000-000000000001 2001:db8:1::9 1800000005",
  };
  EXPECT_EQ(rows, expected);
  // Listing changes nothing stored.
  EXPECT_EQ(f.state->snapshot_lease_table()->leases.size(), 5u);
  // An end before the epoch is reported as 0.
  f.now = t(-1000);
  // With the clock at -1000 and the end at -500 the lease is still live, so it is listed although
  // its end is negative.
  f.state->store_lease_table(PublicIpv6LeaseTable{provider, {{inst(2), {t(-500), inst(2), 2, false, inet("2001:db8:1::5/128")}}}});
  info = f.state->list_info();
  ASSERT_EQ(info.provider_leases_size(), 1);
  EXPECT_EQ(info.provider_leases(0).valid_until_unix_seconds(), 0);
  // Not the selected provider, no provider, a table of an earlier prefix: no prefix and no leases.
  const auto empty = [&] {
    const auto i = f.state->list_info();
    return !i.has_provider_prefix() && i.provider_leases_size() == 0;
  };
  f.candidates[0].provider_prefix = velmora::net::parse_ipv6_network("2001:db8:2::/64").value();
  // This node is still the selected provider, so the new prefix is reported. Only the leases are
  // left out, as their table was stored for the old prefix.
  EXPECT_TRUE(f.state->list_info().has_provider_prefix());
  EXPECT_EQ(f.state->list_info().provider_leases_size(), 0);
  f.me = 2;
  EXPECT_TRUE(empty());
  // The node becomes the provider's peer again, so that the last check depends on the missing
  // provider alone.
  f.me = 1;
  f.candidates[0].is_current = false;
  EXPECT_TRUE(empty());
}

// The provider answers a call without walking its table (an address index, an expiry bound): random calls on a
// prefix of seven addresses, with the clock moving forwards and back and the table stored or dropped from outside,
// each new lease checked against the address choice over the stored table as it stands.
TEST(PublicIpv6, AddressesFollowEveryChangeOfTheTable) {
  LeaseFixture f;
  // A /125 has offsets 1 to 7, and the provider itself holds 3. Six addresses for nine clients
  // make a full prefix common.
  f.candidates = {candidate(1, inst(1), true, true, "2001:db8:1::/125")};
  for (std::uint8_t peer = 2; peer <= 10; ++peer) f.candidates.push_back(candidate(peer, inst(peer), false, true));
  f.local = {addr("2001:db8:1::3")};
  const auto provider = select_public_ipv6_provider(f.candidates).value();
  std::mt19937 rng(62);
  // Counts how often an acquire got a new address and how often it was refused. The bounds at the
  // end stop the test from passing if the walk hardly reached either branch.
  int taken = 0, full = 0;
  for (int step = 0; step < 3000; ++step) {
    const auto peer = static_cast<std::uint8_t>(2 + rng() % 9);
    const auto stored = f.state->snapshot_lease_table();
    // The expected result is worked out before the call, since the call may change the table. A
    // table stored for another provider counts as empty, and expired leases free their addresses.
    const auto live = prune_expired_leases(provider, stored && stored->provider == provider ? stored : std::nullopt, f.now);
    std::vector<Ipv6Addr> used = f.local;
    for (const auto& [id, lease] : live.leases) used.push_back(lease.addr.address);
    switch (rng() % 8) {
      case 0: case 1: case 2: {
        const std::string got = leased(f.acquire(peer, inst(peer)));
        // A peer with a live lease must get the same address back. Only without one does the
        // address choice over local and leased addresses decide.
        if (auto it = live.leases.find(inst(peer)); it != live.leases.end()) {
          EXPECT_EQ(got, velmora::net::to_string(it->second.addr.address)) << step;
        } else if (auto expected = choose_lease_address(provider.prefix, inst(peer), used)) {
          EXPECT_EQ(got, velmora::net::to_string(*expected)) << step;
          ++taken;
        } else {
          EXPECT_EQ(got, "error: no free ipv6 address left in provider prefix 2001:db8:1::/125") << step;
          ++full;
        }
        break;
      }
      case 3: f.release(peer, inst(peer)); break;
      // The result is ignored, because the peer may well have no live lease to renew.
      case 4: (void)f.renew(peer, inst(peer), std::nullopt); break;
      case 5: f.now += std::chrono::seconds(rng() % 60); break;
      case 6:
        // A stored lease that had expired can become live again when the clock goes back, and its
        // address must then be kept from new leases.
        if (rng() % 4 == 0) f.now -= std::chrono::seconds(rng() % 200);  // the wall clock set back
        else f.state->maintain_once();
        break;
      default:
        if (rng() % 3 == 0) {
          f.state->store_lease_table(std::nullopt);
        } else if (stored) {
          auto changed = *stored;  // one lease given up from outside
          // Erasing begin() of an empty map is undefined, hence the check. The change is made on a
          // copy, and only storing that copy puts it into the state.
          if (!changed.leases.empty()) changed.leases.erase(changed.leases.begin());
          f.state->store_lease_table(changed);
        }
    }
    const auto after = f.state->snapshot_lease_table();
    if (!after) continue;
    std::set<Ipv6Addr> seen;
    // Only live leases must have distinct addresses. An expired entry that is still stored does
    // not count.
    for (const auto& [id, lease] : prune_expired_leases(provider, after, f.now).leases) {
      EXPECT_TRUE(seen.insert(lease.addr.address).second) << "address leased twice at step " << step;
    }
  }
  // The walk reached both a full prefix and new leases many times.
  EXPECT_GT(taken, 100);
  EXPECT_GT(full, 20);
}

}  // namespace
}  // namespace tarnwick::peers
