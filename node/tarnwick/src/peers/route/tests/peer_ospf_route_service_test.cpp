/*
 * Exercises one node's route service in isolation: publishing its own record, encoding and
 * decoding connection bitmaps, expiring records, deriving credential trust and indexing foreign
 * networks. The tests write configuration or records straight into the context and
 * `synced_route_info`, call the service method under test, and then read back the database, the
 * context or the captured logs. Time comes from a manual clock, so age limits are met to the
 * nanosecond and a change of content can be told from the passing of time. The last test stands
 * apart and checks only how network identities compare.
 */
#include "route_test_support.hpp"

#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace std::chrono_literals;
using testing::RouteFixture;

// The id is fixed at 1, so this reads the own record only in a fixture built as `RouteFixture(1)`.
std::uint32_t own_version(RouteFixture& f) { return f.svc->synced_route_info.peer_info_version(1); }

// The return value says whether a record was published and the version counts the publications, so
// over the steps below the version reads 1, 1, 1, 2, 3.
TEST(RouteOwnRecord, RepublishesOnlyOnChangeOrAfterAnHour) {
  RouteFixture f(1);
  EXPECT_TRUE(f.svc->update_my_peer_info());
  EXPECT_EQ(own_version(f), 1u);
  EXPECT_FALSE(f.svc->update_my_peer_info());
  EXPECT_EQ(own_version(f), 1u);
  f.clock.advance(3600s);
  EXPECT_FALSE(f.svc->update_my_peer_info());  // exactly 3600 s is still fresh
  // The age limit is strict: at 3600 s the version stays 1, and this single nanosecond is what
  // makes it 2.
  f.clock.advance(1ns);
  EXPECT_TRUE(f.svc->update_my_peer_info());
  EXPECT_EQ(own_version(f), 2u);
  // The record was republished just now and the clock does not move, so the changed hostname alone
  // accounts for version 3.
  f.ctx->set_hostname("elsewhere");
  EXPECT_TRUE(f.svc->update_my_peer_info());
  EXPECT_EQ(own_version(f), 3u);
  EXPECT_EQ(f.svc->synced_route_info.get_peer_info(1)->hostname(), "elsewhere");
}

// What the node learnt of its NAT, set by the test.
class FixedStun final : public global_ctx::StunInfoCollectorTrait {
 public:
  ::common::StunInfo info;
  ::common::StunInfo get_stun_info() const override { return info; }
  // The server lists play no part here: the setters drop their argument and the getters return
  // empty lists, so `info` is the one thing the service learns.
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }
};

TEST(RouteOwnRecord, CarriesTheNatTypesAndThePublicIpv6Prefix) {
  RouteFixture f(1);
  auto stun = std::make_shared<FixedStun>();
  stun->info.set_udp_nat_type(::common::NoPAT);
  stun->info.set_tcp_nat_type(::common::Symmetric);
  // The test and the context share this collector, so a later write to `stun->info` is seen by the
  // next update without replacing the collector again.
  f.ctx->replace_stun_info_collector(stun);
  const auto prefix = velmora::net::parse_ipv6_inet("2001:db8:1::/48");
  ASSERT_TRUE(prefix);
  f.ctx->set_public_ipv6(*prefix);
  ASSERT_TRUE(f.svc->update_my_peer_info());
  auto mine = f.svc->synced_route_info.get_peer_info(1);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->udp_nat_type(), ::common::NoPAT);
  EXPECT_EQ(mine->tcp_nat_type(), ::common::Symmetric);
  ASSERT_TRUE(mine->has_ipv6_public_addr_prefix());
  EXPECT_EQ(mine->ipv6_public_addr_prefix().network_length(), 48u);
  // A NAT type learnt later republishes the record.
  stun->info.set_udp_nat_type(::common::OpenInternet);
  // The clock has not moved since the first publication, so only the changed UDP type can cause
  // this one.
  EXPECT_TRUE(f.svc->update_my_peer_info());
  EXPECT_EQ(own_version(f), 2u);
  EXPECT_EQ(f.svc->synced_route_info.get_peer_info(1)->udp_nat_type(), ::common::OpenInternet);
}

// Records placed at the head of the database (the own record, the placeholders of peers only mentioned) are
// stamped after every cut-off that a session's pass took before they were stored; a record stamped before such a
// cut-off stops that session's next walk before it, and the session never sends it.
TEST(RouteRecordStamps, RecordsPutAtTheHeadAreNotStampedBeforeACutOffTakenBeforeThem) {
  // The fixture only lends its configuration and manual clock. The service under test is a second
  // one, whose context reads time through the stepping clock; `clock` is declared before `svc` so
  // that it outlives it.
  RouteFixture base(1);
  testing::SteppingClock clock(base.clock);
  PeerRouteServiceImpl svc(1, global_ctx::GlobalCtx::create(base.config, clock));
  auto& db = svc.synced_route_info;
  // `visible` tells for each record whether it is in the database yet, `store` puts the records
  // there, and `stamps` returns their stamps. `visible` and `stamps` must list the records in the
  // same order, as the two are matched up by position.
  struct Case {
    const char* name;
    std::function<std::vector<bool>()> visible;
    std::function<void()> store;
    std::function<std::vector<std::int64_t>()> stamps;
  } cases[] = {
      {"own record",
       [&] {
         const auto* r = db.peer_infos.find(1);
         return std::vector<bool>{r != nullptr};
       },
       [&] { ASSERT_TRUE(svc.update_my_peer_info()); },
       [&] { return std::vector<std::int64_t>{testing::stamp_ns(db.get_peer_info(1)->last_update())}; }},
      {"placeholders of a mentioned peer",
       [&] { return std::vector<bool>{db.peer_infos.find(7) != nullptr, db.conn_map.find(7) != nullptr}; },
       [&] { svc.fill_missing_route_records({7}); },
       [&] {
         // The two placeholders live in different maps, each with its own mutex; both locks are
         // held so that the records found stay in place while their stamps are read.
         std::shared_lock a(db.peer_infos_mutex);
         std::shared_lock b(db.conn_map_mutex);
         return std::vector<std::int64_t>{testing::stamp_ns(db.peer_infos.find(7)->last_update()),
                                          testing::stamp_ns(db.conn_map.find(7)->last_update)};
       }},
  };
  for (auto& c : cases) {
    // The probes must be in place before `store()` runs, since it is the cut-offs taken before the
    // records appear that matter.
    testing::PassProbes probes(clock, db, c.visible);
    c.store();
    // Without a single pass taken, zero misses would prove nothing.
    EXPECT_GT(probes.passes(), 0u) << c.name;
    EXPECT_EQ(probes.misses(c.stamps()), 0) << c.name;
  }
}

TEST(RouteOwnRecord, NoCredentialProofsWithoutNetworkSecret) {
  // The second argument is the network secret; none is given, so there is nothing to make a proof
  // with and the record must carry an empty list.
  RouteFixture f(1, std::nullopt);
  f.svc->update_my_peer_info();
  EXPECT_EQ(f.svc->synced_route_info.get_peer_info(1)->trusted_credential_pubkeys_size(), 0);
}

// A group proof: HMAC-SHA256 under the group's secret over the name, a zero byte and the peer id (big-endian).
std::string group_proof_of(std::string_view secret, std::string_view name, std::uint32_t peer_id) {
  // For peer 1 the tail is 00 00 00 00 01: the separator, then the id with its highest byte first.
  // Each cast keeps the low eight bits of the shifted id.
  const std::uint8_t tail[5] = {0, static_cast<std::uint8_t>(peer_id >> 24), static_cast<std::uint8_t>(peer_id >> 16),
                                static_cast<std::uint8_t>(peer_id >> 8), static_cast<std::uint8_t>(peer_id)};
  const auto tag = credential_manager::hmac_sha256(velmora::bytes_of(secret), {velmora::bytes_of(name), std::span(tail)});
  return std::string(tag.begin(), tag.end());
}

// The own record as the configuration makes it: the virtual address and its length (24 without one), the proxied
// networks in configuration order (a mapped network in place of its real one, a single host without length, the VPN
// portal's client network last), and the proofs of the declared groups this node is a member of.
TEST(RouteOwnRecord, AddressesProxiedNetworksAndGroupsFollowTheConfiguration) {
  // The members are listed as ops, dev but the groups are declared as dev, qa, ops. The expected
  // result dev, ops therefore shows both that declaration order counts and that qa, of which the
  // node is no member, is left out.
  const std::string acl =
      "[acl.acl_v1.group]\nmembers = [\"ops\", \"dev\"]\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"dev\"\ngroup_secret = \"d\"\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"qa\"\ngroup_secret = \"q\"\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"ops\"\ngroup_secret = \"o\"\n";
  // An `ipv4` of none means the record must have no address field at all, while `network_length`
  // is checked in either case.
  struct Case {
    const char* name;
    std::string toml;
    std::optional<std::string> ipv4;
    std::uint32_t network_length;
    std::vector<std::string> proxy_cidrs;
    std::vector<std::string> groups;
  } cases[] = {
      {"nothing configured", "", std::nullopt, 24, {}, {}},
      {"address with its length", "ipv4 = \"10.144.0.7/16\"\n", "10.144.0.7", 16, {}, {}},
      {"proxied networks and the portal",
       "[[proxy_network]]\ncidr = \"192.168.1.0/24\"\nmapped_cidr = \"10.10.1.0/24\"\n"
       "[[proxy_network]]\ncidr = \"172.16.0.0/12\"\n"
       "[[proxy_network]]\ncidr = \"10.0.0.5\"\n"
       "[vpn_portal_config]\nclient_cidr = \"10.14.14.0/24\"\nwireguard_listen = \"0.0.0.0:11011\"\n",
       std::nullopt, 24, {"10.10.1.0/24", "172.16.0.0/12", "10.0.0.5", "10.14.14.0/24"}, {}},
      {"declared groups this node belongs to, in declaration order", acl, std::nullopt, 24, {}, {"dev", "ops"}},
  };
  for (const auto& c : cases) {
    // Only the clock of this fixture is used; each case gets its own configuration, context and
    // service, so nothing carries over from the case before.
    testing::RouteFixture base(1);
    auto loaded = config::TomlConfigLoader::new_from_str(c.toml);
    ASSERT_TRUE(loaded) << c.name;
    auto config = loaded.value();
    config->set_network_identity(config::NetworkIdentity::make("net", "s3cret"));
    auto ctx = global_ctx::GlobalCtx::create(config, base.clock);
    PeerRouteServiceImpl svc(1, ctx);
    ASSERT_TRUE(svc.update_my_peer_info()) << c.name;
    auto mine = svc.synced_route_info.get_peer_info(1);
    ASSERT_TRUE(mine) << c.name;
    EXPECT_EQ(mine->has_ipv4_addr(), c.ipv4.has_value()) << c.name;
    if (c.ipv4) {
      // The expected address goes through `proto::ipv4_message` too, so the check does not depend
      // on how the message packs the four bytes.
      EXPECT_EQ(mine->ipv4_addr().addr(), proto::ipv4_message(*velmora::net::parse_ipv4_addr(*c.ipv4)).addr()) << c.name;
    }
    EXPECT_EQ(mine->network_length(), c.network_length) << c.name;
    EXPECT_EQ(std::vector<std::string>(mine->proxy_cidrs().begin(), mine->proxy_cidrs().end()), c.proxy_cidrs) << c.name;
    std::vector<std::string> names;
    for (const auto& g : mine->groups()) {
      names.push_back(g.group_name());
      // Only dev and ops may appear. Were qa published by mistake, it would be checked against the
      // secret "o" and its proof would not match.
      const auto secret = g.group_name() == "dev" ? "d" : "o";
      EXPECT_EQ(g.group_proof(), group_proof_of(secret, g.group_name(), 1)) << c.name << " " << g.group_name();
    }
    EXPECT_EQ(names, c.groups) << c.name;
    // The own groups are what the node's group queries answer for itself.
    auto trusted = svc.synced_route_info.peer_group_names.get(1);
    // A node without groups has no entry rather than an empty list, so a missing entry is read as
    // an empty list before comparing.
    EXPECT_EQ(trusted ? **trusted : std::vector<std::string>{}, c.groups) << c.name;
  }
}

// Only a change of the own groups rewrites the node's own trusted groups; any other change republishes the record
// and leaves them as they are.
TEST(RouteOwnRecord, OnlyAGroupChangeRewritesTheOwnTrustedGroups) {
  auto loaded = config::TomlConfigLoader::new_from_str(
      "[acl.acl_v1.group]\nmembers = [\"ops\"]\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"ops\"\ngroup_secret = \"o\"\n");
  ASSERT_TRUE(loaded);
  auto config = loaded.value();
  config->set_network_identity(config::NetworkIdentity::make("net", "s3cret"));
  velmora::async::ManualClock clock;
  auto ctx = global_ctx::GlobalCtx::create(config, clock);
  PeerRouteServiceImpl svc(1, ctx);
  auto& db = svc.synced_route_info;
  ASSERT_TRUE(svc.update_my_peer_info());
  // This keeps a handle to the stored list, not a copy of the names. Comparing handles later tells
  // a rewritten list from an untouched one even when both hold the same names.
  const auto first = db.peer_group_names.get(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, (std::vector<std::string>{"ops"}));

  ctx->set_hostname("elsewhere");
  ASSERT_TRUE(svc.update_my_peer_info());
  EXPECT_EQ(db.peer_info_version(1), 2u);
  EXPECT_EQ(db.peer_group_names.get(1), first);  // the very list: not rewritten

  auto acl = config->get_acl();
  ASSERT_TRUE(acl);
  // Only the secret changes and the group name stays, so the name list would look the same; the
  // proof is what differs, and that already counts as a change of the groups.
  acl->mutable_acl_v1()->mutable_group()->mutable_declares(0)->set_group_secret("o2");
  config->set_acl(acl);
  ASSERT_TRUE(svc.update_my_peer_info());
  EXPECT_EQ(db.peer_info_version(1), 3u);
  EXPECT_EQ(db.group_trust_map.get(1)->at("ops"), group_proof_of("o2", "ops", 1));
  // The names are still just "ops", yet the handle is a new one: the list was written again
  // together with the proof.
  EXPECT_NE(db.peer_group_names.get(1), first);

  // Dropping the access rules removes both map entries altogether instead of leaving empty ones
  // behind.
  config->set_acl(std::nullopt);
  ASSERT_TRUE(svc.update_my_peer_info());
  EXPECT_FALSE(db.group_trust_map.get(1));
  EXPECT_FALSE(db.peer_group_names.get(1));
}

TEST(RouteConnBitmap, EncodesRowsOfReachablePeersAndKeepsTheNewestVersion) {
  // 1 lists {2, 3}, 2 lists {1}: peers [1, 2, 3], bits 1, 2 and 3 of the first byte.
  auto bm = encode_conn_bitmap({{1, 1}, {2, 1}, {3, 0}}, {{1, {2, 3}}, {2, {1}}});
  // Three peers make 9 cells, which need two bytes. Cell k = row * 3 + column is bit k, lowest bit
  // first: row 1 sets bits 1 and 2, row 2 sets bit 3, and the second byte holds only cell 8, peer
  // 3 towards itself.
  ASSERT_EQ(bm.bitmap().size(), 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(bm.bitmap()[0]), 0b00001110);
  EXPECT_EQ(bm.bitmap()[1], 0);

  RouteFixture f(1);
  f.put(1, 1, {2});
  f.put(2, 1, {1, 3});
  f.put(3, 1, {});  // reachable: 2 lists it
  f.put(9, 4, {3}); // in the database but unreachable: not taken by itself
  f.svc->update_route_table_and_cached_local_conn_bitmap();
  std::vector<std::uint32_t> ids;
  for (const auto& p : f.svc->cached_local_conn_map.peer_ids()) ids.push_back(p.peer_id());
  // Links are followed from the peer that lists them: 1 leads to 2 and 2 to 3, but nobody lists 9,
  // so its own link to 3 does not bring it in.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  // A bitmap built from an older or equal database version never replaces the cache.
  const auto held = f.svc->cached_local_conn_map.bitmap();
  // The cache is marked five versions ahead of the database, so after the change to peer 3 the
  // database is still behind it and the rebuild has to leave the cached bits alone.
  f.svc->cached_local_conn_map_version.set(f.svc->synced_route_info.version.get() + 5);
  f.put(3, 2, {1});
  f.svc->update_route_table_and_cached_local_conn_bitmap();
  EXPECT_EQ(f.svc->cached_local_conn_map.bitmap(), held);
}

TEST(RouteConnBitmap, DecodesRowsAndRefusesShortOrHugeBitmaps) {
  peer_rpc::RouteConnBitmap bm;
  for (auto id : {5u, 7u, 9u}) bm.add_peer_ids()->set_peer_id(id);
  // Bit 1 is row 0, column 1, so 5 lists 7; bit 3 is row 1, column 0, so 7 lists 5. The second
  // byte is needed for the ninth cell even though it is zero.
  bm.set_bitmap(std::string(1, static_cast<char>(0b00001010)) + std::string(1, '\0'));
  auto decoded = decode_conn_bitmap(bm);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rows[0], (std::set<std::uint32_t>{7}));
  EXPECT_EQ(decoded->rows[1], (std::set<std::uint32_t>{5}));
  EXPECT_TRUE(decoded->rows[2].empty());
  bm.set_bitmap(std::string(1, '\0'));  // 8 bits for 9 cells
  EXPECT_FALSE(decode_conn_bitmap(bm));
  peer_rpc::RouteConnBitmap huge;
  // The bound is inclusive, so the message names one peer more than `kMaxSyncPeerIds`.
  for (std::uint32_t i = 0; i <= kMaxSyncPeerIds; ++i) huge.add_peer_ids()->set_peer_id(i);
  EXPECT_FALSE(decode_conn_bitmap(huge));

  // The links a bitmap describes, counted over its n*n cells before any is decoded: at most a full mesh of 1024.
  auto first_bits = [](std::size_t n, std::size_t set) {
    // Sets the first `set` cells of an n*n bitmap, lowest bit first, in a byte count rounded up.
    // `set` must not exceed n*n or the loop writes past the string; for n = 1025 there are 1050625
    // cells, enough for one link above the limit of 1048576.
    std::string bytes((n * n + 7) / 8, '\0');
    for (std::size_t k = 0; k < set; ++k)
      bytes[k / 8] = static_cast<char>(static_cast<std::uint8_t>(bytes[k / 8]) | (1U << (k % 8)));
    return bytes;
  };
  struct Case {
    const char* name;
    std::size_t n;
    std::string bits;
    std::optional<std::size_t> links;  // none: refused
  } cases[] = {
      {"a full mesh of 1024 peers", 1024, std::string(1024 * 1024 / 8, '\xff'), kMaxSyncLinks},
      {"one link more", 1025, first_bits(1025, kMaxSyncLinks + 1), std::nullopt},
      {"as many links over more peers", 1025, first_bits(1025, kMaxSyncLinks), kMaxSyncLinks},
      {"a 2 MB bitmap of all ones", 4096, std::string(4096 * 4096 / 8, '\xff'), std::nullopt},
      {"bits past the n*n cells are no links", 3, std::string("\x00\xff", 2), 1},
  };
  // In the last case 3 peers have 9 cells, so of the byte 0xff only its lowest bit, cell 8, is a
  // link and the other seven are ignored: the expected count is 1.
  for (const auto& c : cases) {
    peer_rpc::RouteConnBitmap dense;
    // The ids must be distinct: each row is decoded into a set, where repeated ids would fall
    // together and make the count of links too small.
    for (std::uint32_t i = 0; i < c.n; ++i) dense.add_peer_ids()->set_peer_id(100 + i);
    dense.set_bitmap(c.bits);
    auto rows = decode_conn_bitmap(dense);
    // Stops the test when a bitmap is accepted that should be refused or the other way round, so
    // below this line `c.links` holds a value whenever `rows` does.
    ASSERT_EQ(rows.has_value(), c.links.has_value()) << c.name;
    if (!rows) continue;
    std::size_t links = 0;
    for (const auto& row : rows->rows) links += row.size();
    EXPECT_EQ(links, *c.links) << c.name;
  }
}

// Two limits apply: a record without a route goes after more than 90 s, the own record and those
// of routable peers after more than 3660 s. Both are checked at the exact limit and just past it.
TEST(RouteExpiry, AgeLimitsOnTheManualClock) {
  RouteFixture f(1);
  f.put(1, 1, {2});
  f.put(2, 1, {1});   // routable
  f.put(3, 1, {});    // not routable
  // Which limit applies depends on the route table, so it must be built before the first expiry
  // pass: 1 lists 2, while nobody lists 3.
  f.rebuild();
  f.clock.advance(90s);
  peer_rpc::ForeignNetworkRouteInfoEntry entry;
  entry.add_foreign_peer_ids(77);
  *entry.mutable_last_update() = proto::timestamp_message(f.clock.wall_now() + 1s);  // in the future
  f.svc->synced_route_info.foreign_network.insert({2, "other"}, entry);
  // Read after the entry is inserted, so that the comparison below sees only what the expiry pass
  // does to the version.
  const auto v = f.svc->synced_route_info.version.get();
  f.svc->clear_expired_once();
  EXPECT_TRUE(f.svc->synced_route_info.get_peer_info(3));  // 90 s exactly stays
  EXPECT_FALSE(f.svc->synced_route_info.foreign_network.contains({2, "other"}));  // future stamp: removed
  EXPECT_EQ(f.svc->synced_route_info.version.get(), v);  // only a foreign entry went
  f.clock.advance(1s);
  f.svc->clear_expired_once();
  EXPECT_FALSE(f.svc->synced_route_info.get_peer_info(3));
  EXPECT_TRUE(f.svc->synced_route_info.get_peer_info(2));  // routable at 91 s
  // Our own record, refreshed by nobody in this test, and 2's go after 3660 s, not at 3660 s exactly.
  f.clock.advance(3660s - 91s);
  f.svc->clear_expired_once();
  EXPECT_TRUE(f.svc->synced_route_info.get_peer_info(2));
  f.clock.advance(1ns);
  const auto before = f.svc->synced_route_info.version.get();
  // The capture begins after peer 3 was removed, so only the removals of the next pass are
  // counted.
  velmora::log::ScopedLogCapture logs;
  f.svc->clear_expired_once();
  EXPECT_FALSE(f.svc->synced_route_info.get_peer_info(2));
  // Records 1 and 2 both go in this pass, but the version rises once for the whole pass, while the
  // log has a line for each removed peer.
  EXPECT_EQ(f.svc->synced_route_info.version.get(), before + 1);
  EXPECT_EQ(logs.count("remove_peer from synced_route_info"), 2u);
  EXPECT_EQ(logs.count("clear_expired_peer"), 1u);
}

// Admin peer 2 announces credentials (no network secret here, so proofs are taken unchecked).
peer_rpc::TrustedCredentialPubkeyProof credential(const std::string& key, std::int64_t expiry,
                                                  std::optional<bool> reusable, std::vector<std::string> groups = {}) {
  peer_rpc::TrustedCredentialPubkeyProof p;
  auto* c = p.mutable_credential();
  c->set_pubkey(key);
  c->set_expiry_unix(expiry);
  // Left unset when none is given, because an absent flag and a false one differ: absent allows
  // many users, false only one.
  if (reusable) c->set_reusable(*reusable);
  for (auto& g : groups) c->add_groups(g);
  p.set_credential_hmac("x");
  return p;
}

TEST(RouteTrust, CredentialsExpirySingleUseAndRevocation) {
  RouteFixture f(1, std::nullopt);
  const auto now = f.ctx->unix_now();
  f.put(1, 1, {2, 4, 9});
  auto& admin = f.put(2, 1, {1});
  *admin.add_trusted_credential_pubkeys() = credential(std::string(32, 'a'), now + 100, false, {"ops"});
  *admin.add_trusted_credential_pubkeys() = credential(std::string(32, 'e'), now, true);  // expires now
  // Both peers present the key of the same single-use credential, so only one of them can hold it.
  for (std::uint32_t p : {4u, 9u}) {
    auto& user = f.put(p, 1, {1});
    user.set_noise_static_pubkey(std::string(32, 'a'));
    user.mutable_feature_flag()->set_is_credential_peer(true);
  }
  velmora::log::ScopedLogCapture logs;
  auto removed = f.svc->update_credential_trusts();
  EXPECT_EQ(removed, (std::vector<std::uint32_t>{9}));  // single use: the smallest id keeps it
  EXPECT_TRUE(f.svc->synced_route_info.trusted_credentials.contains(std::string(32, 'a')));
  EXPECT_FALSE(f.svc->synced_route_info.trusted_credentials.contains(std::string(32, 'e')));
  EXPECT_EQ(f.svc->synced_route_info.credential_holders.get(std::string(32, 'a')), 4u);
  auto groups = f.svc->synced_route_info.group_trust_map.get(4);
  ASSERT_TRUE(groups);
  // A group granted through a credential has no proof of its own, so it is stored with an empty
  // one.
  EXPECT_EQ(groups->at("ops"), "");
  // The trusted keys are handed to the context as well, under the network name, and must agree
  // with the database.
  EXPECT_TRUE(f.ctx->is_credential_pubkey_trusted(velmora::bytes_of(std::string(32, 'a')), "net"));

  // Revoked by the only admin: peer 4 loses its trust and is removed.
  {
    // The record is changed in place, which needs the exclusive lock, and the version is raised by
    // hand as a new publication would do. The block releases the lock before the next update reads
    // the records.
    std::unique_lock lock(f.svc->synced_route_info.peer_infos_mutex);
    auto* r = f.svc->synced_route_info.peer_infos.find_mutable(2);
    r->clear_trusted_credential_pubkeys();
    r->set_version(2);
  }
  removed = f.svc->update_credential_trusts();
  // Peer 4 goes because its key was trusted before and no longer is; a key that was never trusted
  // does not lead to removal, as a case further down shows.
  EXPECT_EQ(removed, (std::vector<std::uint32_t>{4}));
  EXPECT_FALSE(f.svc->synced_route_info.get_peer_info(4));
  EXPECT_GE(logs.count("removing untrusted peer from route info"), 2u);
}

// Which announced credentials count, which users of a single-use one count, whom a lost trust removes, and which
// groups a credential grants: each case sets up admin and credential records on a node without network secret.
TEST(RouteTrust, WhatAdminRecordsAnnounceDecidesTrustUsersAndGroups) {
  const std::string k(32, 'k');
  // Stores a credential peer that presents the shared key `k`. The returned reference points to
  // the stored record, so a case can go on changing it.
  auto user = [&](RouteFixture& f, std::uint32_t p, std::initializer_list<std::uint32_t> conns) -> peer_rpc::RoutePeerInfo& {
    auto& r = f.put(p, 1, conns);
    r.set_noise_static_pubkey(k);
    r.mutable_feature_flag()->set_is_credential_peer(true);
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(RouteFixture&, std::int64_t now)> run;
  } cases[] = {
      {"a credential expiring now is not trusted, one a second later is",
       [&](RouteFixture& f, std::int64_t now) {
         auto& admin = f.put(2, 1, {1});
         *admin.add_trusted_credential_pubkeys() = credential(std::string(32, 'n'), now, true);
         *admin.add_trusted_credential_pubkeys() = credential(std::string(32, 'l'), now + 1, true);
         f.svc->update_credential_trusts();
         EXPECT_FALSE(f.svc->synced_route_info.trusted_credentials.contains(std::string(32, 'n')));
         EXPECT_TRUE(f.svc->synced_route_info.trusted_credentials.contains(std::string(32, 'l')));
       }},
      {"two admins announcing one key: the first credential is kept, the last expiry is the key's",
       [&](RouteFixture& f, std::int64_t now) {
         *f.put(2, 1, {1}).add_trusted_credential_pubkeys() = credential(k, now + 100, true, {"first-or-last"});
         *f.put(3, 1, {1}).add_trusted_credential_pubkeys() = credential(k, now + 10, true, {"first-or-last"});
         // The order in which the map yields the two admins is not assumed: it is read here, and
         // the expected first and last expiry follow from it.
         std::vector<std::int64_t> expiries;  // in the order the admin records are read
         {
           std::shared_lock lock(f.svc->synced_route_info.peer_infos_mutex);
           for (const auto& [p, r] : f.svc->synced_route_info.peer_infos)
             if (p == 2 || p == 3) expiries.push_back(r.trusted_credential_pubkeys(0).credential().expiry_unix());
         }
         ASSERT_EQ(expiries.size(), 2u);
         f.svc->update_credential_trusts();
         EXPECT_EQ(f.svc->synced_route_info.trusted_credentials.get(k)->expiry_unix(), expiries.front());
         const auto last = expiries.back();
         // This stops one second before the last expiry: with an expiry of now + 10 the clock
         // moves 9 s and the key is still trusted, and one second more ends it. No further update
         // runs in between, so the context compares the expiry with the time of the query.
         f.clock.advance(std::chrono::seconds(last - now - 1));
         EXPECT_TRUE(f.ctx->is_pubkey_trusted(velmora::bytes_of(k), "net", global_ctx::TrustedKeyFilter::CredentialOnly));
         f.clock.advance(std::chrono::seconds(1));
         EXPECT_FALSE(f.ctx->is_pubkey_trusted(velmora::bytes_of(k), "net", global_ctx::TrustedKeyFilter::CredentialOnly));
       }},
      {"a reusable credential (flag absent or true) keeps every user",
       [&](RouteFixture& f, std::int64_t now) {
         auto& admin = f.put(2, 1, {1, 4, 9});
         *admin.add_trusted_credential_pubkeys() = credential(k, now + 100, std::nullopt);
         user(f, 4, {2});
         user(f, 9, {2});
         f.put(1, 1, {2});
         f.rebuild();
         EXPECT_TRUE(f.svc->update_credential_trusts().empty());
         {
           std::unique_lock lock(f.svc->synced_route_info.peer_infos_mutex);
           // The flag goes from absent to true in place, without a new record version; both forms
           // must leave 4 and 9 alone.
           f.svc->synced_route_info.peer_infos.find_mutable(2)->mutable_trusted_credential_pubkeys(0)
               ->mutable_credential()->set_reusable(true);
         }
         EXPECT_TRUE(f.svc->update_credential_trusts().empty());
         EXPECT_TRUE(f.svc->synced_route_info.get_peer_info(4) && f.svc->synced_route_info.get_peer_info(9));
       }},
      {"a single-use credential counts only users that are reachable, neighbours or the node itself",
       [&](RouteFixture& f, std::int64_t now) {
         f.put(1, 1, {2});
         *f.put(2, 1, {1, 9}).add_trusted_credential_pubkeys() = credential(k, now + 100, false);
         user(f, 4, {});   // no route to it, no session: not a user
         user(f, 9, {2});  // reachable through 2
         f.rebuild();
         // Makes sure of the premise: were 4 reachable, it would win the credential as the smaller
         // id and the case would test something else.
         ASSERT_FALSE(f.svc->is_reachable(4));
         EXPECT_TRUE(f.svc->update_credential_trusts().empty());
         // The smallest id wins only among the users that count, so 9 holds the credential
         // although 4 is smaller, and 4 is not removed for it either.
         EXPECT_EQ(f.svc->synced_route_info.credential_holders.get(k), 9u);
       }},
      {"a credential peer whose key was never trusted is not removed",
       [&](RouteFixture& f, std::int64_t) {
         // No admin announces a credential here, so the key of 5 is untrusted from the start.
         // Removal follows the loss of trust, not its absence.
         f.put(1, 1, {5});
         user(f, 5, {1});
         EXPECT_TRUE(f.svc->update_credential_trusts().empty());
         EXPECT_TRUE(f.svc->synced_route_info.get_peer_info(5));
       }},
      {"credential groups follow the credential; proof-verified groups of the same peer stay",
       [&](RouteFixture& f, std::int64_t now) {
         f.put(1, 1, {2, 4});
         *f.put(2, 1, {1}).add_trusted_credential_pubkeys() = credential(k, now + 100, true, {"ops", "qa"});
         user(f, 4, {1});
         f.rebuild();
         f.svc->synced_route_info.set_group_trust(4, {{"dev", "proof"}});  // as a verified proof leaves it
         f.svc->update_credential_trusts();
         // The two sources are merged in one map: dev keeps its proof, and the groups from the
         // credential stand beside it with empty ones.
         EXPECT_EQ(*f.svc->synced_route_info.group_trust_map.get(4),
                   (GroupProofs{{"dev", "proof"}, {"ops", ""}, {"qa", ""}}));
         {
           std::unique_lock lock(f.svc->synced_route_info.peer_infos_mutex);
           auto* admin = f.svc->synced_route_info.peer_infos.find_mutable(2);
           // Only the groups are withdrawn and the credential itself stays valid, so peer 4 must
           // stay while ops and qa disappear.
           admin->mutable_trusted_credential_pubkeys(0)->mutable_credential()->clear_groups();
           admin->set_version(2);
         }
         EXPECT_TRUE(f.svc->update_credential_trusts().empty());
         EXPECT_EQ(*f.svc->synced_route_info.group_trust_map.get(4), (GroupProofs{{"dev", "proof"}}));
         EXPECT_EQ(**f.svc->synced_route_info.peer_group_names.get(4), (std::vector<std::string>{"dev"}));
       }},
  };
  for (const auto& c : cases) {
    // The checks inside the cases do not print the case name, so the trace adds it to any failure.
    SCOPED_TRACE(c.name);
    RouteFixture f(1, std::nullopt);
    c.run(f, f.ctx->unix_now());
  }
}

TEST(RouteTrust, ProofOverAnUnknownCredentialFieldVerifiesFromTheRawRecord) {
  // This fixture has a network secret, so proofs are really checked here.
  RouteFixture f(1, "s3cret");
  const auto now = f.ctx->unix_now();
  // The issuer's credential carries field 30, which this build does not know; the proof covers its bytes.
  peer_rpc::TrustedCredentialPubkey cred;
  cred.set_pubkey(std::string(32, 'k'));
  cred.set_expiry_unix(now + 100);
  // The tag of field 30 with a length is 30 * 8 + 2 = 242, written as the varint f2 01; the length
  // 2 and the text "hi" follow.
  std::string issued = credential_manager::encode_credential(cred) + std::string("\xf2\x01\x02hi", 5);  // field 30
  const auto tag = credential_manager::hmac_sha256(velmora::bytes_of(std::string("s3cret")),
                                                   {velmora::bytes_of(credential_manager::kCredentialProofLabel),
                                                    velmora::bytes_of(issued)});
  peer_rpc::TrustedCredentialPubkeyProof proof;
  *proof.mutable_credential() = cred;
  proof.set_credential_hmac(std::string(tag.begin(), tag.end()));
  f.put(1, 1, {2});
  auto& admin = f.put(2, 1, {1});
  *admin.add_trusted_credential_pubkeys() = proof;
  // No raw record of peer 2 is held yet, so the check can only encode the typed credential again.
  // That lacks field 30, and the proof does not match.
  f.svc->update_credential_trusts();
  EXPECT_FALSE(f.svc->synced_route_info.trusted_credentials.contains(std::string(32, 'k')));  // typed bytes differ

  // The raw record as received: the proof's credential with field 30 in it.
  std::string raw_proof;
  raw_proof += '\x0a';
  // A single length byte is a valid varint only below 128. The credential and the whole proof both
  // stay under that; longer ones would need a second byte.
  raw_proof += static_cast<char>(issued.size());
  raw_proof += issued;
  raw_proof += '\x12';
  raw_proof += static_cast<char>(32);
  raw_proof += proof.credential_hmac();
  peer_rpc::RoutePeerInfo typed = admin;
  // The typed proof is taken out first, so that the one appended below as raw bytes is the only
  // proof in the record.
  typed.clear_trusted_credential_pubkeys();
  std::string bytes = proto::encode(typed);
  bytes += '\x9a';  // field 19, length-delimited
  bytes += '\x01';
  bytes += static_cast<char>(raw_proof.size());
  bytes += raw_proof;
  // The dynamic message keeps fields its descriptor does not know, which is what lets the bytes of
  // field 30 survive the merge.
  auto raw = std::make_shared<proto::DynamicMessage>(proto::route_peer_info_descriptor());
  ASSERT_TRUE(proto::dynamic_message_merge(*raw, bytes));
  f.svc->synced_route_info.raw_peer_infos.insert(2, raw);
  // Nothing but the raw record was added since the failed attempt, so it alone makes the same
  // proof verify.
  f.svc->update_credential_trusts();
  EXPECT_TRUE(f.svc->synced_route_info.trusted_credentials.contains(std::string(32, 'k')));
}

TEST(RouteForeignNetworks, OwnerIndexesTakeOnlyReachableOtherServingPeers) {
  RouteFixture f(1);
  f.put(1, 1, {2});
  f.put(2, 1, {1});
  f.put(5, 1, {});  // unreachable
  // The owner index takes in only reachable peers, so the routes must be in place first: 2 is
  // reachable from 1, and 5 is listed by nobody.
  f.rebuild();
  // `mine` is the id the serving peer itself has inside the foreign network. This id, not the
  // serving peer's id here, is what the owner query returns.
  auto entry = [](std::vector<std::uint32_t> ids, std::string digest, std::uint32_t mine) {
    peer_rpc::ForeignNetworkRouteInfoEntry e;
    for (auto i : ids) e.add_foreign_peer_ids(i);
    e.set_network_secret_digest(digest);
    e.set_my_peer_id_for_this_network(mine);
    return e;
  };
  auto& fn = f.svc->synced_route_info.foreign_network;
  fn.insert({2, "guest"}, entry({7}, std::string(32, 'd'), 70));
  // A digest of three bytes is no full digest, so the network is indexed as one without a digest
  // and is found by an identity that has neither secret nor digest.
  fn.insert({2, "short"}, entry({8}, "abc", 80));
  // An entry that lists no foreign peers serves nobody, so it yields no owner although peer 2 is
  // reachable.
  fn.insert({2, "empty"}, entry({}, "", 90));
  fn.insert({1, "mine"}, entry({9}, "", 10));
  fn.insert({5, "far"}, entry({9}, "", 11));
  f.svc->update_foreign_network_owner_map();
  config::NetworkIdentity guest{"guest", std::nullopt, config::SecretDigest{}};
  guest.network_secret_digest->fill('d');
  EXPECT_EQ(f.svc->list_foreign_network_owners(guest), (std::vector<std::uint32_t>{70}));
  EXPECT_EQ(f.svc->list_foreign_network_owners({"short", std::nullopt, std::nullopt}), (std::vector<std::uint32_t>{80}));
  EXPECT_TRUE(f.svc->list_foreign_network_owners({"empty", std::nullopt, std::nullopt}).empty());
  EXPECT_TRUE(f.svc->list_foreign_network_owners({"mine", std::nullopt, std::nullopt}).empty());
  EXPECT_TRUE(f.svc->list_foreign_network_owners({"far", std::nullopt, std::nullopt}).empty());
  // The way back: the name and the id 70 inside the network lead to 2, the serving peer's id in
  // this one.
  EXPECT_EQ(f.svc->get_my_peer_id_in_foreign_network("guest", 70), 2u);
}

TEST(NetworkIdentityEquality, EffectiveDigestsDecide) {
  using config::NetworkIdentity;
  // `make` also stores the digest derived from name and secret, while `secret_only` holds just the
  // secret, so comparing it has to derive the same digest.
  const auto derived = NetworkIdentity::make("n", "s");
  NetworkIdentity secret_only{"n", "s", std::nullopt};
  NetworkIdentity digest_only{"n", std::nullopt, derived.network_secret_digest};
  NetworkIdentity wrong_digest{"n", "s", config::SecretDigest{}};
  NetworkIdentity neither{"n", std::nullopt, std::nullopt};
  NetworkIdentity empty_secret{"n", "", std::nullopt};
  // Two identities are equal when their names match, upper and lower case apart, and their digests
  // do. The stored digest counts if there is one, else the one derived from the secret; two
  // identities without either are equal.
  struct Case {
    NetworkIdentity a, b;
    bool equal;
  } cases[] = {
      {secret_only, digest_only, true},
      {wrong_digest, secret_only, false},  // a stored digest wins over the secret beside it
      {wrong_digest, NetworkIdentity{"n", std::nullopt, config::SecretDigest{}}, true},
      {neither, neither, true},
      {secret_only, neither, false},
      {empty_secret, neither, false},
      {empty_secret, NetworkIdentity::make("n", ""), true},
      {NetworkIdentity{"N", "s", std::nullopt}, secret_only, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug() << " vs " << c.b.debug();
}

}  // namespace
}  // namespace tarnwick::peers
