// A public node hosting another network, in process over ring tunnels: admission with the refusal texts, the
// entry with its membership, its roll-back, its removal with the last peer, a handler that fell behind the event
// bus, and the type-10 receive branch's drops.
#include <gtest/gtest.h>

#include "foreign_network_test_support.hpp"
#include "tarnwick/connector/peer_manager_direct_peers.hpp"
#include "tarnwick/peer_center/peer_manager_access.hpp"
#include "tarnwick/peer_rpc_service/direct_connector_rpc.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::foreign_network {
namespace {

using peers::pm_testing::kStop;
using peers::pm_testing::ManagedNode;
using peers::pm_testing::ManagedSpec;
using velmora::testing::run_coro;

using fn_testing::ForeignInfoRoute;
using fn_testing::route_record_of;

struct Hosting {
  boost::asio::io_context io;
  ManagedNode pub;
  ForeignNetworkManagerPtr fnm;
  std::vector<ManagedNode> clients;

  std::shared_ptr<ForeignInfoRoute> own_route;

  explicit Hosting(std::function<void(::common::FlagsInConfig&)> flags = {}, bool with_foreign_infos = false,
                   bool pub_secure = true) {
    pub.node = peers::peer_testing::make_node(
        {.peer_id = 100, .network = "pub", .secret = "pub-secret", .secure = pub_secure});
    auto f = pub.node.ctx->get_flags();
    if (flags) flags(f);
    pub.node.ctx->set_flags(f);
    pub.node.config->set_flags(f);
    fnm = ForeignNetworkManager::create(pub.node.ctx, io.get_executor());
    auto [tx, rx] = peers::PeerManager::make_nic_channel(64);
    pub.nic.emplace(std::move(rx));
    peers::PeerManager::Options options;
    options.my_peer_id = 100;
    options.foreign_networks = fnm;
    if (with_foreign_infos) {
      own_route = std::make_shared<ForeignInfoRoute>();
      auto route = own_route;
      options.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) {
        return route;
      };
    } else {
      pub.route = std::make_shared<peers::StaticNetworkRoute>();
      auto route = pub.route;
      options.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) {
        return route;
      };
    }
    pub.pm = peers::PeerManager::create(pub.node.ctx, std::move(tx), io.get_executor(), std::move(options)).value();
    fnm->attach(pub.pm);
    run_coro(io, pub.pm->run(), kStop);
  }
  ~Hosting() {
    clients.clear();
    fnm.reset();
    pub.pm.reset();
    io.restart();
    io.poll();
  }
  // A member of `network` that dials the public node; the accept side's result.
  CommonResult<void> join(std::uint32_t peer_id, std::string network, std::optional<std::string> secret,
                          bool secure = true) {
    add_member(peer_id, std::move(network), std::move(secret), secure);
    return peers::pm_testing::connect(io, clients.back(), pub).second;
  }
  // A member without a secret (`secret` none) joined with a credential: its identity has no digest at all.
  ManagedNode& add_member(std::uint32_t peer_id, std::string network, std::optional<std::string> secret,
                          bool secure = true) {
    ManagedSpec spec;
    spec.node = {.peer_id = peer_id, .network = network, .secret = secret, .secure = secure};
    clients.push_back(peers::pm_testing::make_managed(io, spec));
    if (!secret) {
      config::NetworkIdentity identity;
      identity.network_name = network;
      clients.back().node.config->set_network_identity(identity);
    }
    return clients.back();
  }
  void settle() {
    run_coro(io, []() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(5));
    }(), kStop);
  }
};

std::string text(const CommonResult<void>& r) { return r ? "ok" : r.error().message(); }

TEST(ForeignNetworkAdmission, RefusesWithTheTextsAndHostsWhatPasses) {
  struct Case {
    const char* what;
    std::function<void(::common::FlagsInConfig&)> flags;
    std::optional<std::string> secret;
    std::string result_part;  // "ok", or a part of the refusal
    bool relay_data = true;
  };
  const std::vector<Case> cases = {
      {"hosted", {}, "alpha-secret", "ok"},
      {"outside the whitelist", [](auto& f) { f.set_relay_network_whitelist("beta gam?a"); }, "alpha-secret",
       "network alpha not in whitelist"},
      {"outside the whitelist, peer RPC relayed", [](auto& f) {
         f.set_relay_network_whitelist("beta");
         f.set_relay_all_peer_rpc(true);
       }, "alpha-secret", "ok", false},
      {"private mode without the shared secret", [](auto& f) { f.set_private_mode(true); }, "alpha-secret",
       "private mode is turned on, foreign network secret mismatch"},
      {"private mode with the node's own secret", [](auto& f) { f.set_private_mode(true); }, "pub-secret", "ok"},
  };
  for (const auto& c : cases) {
    Hosting h(c.flags);
    velmora::log::ScopedLogCapture capture;
    auto r = h.join(7, "alpha", c.secret);
    EXPECT_NE(text(r).find(c.result_part), std::string::npos) << c.what << ": " << text(r);
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    // The hosted networks' admission announces a connection it takes up once.
    const bool admitted_there = c.result_part.find("private mode") == std::string::npos;
    EXPECT_EQ(capture.count("add new peer conn in foreign network manager"), admitted_there ? 1u : 0u) << c.what;
    if (c.result_part != "ok") {
      EXPECT_FALSE(entry) << c.what;
      continue;
    }
    ASSERT_TRUE(entry) << c.what;
    EXPECT_EQ(entry->relay_data, c.relay_data) << c.what;
    EXPECT_NE(entry->my_peer_id, 100u) << c.what;
    EXPECT_EQ(h.fnm->my_peer_id_in_network("alpha"), entry->my_peer_id);
    EXPECT_EQ(entry->peer_map->list_peers(), std::vector<std::uint32_t>{7}) << c.what;
    EXPECT_EQ(h.fnm->state()->networks_by_peer.at(7), std::set<std::string>{"alpha"}) << c.what;
    EXPECT_EQ(entry->entry_ctx->get_hostname(), "PublicServer_" + h.pub.node.ctx->get_hostname());
    EXPECT_TRUE(entry->entry_ctx->get_feature_flags().avoid_relay_data() || c.relay_data);
    auto listing = run_coro(h.io, h.fnm->list_foreign_networks(false), kStop);
    ASSERT_TRUE(listing.foreign_networks().contains("alpha")) << c.what;
    EXPECT_EQ(listing.foreign_networks().at("alpha").my_peer_id_for_this_network(), entry->my_peer_id);
  }
}

// Peers that joined without the network secret (credential nodes): end to end over ring tunnels.
TEST(ForeignNetworkAdmission, APeerWithoutTheSecretNeedsAnEstablishedNetworkAndATrustedCredential) {
  Hosting h;
  // No secret-verified peer established "gamma": refused before any entry exists.
  auto first = h.join(9, "gamma", std::nullopt);
  EXPECT_NE(text(first).find("foreign network gamma is not established by a secret-verified peer yet"),
            std::string::npos)
      << text(first);
  EXPECT_FALSE(h.fnm->foreign_network_entry_get("gamma"));
  EXPECT_FALSE(h.fnm->state()->networks_by_peer.contains(9));

  // "alpha" established by a member with the secret; a secret-less peer whose key the network does not trust is
  // refused by identity, and the entry keeps only the member.
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  velmora::log::ScopedLogCapture refusals;
  auto untrusted = h.join(10, "alpha", std::nullopt);
  EXPECT_NE(text(untrusted).find("foreign peer identity not trusted"), std::string::npos) << text(untrusted);
  EXPECT_NE(text(untrusted).find("credential_trusted: false"), std::string::npos) << text(untrusted);
  // So is a peer that brings another secret. Neither failure rolls back the entry that existed before.
  auto other_secret = h.join(12, "alpha", "another-secret");
  EXPECT_NE(text(other_secret).find("foreign peer identity not trusted"), std::string::npos) << text(other_secret);
  EXPECT_EQ(refusals.count("rollback newly added foreign network entry after add_peer_conn returned error"), 0u);
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer_map->list_peers(), std::vector<std::uint32_t>{7});

  // The same kind of peer with a credential key the hosted network trusts is admitted.
  auto& credential = h.add_member(11, "alpha", std::nullopt);
  global_ctx::TrustedKeyMap keys;
  keys[peers::peer_testing::key_text(credential.node.keys.public_key())] = global_ctx::TrustedKeyEntry{.credential = true, .expiry_unix = std::nullopt};
  entry->entry_ctx->set_trusted_keys("alpha", keys);
  auto trusted = peers::pm_testing::connect(h.io, credential, h.pub).second;
  EXPECT_EQ(text(trusted), "ok");
  auto members = entry->peer_map->list_peers();
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::uint32_t>{7, 11}));

  // The listing shows the unexpired trusted keys only when asked, sorted by their bytes, with their source kind.
  keys[std::string(32, '\0')] = global_ctx::TrustedKeyEntry{.credential = false, .expiry_unix = 4102444800};
  keys[std::string(32, '\x02')] = global_ctx::TrustedKeyEntry{.credential = true, .expiry_unix = 1};  // expired
  entry->entry_ctx->set_trusted_keys("alpha", keys);
  auto without = run_coro(h.io, h.fnm->list_foreign_networks(false), kStop).foreign_networks().at("alpha");
  EXPECT_TRUE(without.trusted_keys().empty());
  EXPECT_EQ(without.network_secret_digest().size(), 32u);
  auto with = run_coro(h.io, h.fnm->list_foreign_networks(true), kStop).foreign_networks().at("alpha");
  ASSERT_EQ(with.trusted_keys().size(), 2);
  EXPECT_EQ(with.trusted_keys(0).pubkey(), std::string(32, '\0'));
  EXPECT_EQ(with.trusted_keys(0).source(), api::instance::OspfNode);
  EXPECT_EQ(with.trusted_keys(0).expiry_unix(), 4102444800);
  EXPECT_EQ(with.trusted_keys(1).pubkey(), peers::peer_testing::key_text(credential.node.keys.public_key()));
  EXPECT_EQ(with.trusted_keys(1).source(), api::instance::OspfCredential);
  EXPECT_FALSE(with.trusted_keys(1).has_expiry_unix());
}

// A connection refused by a network that was hosted before leaves no membership behind: the peer never got into
// the network's peer map, so no removal of a peer would ever take its row away, and every refused peer id would
// stay in the table after the network itself is gone. Members admitted beside them keep their rows.
TEST(ForeignNetworkAdmission, ARefusedConnectionOfAHostedNetworkLeavesNoMembership) {
  struct Case {
    const char* what;
    std::uint32_t peer_id;
    std::optional<std::string> secret;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"without the secret, key not trusted", 10, std::nullopt, "foreign peer identity not trusted"},
      {"with another secret", 12, "another-secret", "foreign peer identity not trusted"},
  };
  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  for (const auto& c : cases) {
    auto r = h.join(c.peer_id, "alpha", c.secret);
    EXPECT_NE(text(r).find(c.refusal), std::string::npos) << c.what << ": " << text(r);
    EXPECT_FALSE(h.fnm->state()->networks_by_peer.contains(c.peer_id)) << c.what;
    EXPECT_TRUE(h.fnm->foreign_network_entry_get("alpha")) << c.what;
  }
  EXPECT_EQ(h.fnm->state()->networks_by_peer.at(7), std::set<std::string>{"alpha"});
  ASSERT_EQ(text(h.join(13, "alpha", "alpha-secret")), "ok");
  EXPECT_EQ(h.fnm->state()->networks_by_peer.at(13), std::set<std::string>{"alpha"});
  // Once the members leave, nothing of the network is left in the tables.
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  entry->peer_map->close_peer(7);
  entry->peer_map->close_peer(13);
  entry.reset();
  h.settle();
  EXPECT_FALSE(h.fnm->foreign_network_entry_get("alpha"));
  EXPECT_TRUE(h.fnm->state()->networks_by_peer.empty());
}

// A peer refused by a hosted network leaves no session behind that binds its peer id to its static key: the
// network's node of that id, with the secret, is admitted right after it instead of meeting "peer static pubkey
// mismatch" until the store's minute-long collection, and an impostor repeating its handshake cannot keep that node
// out. The session an admitted member holds stays as it is when a further connection of the member is refused.
TEST(ForeignNetworkAdmission, ARefusedPeerLeavesNoSessionThatKeepsTheNodeOfItsIdOut) {
  struct Case {
    const char* what;
    std::optional<std::string> secret;
  };
  const std::vector<Case> cases = {
      {"without the secret, key not trusted", std::nullopt},
      {"with another secret", "another-secret"},
  };
  const peers::SessionKey key{12, "alpha"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hosting h;
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
    auto store = h.pub.pm->get_session_store();
    const std::size_t impostor = h.clients.size();
    auto refused = h.join(12, "alpha", c.secret);
    EXPECT_NE(text(refused).find("foreign peer identity not trusted"), std::string::npos) << text(refused);
    EXPECT_FALSE(store->get_session(key));

    const std::size_t member = h.clients.size();
    ASSERT_EQ(text(h.join(12, "alpha", "alpha-secret")), "ok");
    auto session = store->get_session(key);
    ASSERT_TRUE(session);
    peers::StaticKey member_key;
    const auto& public_key = h.clients[member].node.keys.public_key();
    std::copy(public_key.begin(), public_key.end(), member_key.begin());
    EXPECT_EQ(session->peer_static_pubkey(), member_key);

    // The impostor again: the member's session refuses its key.
    auto again = peers::pm_testing::connect(h.io, h.clients[impostor], h.pub).second;
    EXPECT_NE(text(again).find("peer static pubkey mismatch"), std::string::npos) << text(again);

    // Two more direct connections of the member, then one over the limit: refused after its handshake, it leaves
    // the session the member's connections share in place, keyed as on the member's side.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(text(peers::pm_testing::connect(h.io, h.clients[member], h.pub).second), "ok");
    auto over = peers::pm_testing::connect(h.io, h.clients[member], h.pub).second;
    EXPECT_NE(text(over).find("too many direct conns"), std::string::npos) << text(over);
    EXPECT_EQ(store->get_session(key), session);
    EXPECT_EQ(session->peer_static_pubkey(), member_key);
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->peer_map->list_peer_conns(12).size(), 3u);
    auto member_side =
        h.clients[member].pm->get_session_store()->get_session(peers::SessionKey{entry->my_peer_id, "alpha"});
    ASSERT_TRUE(member_side);
    EXPECT_EQ(member_side->datagram().current_root_key(), session->datagram().current_root_key());
  }
}

// Private mode trusts a peer of another network that proves the node's own secret, and a Credential peer whose key
// the already hosted entry of its network trusts; a credential peer with an unknown key is refused.
TEST(ForeignNetworkAdmission, PrivateModeAdmitsACredentialPeerItsHostedNetworkTrusts) {
  Hosting h([](::common::FlagsInConfig& f) { f.set_private_mode(true); });
  ASSERT_EQ(text(h.join(7, "alpha", "pub-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);

  auto unknown = h.join(10, "alpha", std::nullopt);
  EXPECT_NE(text(unknown).find("private mode is turned on, foreign network secret mismatch"), std::string::npos)
      << text(unknown);

  auto& credential = h.add_member(11, "alpha", std::nullopt);
  global_ctx::TrustedKeyMap keys;
  keys[peers::peer_testing::key_text(credential.node.keys.public_key())] =
      global_ctx::TrustedKeyEntry{.credential = true, .expiry_unix = std::nullopt};
  entry->entry_ctx->set_trusted_keys("alpha", keys);
  EXPECT_EQ(text(peers::pm_testing::connect(h.io, credential, h.pub).second), "ok");
  auto members = entry->peer_map->list_peers();
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::uint32_t>{7, 11}));
}

// A member of a hosted network has at most 3 direct connections to it; connections made by hole punching do not
// count, and neither does the connection that created the entry.
TEST(ForeignNetworkAdmission, AMemberHasAtMostThreeDirectConnections) {
  Hosting h;
  auto& member = h.add_member(7, "alpha", "alpha-secret");
  // The public node takes the tunnel as a listener's (direct) or as a hole puncher's.
  auto dial = [&](bool direct) {
    auto [client_end, server_end] = tunnel::create_ring_tunnel_pair();
    auto accept = [](peers::PeerManagerPtr pm, tunnel::TunnelPtr t, bool d) -> boost::asio::awaitable<CommonResult<void>> {
      co_return co_await pm->add_tunnel_as_server(std::move(t), d);
    };
    auto client = [](peers::PeerManagerPtr pm, tunnel::TunnelPtr t) -> boost::asio::awaitable<bool> {
      co_return static_cast<bool>(co_await pm->add_client_tunnel(std::move(t), true));
    };
    auto [dialled, accepted] = run_coro(h.io, velmora::async::join(client(member.pm, std::move(client_end)),
                                                                   accept(h.pub.pm, std::move(server_end), direct)),
                                        kStop);
    (void)dialled;
    return text(accepted);
  };
  struct Step {
    bool direct;
    std::string result_part;
  };
  const std::vector<Step> steps = {
      {true, "ok"},   // creates the entry
      {false, "ok"},  // hole-punched
      {true, "ok"},
      {true, "ok"},  // three open, two of them direct
      {true, "too many direct conns, cur: 3, max: 3"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string result = dial(steps[i].direct);
    EXPECT_NE(result.find(steps[i].result_part), std::string::npos) << "connection " << i + 1 << ": " << result;
  }
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer_map->list_peer_conns(7).size(), 4u);
}

// The relay eviction pass of a hosted network runs at once and then every 30 s; a pass forgets the peers idle for
// more than 60 s.
TEST(ForeignNetworkEntries, RelayEvictionRunsEveryThirtySecondsOnTheNodeClock) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto node = peers::peer_testing::make_node({.peer_id = 100, .network = "pub", .secret = "pub-secret"}, clock);
  auto fnm = ForeignNetworkManager::create(node.ctx, io.get_executor());
  auto inserted =
      run_coro(io, fnm->get_or_insert_entry(config::NetworkIdentity::make("alpha", "a"), 42, 7, true), kStop);
  ASSERT_TRUE(inserted.created);
  clock.run_until_idle();
  auto relay = inserted.entry->relay;
  relay->mark_handshake_success(55);  // active at 0 s
  clock.advance(std::chrono::seconds(35));
  relay->mark_handshake_success(56);  // active at 35 s
  struct Step {
    int at_seconds;
    bool has_55, has_56;
  };
  // Passes at 0, 30, 60, 90, 120 s: 55 is more than 60 s idle first at the 90 s pass, 56 at the 120 s pass.
  const std::vector<Step> steps = {{59, true, true},  {60, true, true},  {89, true, true},
                                   {90, false, true}, {119, false, true}, {120, false, false}};
  int now = 35;
  for (const auto& step : steps) {
    clock.advance(std::chrono::seconds(step.at_seconds - now));
    now = step.at_seconds;
    EXPECT_EQ(relay->peer_state(55).has_value(), step.has_55) << "at " << now << " s";
    EXPECT_EQ(relay->peer_state(56).has_value(), step.has_56) << "at " << now << " s";
  }
  inserted.entry.reset();
  relay.reset();
  fnm.reset();
  io.restart();
  io.poll();
}

// What the own route advertises of the hosted networks: one record per network under this node's id, the time of
// the network's last membership change (the time of the listing when the manager has no row for it), version 0,
// the digest and the node's id inside the network.
TEST(ForeignNetworkEntries, TheRouteListingStampsEachNetworkWithItsLastChange) {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto node = peers::peer_testing::make_node({.peer_id = 100, .network = "pub", .secret = "pub-secret"}, clock);
  auto fnm = ForeignNetworkManager::create(node.ctx, io.get_executor());
  const auto seconds_of = [](velmora::async::WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const auto created_at = clock.wall_now();
  auto alpha = run_coro(io, fnm->get_or_insert_entry(config::NetworkIdentity::make("alpha", "a"), 42, 7, true), kStop);
  auto beta = run_coro(io, fnm->get_or_insert_entry(config::NetworkIdentity::make("beta", "b"), 43, 8, true), kStop);
  clock.run_until_idle();
  clock.set_wall(created_at + std::chrono::hours(5));
  {
    std::lock_guard lock(fnm->state()->lock);
    fnm->state()->last_update_by_network.erase("beta");
  }
  auto infos = run_coro(io, fnm->list_route_infos(100), kStop);
  ASSERT_EQ(infos.size(), 2u);
  struct Want {
    std::string network;
    std::uint32_t my_peer_id;
    std::int64_t last_update_seconds;
  };
  for (const Want& want : {Want{"alpha", 42, seconds_of(created_at)},
                           Want{"beta", 43, seconds_of(created_at + std::chrono::hours(5))}}) {
    SCOPED_TRACE(want.network);
    std::optional<peer_rpc::ForeignNetworkRouteInfoEntry> found;
    if (auto it = infos.find({100u, want.network}); it != infos.end()) found = it->second;
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->has_last_update());
    EXPECT_EQ(found->last_update().seconds(), want.last_update_seconds);
    EXPECT_EQ(found->version(), 0u);
    EXPECT_EQ(found->my_peer_id_for_this_network(), want.my_peer_id);
    EXPECT_EQ(found->network_secret_digest().size(), 32u);
    EXPECT_EQ(found->foreign_peer_ids_size(), 0);
  }
  alpha.entry.reset();
  beta.entry.reset();
  fnm.reset();
  io.restart();
  io.poll();
}

TEST(ForeignNetworkEntries, TheEntryContextAndLimiterFollowTheNode) {
  struct Case {
    std::uint64_t bps_limit;
    std::optional<std::uint64_t> capacity;
    bool kcp, quic;
  };
  const std::vector<Case> cases = {
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, false, false},
      {100, 8196, true, false},
      {1000000, 1000000, false, true},
  };
  for (const auto& c : cases) {
    Hosting h([&](::common::FlagsInConfig& f) {
      f.set_foreign_relay_bps_limit(c.bps_limit);
      f.set_enable_relay_foreign_network_kcp(c.kcp);
      f.set_enable_relay_foreign_network_quic(c.quic);
    });
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->relay_limiter != nullptr, c.capacity.has_value()) << c.bps_limit;
    if (entry->relay_limiter) {
      EXPECT_EQ(entry->relay_limiter->config().capacity, *c.capacity);
      EXPECT_EQ(entry->relay_limiter->config().refill_rate, *c.capacity);
    }
    EXPECT_EQ(entry->entry_ctx->get_flags().disable_relay_kcp(), !c.kcp);
    EXPECT_EQ(entry->entry_ctx->get_flags().disable_relay_quic(), !c.quic);
  }
  // With relay data on, the entry follows the node's avoid_relay_data after the node's next event.
  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  h.settle();
  EXPECT_FALSE(entry->entry_ctx->get_feature_flags().avoid_relay_data());
  h.pub.node.ctx->set_avoid_relay_data(true);
  h.pub.node.ctx->issue_event(global_ctx::event::PeerAdded{1234});
  h.settle();
  EXPECT_TRUE(entry->entry_ctx->get_feature_flags().avoid_relay_data());
}

// A hosted network's name is its members' choice. The node's bucket table also holds the receive buckets of its
// own peer connections ("instance:recv") and of other networks' peers ("<network>:recv"): a hosted network named
// after one of them must get a bucket of its own, or its relayed traffic drains the own network's receive budget
// (and the own network runs at the hosted networks' rate).
TEST(ForeignNetworkEntries, AHostedNetworkNamedLikeAReceiveBucketGetsItsOwnLimiter) {
  for (const std::string network : {"instance:recv", "other:recv"}) {
    SCOPED_TRACE(network);
    Hosting h([](::common::FlagsInConfig& f) {
      f.set_foreign_relay_bps_limit(100);
      f.set_instance_recv_bps_limit(100000);
    });
    ASSERT_EQ(text(h.join(7, network, "tenant-secret")), "ok");
    auto entry = h.fnm->foreign_network_entry_get(network);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->relay_limiter);
    // The bucket the peer connections of the own network, or of a network "other", take their bytes from.
    auto& buckets = h.pub.node.ctx->token_buckets();
    auto peers_bucket = buckets.token_bucket_for_name(h.io.get_executor(), network,
                                                      {100000, 100000, std::chrono::milliseconds(10)});
    EXPECT_NE(peers_bucket.get(), entry->relay_limiter.get());
    EXPECT_EQ(peers_bucket->config().capacity, 100000u);
    // The tenant relays a full bucket's worth; the peers' budget is untouched.
    ASSERT_TRUE(entry->relay_limiter->try_take(entry->relay_limiter->config().capacity));
    EXPECT_EQ(peers_bucket->available(), 100000u);
  }
}

// `from` asks `to` inside "alpha" where it can be reached directly (DirectConnectorRpc get_ip_list): the listener
// URLs of the answer, or "error: ...".
std::string ip_list_listeners(boost::asio::io_context& io, ManagedNode& from, std::uint32_t to) {
  return run_coro(io, [](peers::PeerManagerPtr pm, std::uint32_t me, std::uint32_t dst) -> boost::asio::awaitable<std::string> {
    auto scoped = std::make_shared<rpc::ScopedRpcClient>(pm->get_peer_rpc_mgr()->client().scoped(me, dst, "alpha"));
    ::peer_rpc::DirectConnectorRpcClient client(std::move(scoped), "alpha");
    proto::BaseController controller;
    controller.timeout_ms = 3000;
    auto r = co_await client.get_ip_list(controller, ::peer_rpc::GetIpListRequest{});
    if (!r) co_return "error: " + r.error().message();
    std::string out;
    for (const auto& l : r.value().listeners()) out += (out.empty() ? "" : " ") + l.url();
    co_return out;
  }(from.pm, from.node.spec.peer_id, to), kStop);
}

// The entry context shares the node's STUN collector and announces the node's feature flags as a public server's
// (avoid_relay_data forced on when the entry may not relay data); the node's own flags stay as they were. The
// entry serves DirectConnectorRpc under the network name with the node's listeners.
TEST(ForeignNetworkEntries, TheEntryAnnouncesAPublicServerAndServesTheDirectConnector) {
  for (bool relay_data : {true, false}) {
    SCOPED_TRACE(relay_data ? "relay data on" : "relay data off");
    Hosting h([&](::common::FlagsInConfig& f) {
      f.set_need_p2p(true);
      if (!relay_data) {
        f.set_relay_network_whitelist("beta");
        f.set_relay_all_peer_rpc(true);
      }
    });
    h.pub.node.ctx->add_running_listener(velmora::net::Url::parse("udp://0.0.0.0:11010").value());
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->entry_ctx->get_stun_info_collector(), h.pub.node.ctx->get_stun_info_collector());
    const auto announced = entry->entry_ctx->get_feature_flags();
    EXPECT_TRUE(announced.is_public_server());
    EXPECT_TRUE(announced.need_p2p());  // the node's set, not the entry configuration's defaults
    EXPECT_TRUE(announced.support_conn_list_sync());
    EXPECT_EQ(announced.avoid_relay_data(), !relay_data);
    EXPECT_FALSE(h.pub.node.ctx->get_feature_flags().is_public_server());
    EXPECT_EQ(ip_list_listeners(h.io, h.clients[0], entry->my_peer_id), "udp://0.0.0.0:11010");
  }
}

// A member of "alpha" with the link-state route and the network cipher on (a node's default without secure mode).
ManagedNode make_routed_member_with_cipher(boost::asio::io_context& io, std::uint32_t peer_id) {
  ManagedNode m;
  m.node = peers::peer_testing::make_node({.peer_id = peer_id, .network = "alpha", .secret = "alpha-secret",
                                           .secure = false});
  auto [tx, rx] = peers::PeerManager::make_nic_channel(64);
  m.nic.emplace(std::move(rx));
  peers::PeerManager::Options options;
  options.my_peer_id = peer_id;
  options.encryptor = peers::pm_testing::test_cipher();
  options.route_factory = peers::peer_ospf_route_factory(io.get_executor());
  m.pm = peers::PeerManager::create(m.node.ctx, std::move(tx), io.get_executor(), std::move(options)).value();
  run_coro(io, m.pm->run(), kStop);
  return m;
}

// The public node cannot read a member's network cipher. Because the entry's record says is_public_server, the
// members send it their RPC in the clear, so route synchronisation with the entry succeeds: the members learn each
// other through it and their RPC to each other (sealed by their cipher, passed on by the entry) and to the entry
// is answered. Without the flag every request and answer of a member to the entry is sealed and none is read.
TEST(ForeignNetworkEntries, MembersWithTheNetworkCipherRouteThroughTheEntry) {
  boost::asio::io_context io;
  {
    auto routing = peers::peer_ospf_route_factory(io.get_executor());
    fn_testing::PublicNode p = fn_testing::make_public_node(io, 100, false, {}, routing);
    p.node.node.ctx->add_running_listener(velmora::net::Url::parse("tcp://0.0.0.0:11010").value());
    ManagedNode a1 = make_routed_member_with_cipher(io, 11);
    ManagedNode a2 = make_routed_member_with_cipher(io, 12);
    ASSERT_EQ(text(peers::pm_testing::connect(io, a1, p.node).second), "ok");
    ASSERT_EQ(text(peers::pm_testing::connect(io, a2, p.node).second), "ok");
    auto entry = p.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry);
    auto route_of = [&](ManagedNode& m, std::uint32_t id) -> std::optional<api::instance::Route> {
      for (auto& r : run_coro(io, m.pm->list_routes(), kStop)) {
        if (r.peer_id() == id) return r;
      }
      return std::nullopt;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !(route_of(a1, 12) && route_of(a2, 11))) {
      run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::milliseconds(50)), kStop);
    }
    auto a1_to_a2 = route_of(a1, 12);
    ASSERT_TRUE(a1_to_a2 && route_of(a2, 11)) << "the members never learnt each other";
    EXPECT_EQ(a1_to_a2->next_hop_peer_id(), entry->my_peer_id);
    auto a1_to_entry = route_of(a1, entry->my_peer_id);
    ASSERT_TRUE(a1_to_entry);
    EXPECT_TRUE(a1_to_entry->feature_flag().is_public_server());

    auto handler = std::make_shared<peer_rpc_service::DirectConnectorRpcHandler>(a2.node.ctx);
    peer_rpc_service::register_direct_connector_rpc(*a2.pm->get_peer_rpc_mgr()->server().registry(), handler, "alpha");
    a2.node.ctx->add_running_listener(velmora::net::Url::parse("udp://0.0.0.0:11012").value());
    EXPECT_EQ(ip_list_listeners(io, a1, 12), "udp://0.0.0.0:11012");
    EXPECT_EQ(ip_list_listeners(io, a1, entry->my_peer_id), "tcp://0.0.0.0:11010");
    entry.reset();
  }
  io.restart();
  io.poll();
}

// A member's route service that answers every synchronisation request with DuplicatePeerId, counting them.
class DuplicatePeerIdResponder final : public ::peer_rpc::OspfRouteRpc {
 public:
  std::atomic<int> requests{0};
  proto::RpcTask<::peer_rpc::SyncRouteInfoResponse> sync_route_info(proto::BaseController,
                                                                    ::peer_rpc::SyncRouteInfoRequest) override {
    requests.fetch_add(1);
    ::peer_rpc::SyncRouteInfoResponse answer;
    answer.set_error(::peer_rpc::DuplicatePeerId);
    co_return answer;
  }
};

// The entry's route runs under its public-server flag: a DuplicatePeerId answer does not end its session with the
// member (a member's session would end at the first one), so it keeps asking at its back-off pace.
TEST(ForeignNetworkEntries, TheEntrysRouteKeepsSyncingAfterADuplicatePeerIdAnswer) {
  boost::asio::io_context io;
  auto responder = std::make_shared<DuplicatePeerIdResponder>();
  {
    fn_testing::PublicNode p =
        fn_testing::make_public_node(io, 100, false, {}, peers::peer_ospf_route_factory(io.get_executor()));
    ManagedSpec spec;
    spec.node = {.peer_id = 7, .network = "alpha", .secret = "alpha-secret", .secure = false};
    spec.with_route = false;
    ManagedNode member = peers::pm_testing::make_managed(io, spec);
    member.pm->get_peer_rpc_mgr()->server().registry()->register_service(responder, "alpha");
    ASSERT_EQ(text(peers::pm_testing::connect(io, member, p.node).second), "ok");
    ASSERT_TRUE(p.fnm->foreign_network_entry_get("alpha"));
    run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::seconds(3)), kStop);
    // 50, 100, 200, 400, 800 ms pauses after failed passes: five or six requests within three seconds.
    EXPECT_GE(responder->requests.load(), 3);
  }
  io.restart();
  io.poll();
}

TEST(ForeignNetworkEntries, RollBackRemovesOnlyAnEmptyEntryAndOnlyThatMembership) {
  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto identity = h.fnm->foreign_network_entry_get("alpha")->network;
  // A second admission of another peer fails after the entry existed: the entry stays, the peer's row goes.
  auto again = run_coro(h.io, h.fnm->get_or_insert_entry(identity, 1, 555, true), kStop);
  EXPECT_FALSE(again.created);
  { ForeignEntryRollbackGuard guard(h.fnm, "alpha", 555, true); }
  EXPECT_TRUE(h.fnm->foreign_network_entry_get("alpha"));
  EXPECT_FALSE(h.fnm->state()->networks_by_peer.contains(555));
  EXPECT_TRUE(h.fnm->state()->networks_by_peer.contains(7));
  // A network whose first admission failed: created, rolled back, gone from the tables and the listing.
  velmora::log::ScopedLogCapture capture;
  auto fresh = run_coro(h.io, h.fnm->get_or_insert_entry(config::NetworkIdentity::make("delta", "d"), 42, 8, true), kStop);
  EXPECT_TRUE(fresh.created);
  fresh.entry.reset();
  { ForeignEntryRollbackGuard guard(h.fnm, "delta", 8, true); }
  EXPECT_EQ(capture.count("rollback newly added foreign network entry after add_peer_conn returned error"), 1u);
  EXPECT_FALSE(h.fnm->foreign_network_entry_get("delta"));
  EXPECT_FALSE(h.fnm->state()->networks_by_peer.contains(8));
  EXPECT_FALSE(h.fnm->state()->last_update_by_network.contains("delta"));
  auto listing = run_coro(h.io, h.fnm->list_foreign_networks(false), kStop);
  EXPECT_FALSE(listing.foreign_networks().contains("delta"));
  // A disarmed guard does nothing.
  { ForeignEntryRollbackGuard guard(h.fnm, "alpha", 7, true); guard.disarm(); }
  EXPECT_TRUE(h.fnm->state()->networks_by_peer.contains(7));
  // Peer 7 of "alpha" whose first admission to "epsilon" failed: it keeps "alpha" alone.
  auto second = run_coro(h.io, h.fnm->get_or_insert_entry(config::NetworkIdentity::make("epsilon", "e"), 43, 7, true), kStop);
  EXPECT_TRUE(second.created);
  EXPECT_EQ(h.fnm->state()->networks_by_peer.at(7), (std::set<std::string>{"alpha", "epsilon"}));
  second.entry.reset();
  { ForeignEntryRollbackGuard guard(h.fnm, "epsilon", 7, true); }
  EXPECT_FALSE(h.fnm->foreign_network_entry_get("epsilon"));
  EXPECT_EQ(h.fnm->state()->networks_by_peer.at(7), (std::set<std::string>{"alpha"}));
  EXPECT_TRUE(h.fnm->foreign_network_entry_get("alpha"));

  // After many roll-backs the entry table gives back its spare slots.
  const int many = 64;
  for (int i = 0; i < many; ++i) {
    auto made = run_coro(h.io, h.fnm->get_or_insert_entry(config::NetworkIdentity::make("net" + std::to_string(i), "s"),
                                                          1000 + i, 2000 + i, true), kStop);
    EXPECT_TRUE(made.created);
  }
  const auto grown = h.fnm->state()->entries_by_network.room();
  EXPECT_GT(grown.buckets, grown.entries + 16u);
  for (int i = 0; i < many; ++i) {
    ForeignEntryRollbackGuard guard(h.fnm, "net" + std::to_string(i), 2000 + i, true);
  }
  const auto room = h.fnm->state()->entries_by_network.room();
  EXPECT_EQ(room.entries, 1u);
  EXPECT_LE(room.buckets, room.entries + 16u);
}

TEST(ForeignNetworkEntries, TheEntryGoesWithItsLastPeerAndSurvivesALaggingHandler) {
  velmora::log::ScopedLogCapture capture;
  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  h.settle();
  // More events than the bus holds, published before the handler can read one: it falls behind, subscribes
  // again and keeps the network, whose peer is still there.
  for (int i = 0; i < 40; ++i) entry->entry_ctx->issue_event(global_ctx::event::PeerAdded{7});
  h.settle();
  EXPECT_TRUE(h.fnm->foreign_network_entry_get("alpha"));
  EXPECT_GE(capture.count_prefix("foreign network event handler fell behind"), 1u);
  EXPECT_EQ(capture.count("global event handler at foreign network manager exit"), 0u);
  EXPECT_TRUE(h.fnm->state()->networks_by_peer.contains(7));
  // The last peer leaves: the entry and its rows go.
  entry->peer_map->close_peer(7);
  entry.reset();
  h.settle();
  EXPECT_FALSE(h.fnm->foreign_network_entry_get("alpha"));
  EXPECT_FALSE(h.fnm->state()->networks_by_peer.contains(7));
  EXPECT_FALSE(h.fnm->state()->last_update_by_network.contains("alpha"));
}

// The peer center of a hosted network: two members behind the public node run their own peer centers and choose
// the smaller of them as center (the entry is a public server and does not count). The entry reports its two
// members with their latencies to that center under its own id there, and the members report their link to the
// entry; nobody reports to member 12 or to the entry.
TEST(ForeignNetworkEntries, TheHostedPeerCenterReportsToTheMembersCenter) {
  boost::asio::io_context io;
  {
    auto routing = peers::peer_ospf_route_factory(io.get_executor());
    fn_testing::PublicNode p = fn_testing::make_public_node(io, 100, false, {}, routing);
    ManagedNode a1 = make_routed_member_with_cipher(io, 11);
    ManagedNode a2 = make_routed_member_with_cipher(io, 12);
    ASSERT_EQ(text(peers::pm_testing::connect(io, a1, p.node).second), "ok");
    ASSERT_EQ(text(peers::pm_testing::connect(io, a2, p.node).second), "ok");
    auto entry = p.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry);
    const std::uint32_t hosted = entry->my_peer_id;
    std::vector<std::shared_ptr<peer_center::PeerCenterInstance>> centers;
    for (ManagedNode* m : {&a1, &a2}) {
      centers.push_back(std::make_shared<peer_center::PeerCenterInstance>(
          std::make_shared<peer_center::PeerManagerPeerAccess>(m->pm)));
      ASSERT_TRUE(run_coro(io, centers.back()->init(), kStop));
    }
    auto server = *centers[0]->server();
    auto holds = [&](std::uint32_t src, std::uint32_t dst) {
      return server.data()->global_peer_map.contains({src, dst});
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until &&
           !(holds(hosted, 11) && holds(hosted, 12) && holds(11, hosted) && holds(12, hosted))) {
      run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::milliseconds(50)), kStop);
    }
    EXPECT_TRUE(holds(hosted, 11) && holds(hosted, 12)) << "the entry's report never reached the center";
    EXPECT_TRUE(holds(11, hosted) && holds(12, hosted)) << "the members' reports never reached the center";
    EXPECT_FALSE(holds(11, 12) || holds(12, 11)) << "the members are not directly connected";
    EXPECT_EQ(centers[1]->server()->data()->global_peer_map.len(), 0u) << "member 12 is nobody's center";
    EXPECT_EQ(entry->peer_center->server()->data()->global_peer_map.len(), 0u) << "the entry is nobody's center";
    server.data()->global_peer_map.for_each([&](const peer_center::SrcDstPeerPair&,
                                                const peer_center::PeerCenterInfoEntry& link) {
      EXPECT_GE(link.info.latency_ms(), 1);
    });
    centers.clear();
    entry.reset();
  }
  io.restart();
  io.poll();
}

// A hosted network whose last member left is gone with everything it held: its context and with it its event
// bus, so the handler that followed the bus logs its exit and ends. The same with the static route of the other
// tests and with the link-state route the node runs.
TEST(ForeignNetworkEntries, TheHandlerEndsOnceItsNetworkIsGone) {
  for (const bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "link-state route" : "static route");
    boost::asio::io_context io;
    velmora::log::ScopedLogCapture capture;
    std::weak_ptr<global_ctx::GlobalCtx> entry_ctx;
    {
      fn_testing::PublicNode p = fn_testing::make_public_node(
          io, 100, false, {}, routed ? peers::peer_ospf_route_factory(io.get_executor()) : peers::PeerManager::RouteFactory{});
      ManagedSpec spec;
      spec.node = {.peer_id = 7, .network = "alpha", .secret = "alpha-secret", .secure = false};
      ManagedNode member = peers::pm_testing::make_managed(io, spec);
      ASSERT_EQ(text(peers::pm_testing::connect(io, member, p.node).second), "ok");
      auto entry = p.fnm->foreign_network_entry_get("alpha");
      ASSERT_TRUE(entry);
      entry_ctx = entry->entry_ctx;
      run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::milliseconds(300)), kStop);
      entry->peer_map->close_peer(7);
      entry.reset();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < until &&
             (p.fnm->foreign_network_entry_get("alpha") || !entry_ctx.expired() ||
              capture.count("global event handler at foreign network manager exit") == 0)) {
        run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20)), kStop);
      }
      EXPECT_FALSE(p.fnm->foreign_network_entry_get("alpha"));
      EXPECT_TRUE(entry_ctx.expired()) << "the hosted network's context outlived its entry";
      EXPECT_EQ(capture.count("global event handler at foreign network manager exit"), 1u);
      EXPECT_FALSE(p.fnm->state()->networks_by_peer.contains(7));
      EXPECT_FALSE(p.fnm->state()->last_update_by_network.contains("alpha"));
    }
    io.restart();
    io.poll();
  }
}

TEST(ForeignNetworkPackets, TheReceiveBranchDropsWhatItCannotVouchFor) {
  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto inner = tunnel::ZCPacket::from_payload(std::string_view("data"));
  inner.fill_peer_manager_header(70, 7, tunnel::PacketType::Data);
  auto handle = [&](tunnel::ZCPacket p) { return run_coro(h.io, h.fnm->handle_foreign_network_packet(std::move(p)), kStop); };

  // From pub node 300, which the route does not know as a host of "alpha": dropped and counted.
  auto injected = peers::wrap_foreign_network_packet(inner, 300, 100, 7, "alpha");
  EXPECT_FALSE(handle(std::move(injected)));
  EXPECT_EQ(h.fnm->node_drops().get(ForeignDrop::UnknownInnerSender), 1u);
  // A payload header that does not read: dropped and counted, and the next packet still works.
  auto broken = tunnel::ZCPacket::from_payload(std::string_view("\x05\x00", 2));
  broken.fill_peer_manager_header(300, 100, tunnel::PacketType::ForeignNetworkPacket);
  EXPECT_FALSE(handle(std::move(broken)));
  EXPECT_EQ(h.fnm->node_drops().get(ForeignDrop::PayloadHeader), 1u);
  // Passing through (for another node): handed back.
  auto through = peers::wrap_foreign_network_packet(inner, 300, 400, 7, "alpha");
  EXPECT_TRUE(handle(std::move(through)));

  // Sealed end to end by its sender (the payload is ciphertext here, whatever it reads as).
  auto sealed = [&](std::uint32_t to) {
    auto p = tunnel::ZCPacket::from_payload(std::string_view("\x05\x00 not a payload header", 24));
    p.fill_peer_manager_header(300, to, tunnel::PacketType::ForeignNetworkPacket);
    p.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
    return p;
  };
  // For another node: handed back as it came, its payload not read.
  auto passing = sealed(400);
  const auto before = std::vector<std::uint8_t>(passing.bytes().begin(), passing.bytes().end());
  auto back = handle(std::move(passing));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(back->bytes().begin(), back->bytes().end()), before);
  // For this node from a sender it holds no relay session with: dropped and counted.
  EXPECT_FALSE(handle(sealed(100)));
  EXPECT_EQ(h.fnm->node_drops().get(ForeignDrop::NoSecureSession), 1u);
  EXPECT_EQ(h.fnm->node_drops().get(ForeignDrop::PayloadHeader), 1u);
}

// The relay gate of the entry's packet loop, between two members: data of a network outside the relay whitelist
// and data while the node relays none are dropped with their DEBUG line, control packets between the same members
// pass and count as control; under a relay limit of 100 bytes/s (a bucket of 8196) a packet of 9000 bytes never
// passes and one of 1000 does while tokens last.
TEST(ForeignNetworkPackets, TheRelayGateOfTheEntrysPacketLoop) {
  struct Case {
    const char* what;
    std::function<void(::common::FlagsInConfig&)> flags;
    tunnel::PacketType type;
    std::size_t payload;
    bool passes;
    ForeignDrop drop;             // counted when it does not pass
    const char* disable_relay_data;  // field of the DEBUG line, "" for no line
  };
  using tunnel::PacketType;
  auto outside_whitelist = [](::common::FlagsInConfig& f) {
    f.set_relay_network_whitelist("beta");
    f.set_relay_all_peer_rpc(true);
  };
  auto relaying_none = [](::common::FlagsInConfig& f) { f.set_disable_relay_data(true); };
  auto limited = [](::common::FlagsInConfig& f) { f.set_foreign_relay_bps_limit(100); };
  const std::vector<Case> cases = {
      {"data", {}, PacketType::Data, 100, true, ForeignDrop::Count, ""},
      {"data outside the whitelist", outside_whitelist, PacketType::Data, 100, false, ForeignDrop::RelayDataOff, "false"},
      {"control outside the whitelist", outside_whitelist, PacketType::Route, 100, true, ForeignDrop::Count, ""},
      {"data while relaying none", relaying_none, PacketType::Data, 100, false, ForeignDrop::RelayDataOff, "true"},
      {"control while relaying none", relaying_none, PacketType::Route, 100, true, ForeignDrop::Count, ""},
      {"data over the limiter's capacity", limited, PacketType::Data, 9000, false, ForeignDrop::RelayLimited, ""},
      {"data within the limiter's tokens", limited, PacketType::Data, 1000, true, ForeignDrop::Count, ""},
  };
  for (const auto& c : cases) {
    Hosting h(c.flags);
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret", false)), "ok") << c.what;
    ASSERT_EQ(text(h.join(8, "alpha", "alpha-secret", false)), "ok") << c.what;
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry) << c.what;
    auto& one = h.clients[0];
    auto& two = h.clients[1];
    auto capture = std::make_shared<peers::pm_testing::CaptureFilter>();
    capture->accept = [&](const tunnel::PeerManagerHeader& hd) { return hd.packet_type == static_cast<std::uint8_t>(c.type); };
    run_coro(h.io, two.pm->add_packet_process_pipeline(capture), kStop);
    one.route->table().set_next_hop(8, entry->my_peer_id);
    two.route->table().set_next_hop(7, entry->my_peer_id);
    auto counted = [&](stats::MetricName metric) {
      return h.pub.node.ctx->stats()
          .get_counter(metric, stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")))
          .get();
    };
    const std::uint64_t data_before = counted(stats::MetricName::TrafficPacketsForwarded);
    const std::uint64_t control_before = counted(stats::MetricName::TrafficControlPacketsForwarded);

    velmora::log::ScopedLogCapture log;
    auto packet = tunnel::ZCPacket::from_payload(std::string(c.payload, 'x'));
    packet.fill_peer_manager_header(7, 8, c.type);
    // Straight over member 7's connection to the public node, as a member relays through it.
    auto map = one.pm->get_peer_map();
    if (!map->has_peer(entry->my_peer_id)) map = one.pm->get_foreign_network_client()->get_peer_map();
    auto sent = run_coro(h.io, map->send_msg_directly(std::move(packet), entry->my_peer_id), kStop);
    ASSERT_TRUE(sent) << c.what << ": " << sent.error().message();
    auto got = run_coro(h.io, peers::pm_testing::recv_within(capture->received(),
                                                              std::chrono::milliseconds(c.passes ? 3000 : 300)),
                        kStop);
    EXPECT_EQ(got.has_value(), c.passes) << c.what;
    const bool data = c.type == PacketType::Data;
    EXPECT_EQ(counted(stats::MetricName::TrafficPacketsForwarded) - data_before, c.passes && data ? 1u : 0u) << c.what;
    EXPECT_EQ(counted(stats::MetricName::TrafficControlPacketsForwarded) - control_before, c.passes && !data ? 1u : 0u)
        << c.what;
    if (!c.passes) {
      EXPECT_EQ(entry->drops->get(c.drop), 1u) << c.what;
    }
    std::size_t lines = 0;
    for (const auto& r : log.records()) {
      if (r.message != "drop foreign network relay data") continue;
      ++lines;
      EXPECT_EQ(r.level, velmora::log::Level::Debug) << c.what;
      EXPECT_EQ(r.field("from_peer_id"), "7") << c.what;
      EXPECT_EQ(r.field("to_peer_id"), "8") << c.what;
      EXPECT_EQ(r.field("packet_type"), "1") << c.what;
      EXPECT_EQ(r.field("disable_relay_data"), c.disable_relay_data) << c.what;
    }
    EXPECT_EQ(lines, std::string_view(c.disable_relay_data).empty() ? 0u : 1u) << c.what;
  }
}

// A packet for the entry itself that carries the encrypted flag: without secure mode nothing decrypts it and its
// type decides (an RPC packet reaches the RPC transport as it is, a route packet is ignored); under secure mode
// one that no relay session of the hosted network opens is dropped with its ERROR line.
TEST(ForeignNetworkPackets, AnEncryptedPacketForTheEntryIsOpenedOnlyUnderSecureMode) {
  struct Case {
    const char* what;
    bool pub_secure;
    tunnel::PacketType type;
    std::uint64_t rpc_rx;  // packets counted as the entry's RPC
    bool ignored, dropped_unopened;
  };
  using tunnel::PacketType;
  const std::vector<Case> cases = {
      {"RPC without secure mode", false, PacketType::RpcReq, 1, false, false},
      {"route packet without secure mode", false, PacketType::Route, 0, true, false},
      {"RPC under secure mode", true, PacketType::RpcReq, 0, false, true},
  };
  for (const auto& c : cases) {
    Hosting h({}, false, c.pub_secure);
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret", false)), "ok") << c.what;
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry) << c.what;
    auto& member = h.clients[0];
    auto rpc_rx = [&] {
      return h.pub.node.ctx->stats()
          .get_counter(stats::MetricName::TrafficPacketsRx,
                       stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")))
          .get();
    };
    const std::uint64_t before = rpc_rx();
    velmora::log::ScopedLogCapture log;
    auto packet = tunnel::ZCPacket::from_payload(std::string_view("sealed bytes, or so the flag says"));
    packet.fill_peer_manager_header(7, entry->my_peer_id, c.type);
    packet.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
    auto map = member.pm->get_peer_map();
    if (!map->has_peer(entry->my_peer_id)) map = member.pm->get_foreign_network_client()->get_peer_map();
    auto sent = run_coro(h.io, map->send_msg_directly(std::move(packet), entry->my_peer_id), kStop);
    ASSERT_TRUE(sent) << c.what << ": " << sent.error().message();
    h.settle();
    EXPECT_EQ(rpc_rx() - before, c.rpc_rx) << c.what;
    EXPECT_EQ(entry->drops->get(ForeignDrop::NoSecureSession), c.dropped_unopened ? 1u : 0u) << c.what;
    const std::size_t unopened = log.count(velmora::log::Level::Error, "secure session not found") +
                                 log.count(velmora::log::Level::Error, "secure decrypt failed");
    EXPECT_EQ(unopened, c.dropped_unopened ? 1u : 0u) << c.what;
    EXPECT_EQ(log.count(velmora::log::Level::Trace, "ignore packet in foreign network"), c.ignored ? 1u : 0u) << c.what;
  }
}

// The receive branch's outcomes and counters, packet by packet, from a sender that serves the network: delivered
// into the hosted network, dropped for a network this node does not host ("network not found"), dropped as relay
// data while the node relays none (also when it is addressed to this node), or handed back to pass through.
TEST(ForeignNetworkPackets, TheReceiveBranchCountsWhatItDeliversDropsAndPasses) {
  struct Case {
    const char* what;
    bool disable_relay_data;
    const char* network;
    std::uint32_t to;
    tunnel::PacketType inner_type;
    bool handed_back, delivered;
    std::uint64_t rx, forwarded;  // packets under the network's label
    const char* log;              // the DEBUG line, "" for none
  };
  using tunnel::PacketType;
  const std::vector<Case> cases = {
      {"to this node, hosted", false, "alpha", 100, PacketType::Route, false, true, 1, 0, ""},
      {"to this node, data, hosted", false, "alpha", 100, PacketType::Data, false, true, 1, 0, ""},
      {"to this node, not hosted", false, "gone", 100, PacketType::Route, false, false, 1, 0,
       "foreign network mgr send_msg_to_peer failed"},
      {"to this node, data while relaying none", true, "alpha", 100, PacketType::Data, false, false, 0, 0,
       "drop foreign network relay data while relay data is disabled"},
      {"to this node, control while relaying none", true, "alpha", 100, PacketType::Route, false, true, 1, 0, ""},
      {"for another node", false, "alpha", 400, PacketType::Route, true, false, 0, 1, ""},
      {"for another node, data while relaying none", true, "alpha", 400, PacketType::Data, false, false, 0, 0,
       "drop foreign network relay data while relay data is disabled"},
      {"for another node, control while relaying none", true, "alpha", 400, PacketType::Route, true, false, 0, 1, ""},
  };
  for (const auto& c : cases) {
    Hosting h([&](::common::FlagsInConfig& f) { f.set_disable_relay_data(c.disable_relay_data); }, true);
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret", false)), "ok") << c.what;
    // Pub node 300 serves member 70 of "alpha" and of "gone", a network this node does not host.
    h.own_route->serve(300, "alpha", 900, {70});
    h.own_route->serve(300, "gone", 901, {70});
    auto capture = std::make_shared<peers::pm_testing::CaptureFilter>();
    capture->accept = [&](const tunnel::PeerManagerHeader& hd) { return hd.packet_type == static_cast<std::uint8_t>(c.inner_type); };
    run_coro(h.io, h.clients[0].pm->add_packet_process_pipeline(capture), kStop);
    auto counted = [&](stats::MetricName metric, const char* network) {
      return h.pub.node.ctx->stats()
          .get_counter(metric, stats::LabelSet().with_label_type(stats::LabelType::network_name(network)))
          .get();
    };

    auto inner = tunnel::ZCPacket::from_payload(std::string_view("inner bits"));
    inner.fill_peer_manager_header(70, 7, c.inner_type);
    auto packet = peers::wrap_foreign_network_packet(inner, 300, c.to, 7, c.network);
    const std::uint64_t size = packet.size();
    velmora::log::ScopedLogCapture log;
    auto back = run_coro(h.io, h.fnm->handle_foreign_network_packet(std::move(packet)), kStop);
    EXPECT_EQ(back.has_value(), c.handed_back) << c.what;
    auto got = run_coro(h.io, peers::pm_testing::recv_within(capture->received(),
                                                              std::chrono::milliseconds(c.delivered ? 2000 : 50)),
                        kStop);
    EXPECT_EQ(got.has_value(), c.delivered) << c.what;
    if (got) {
      EXPECT_EQ(got->peer_manager_header()->from_peer_id, 70u) << c.what;
    }

    EXPECT_EQ(counted(stats::MetricName::TrafficPacketsForeignForwardRx, c.network), c.rx) << c.what;
    EXPECT_EQ(counted(stats::MetricName::TrafficBytesForeignForwardRx, c.network), c.rx * size) << c.what;
    EXPECT_EQ(counted(stats::MetricName::TrafficPacketsForeignForwardForwarded, c.network), c.forwarded) << c.what;
    EXPECT_EQ(counted(stats::MetricName::TrafficBytesForeignForwardForwarded, c.network), c.forwarded * size)
        << c.what;
    EXPECT_EQ(counted(stats::MetricName::TrafficPacketsForeignForwardTx, c.network), 0u) << c.what;

    std::vector<velmora::log::CapturedRecord> lines;
    for (auto& r : log.records()) {
      if (r.level == velmora::log::Level::Debug && r.target == "tarnwick::peers::foreign_network_manager") {
        lines.push_back(r);
      }
    }
    if (std::string_view(c.log).empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0].message);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].message, c.log) << c.what;
    if (c.disable_relay_data) {
      EXPECT_EQ(lines[0].field("from_peer_id"), "300") << c.what;
      EXPECT_EQ(lines[0].field("to_peer_id"), std::to_string(c.to)) << c.what;
      EXPECT_EQ(lines[0].field("inner_packet_type"), "1") << c.what;
    } else {
      EXPECT_NE(lines[0].field("e").find("network not found"), std::string::npos) << lines[0].field("e");
      EXPECT_EQ(lines[0].field("foreign_network_name"), "gone") << c.what;
      EXPECT_EQ(lines[0].field("foreign_peer_id"), "7") << c.what;
    }
  }
}

TEST(ForeignNetworkPackets, ATypeTenPacketIsDeliveredOnlyForMembersItsSenderServes) {
  Hosting h({}, true);
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret", false)), "ok");
  // Pub node 300 serves "alpha" members 70 and 71 and is 900 there; pub node 301 serves "beta" only.
  h.own_route->serve(300, "alpha", 900, {70, 71});
  h.own_route->serve(301, "beta", 901, {70});
  auto capture = std::make_shared<peers::pm_testing::CaptureFilter>();
  capture->accept = [](const tunnel::PeerManagerHeader& hd) { return hd.packet_type == 7; };
  auto& member = h.clients[0];
  run_coro(h.io, member.pm->add_packet_process_pipeline(capture), kStop);
  auto handle = [&](tunnel::ZCPacket p) {
    return run_coro(h.io, h.fnm->handle_foreign_network_packet(std::move(p)), kStop);
  };
  auto wrapped = [](std::uint32_t outer_from, std::uint32_t inner_from) {
    auto inner = tunnel::ZCPacket::from_payload(std::string_view("route bits"));
    inner.fill_peer_manager_header(inner_from, 7, tunnel::PacketType::Route);
    return peers::wrap_foreign_network_packet(inner, outer_from, 100, 7, "alpha");
  };
  struct Case {
    const char* what;
    std::uint32_t outer_from, inner_from;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"a member the sender serves", 300, 70, true},
      {"the sender's own id in the network", 300, 900, true},
      {"the sender under its id in the network", 900, 71, true},
      {"a member the sender does not serve", 300, 72, false},
      {"a sender that does not host the network", 301, 70, false},
      {"a sender the route does not know", 302, 70, false},
  };
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_FALSE(handle(wrapped(c.outer_from, c.inner_from))) << c.what;  // consumed either way
    auto got = run_coro(h.io, peers::pm_testing::recv_within(capture->received(), std::chrono::milliseconds(c.delivered ? 2000 : 50)),
                        kStop);
    EXPECT_EQ(got.has_value(), c.delivered) << c.what;
    if (got) {
      EXPECT_EQ(got->peer_manager_header()->from_peer_id, c.inner_from) << c.what;
    } else {
      ++refused;
    }
    EXPECT_EQ(h.fnm->node_drops().get(ForeignDrop::UnknownInnerSender), refused) << c.what;
  }
}

TEST(ForeignNetworkPackets, RpcFromAMemberReachesTheEntry) {
  // Under secure mode and without it (a member without secure mode shakes hands the legacy way and sees the public
  // node as a peer of another network), also a member without secure mode at a public node under it.
  struct Case {
    bool member_secure, pub_secure;
  };
  for (const auto& c : std::vector<Case>{{true, true}, {false, false}, {false, true}}) {
    const std::string what = std::string("member secure ") + (c.member_secure ? "on" : "off") + ", public node " +
                             (c.pub_secure ? "on" : "off");
    Hosting h({}, false, c.pub_secure);
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret", c.member_secure)), "ok") << what;
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry) << what;
    velmora::log::ScopedLogCapture capture;
    // RPC from a member to the public node inside the hosted network: the entry's own peer center answers.
    auto stub = peer_center::make_peer_center_stub(h.clients[0].pm->get_peer_rpc_mgr()->client(), 7,
                                                   entry->my_peer_id, "alpha");
    auto answer = run_coro(h.io, stub->get_global_peer_map({}, peer_rpc::GetGlobalPeerMapRequest{}), kStop);
    ASSERT_TRUE(answer) << what << ": " << answer.error().message();
    EXPECT_TRUE(answer.value().has_digest()) << what;
    // The packet loop names every packet it takes, with its header.
    bool traced = false;
    for (const auto& r : capture.records()) {
      traced = traced || (r.level == velmora::log::Level::Trace && r.message == "recv packet in foreign network manager" &&
                          r.field("hdr").starts_with("PeerManagerHeader { from_peer_id: 7, to_peer_id: " +
                                                     std::to_string(entry->my_peer_id)));
    }
    EXPECT_TRUE(traced) << what;
    auto counter = h.pub.node.ctx->stats().get_counter(
        stats::MetricName::TrafficPacketsRx, stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")));
    EXPECT_GE(counter.get(), 1u) << what;
  }
}

// The entry's own RPC to a peer of the hosted network that has no connection here: towards a public node that the
// own route says serves the network elsewhere it leaves through the packet loop as a type-10 packet for that node;
// towards anyone else it stays a direct send that fails.
TEST(ForeignNetworkPackets, TheEntrysRpcToAnotherPublicNodeLeavesAsATypeTenPacket) {
  Hosting h({}, true);
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  // Pub node 300 serves "alpha" and is 900 there.
  h.own_route->serve(300, "alpha", 900, {70});
  auto sent_to_other_nodes = [&] {
    return h.pub.node.ctx->stats()
        .get_counter(stats::MetricName::TrafficPacketsForeignForwardTx,
                     stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")))
        .get();
  };
  struct Case {
    const char* what;
    std::uint32_t dst;
    bool carried;
  };
  for (const auto& c : std::vector<Case>{{"the other public node's id in the network", 900, true},
                                         {"an id nobody serves", 901, false}}) {
    const auto before = sent_to_other_nodes();
    auto answer = run_coro(h.io, [](std::shared_ptr<rpc::PeerRpcManager> rpc, std::uint32_t me,
                                    std::uint32_t dst) -> boost::asio::awaitable<std::string> {
      rpc::BaseController controller;
      controller.timeout_ms = 300;
      auto scoped = rpc->client().scoped(me, dst, "alpha");
      auto r = co_await scoped.call(controller, "MeshLabEcho", "echo", 1, std::string("x"));
      co_return r ? std::string("answered") : r.error().message();
    }(entry->rpc_manager, entry->my_peer_id, c.dst), kStop);
    EXPECT_NE(answer, "answered") << c.what;  // nobody there answers
    EXPECT_EQ(sent_to_other_nodes() - before, c.carried ? 1u : 0u) << c.what << ": " << answer;
  }
  // The same kind of packet arriving over a connection, in the entry's name, is not carried on: only the entry's
  // own packet loop speaks for this node's members.
  const auto before = sent_to_other_nodes();
  auto inner = tunnel::ZCPacket::from_payload(std::string_view("route bits"));
  inner.fill_peer_manager_header(7, 900, tunnel::PacketType::Route);
  auto forged = peers::wrap_foreign_network_packet(inner, entry->my_peer_id, 900, 900, "alpha");
  EXPECT_FALSE(run_coro(h.io, h.fnm->handle_foreign_network_packet(std::move(forged)), kStop));
  EXPECT_EQ(sent_to_other_nodes(), before);
  EXPECT_EQ(h.fnm->node_drops().get(ForeignDrop::ForgedEntrySender), 1u);
}

TEST(ForeignNetworkPackets, ControlPacketsCrossTheEntry) {
  // Without secure mode and under it (then the members protect such packets end to end with a relay session of
  // their own, whose handshake crosses the entry too).
  for (bool secure : {false, true}) {
    Hosting h;
    ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret", secure)), "ok");
    ASSERT_EQ(text(h.join(8, "alpha", "alpha-secret", secure)), "ok");
    auto entry = h.fnm->foreign_network_entry_get("alpha");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->peer_map->list_peers().size(), 2u);
    auto& one = h.clients[0];
    auto& two = h.clients[1];
    auto capture = std::make_shared<peers::pm_testing::CaptureFilter>();
    capture->accept = [](const tunnel::PeerManagerHeader& hd) { return hd.packet_type == 7; };
    run_coro(h.io, two.pm->add_packet_process_pipeline(capture), kStop);
    one.route->table().set_next_hop(8, entry->my_peer_id);
    two.route->table().set_next_hop(7, entry->my_peer_id);
    // What the hosted network's route tells each member of the other (the relay handshake checks the static key
    // against it on both ends).
    one.route->table().set_peer_info(route_record_of(two));
    two.route->table().set_peer_info(route_record_of(one));
    auto packet = tunnel::ZCPacket::from_payload(std::string_view("route bits"));
    packet.fill_peer_manager_header(7, 8, tunnel::PacketType::Route);
    auto sent = run_coro(h.io, one.pm->send_msg(std::move(packet), 8), kStop);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = run_coro(h.io, peers::pm_testing::recv_within(capture->received(), std::chrono::milliseconds(3000)), kStop);
    ASSERT_TRUE(got) << "secure " << secure;
    EXPECT_EQ(got->peer_manager_header()->from_peer_id, 7u);
    auto counter = h.pub.node.ctx->stats().get_counter(
        stats::MetricName::TrafficControlPacketsForwarded,
        stats::LabelSet().with_label_type(stats::LabelType::network_name("alpha")));
    EXPECT_GE(counter.get(), 1u);
  }
}

// What a hosted network's route asks of its entry: the public nodes serving the network elsewhere as every
// route of the own peer map names them (in the list's order, newest route first, duplicates kept), then the
// entry's connected members, never the entry's own id; the members' keys and identity types; and empty answers
// once the peer map is gone.
TEST(ForeignNetworkRouteInterface, ListsOtherPublicNodesOfEveryOwnRouteThenTheMembers) {
  Hosting h({}, /*with_foreign_infos=*/true);
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  h.own_route->serve(300, "alpha", 30, {31});
  h.own_route->serve(entry->my_peer_id, "alpha", 40, {});  // an owner id that is the entry's own id here
  h.own_route->serve(500, "beta", 50, {});
  auto newer = std::make_shared<ForeignInfoRoute>();
  newer->serve(400, "alpha", 41, {});
  newer->serve(300, "alpha", 30, {31});
  h.pub.pm->add_route(newer);

  ForeignNetworkRouteInterface iface(entry->network, entry->peer_map, h.fnm, entry->my_peer_id);
  EXPECT_EQ(run_coro(h.io, iface.list_peers(), kStop), (std::vector<std::uint32_t>{400, 300, 300, 7}));
  EXPECT_TRUE(iface.is_hosted_network());
  EXPECT_EQ(iface.my_peer_id(), entry->my_peer_id);
  EXPECT_TRUE(run_coro(h.io, iface.list_foreign_networks(), kStop).empty());
  auto key = run_coro(h.io, iface.get_peer_public_key(7), kStop);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(run_coro(h.io, iface.get_peer_public_key(8), kStop));
  EXPECT_EQ(run_coro(h.io, iface.get_peer_identity_type(7), kStop), entry->peer_map->get_peer(7)->identity_type());
  EXPECT_EQ(run_coro(h.io, iface.get_peer_identity_type(8), kStop), -1);

  ForeignNetworkRouteInterface orphan(entry->network, std::weak_ptr<peers::PeerMap>{}, h.fnm, entry->my_peer_id);
  EXPECT_TRUE(run_coro(h.io, orphan.list_peers(), kStop).empty());
  run_coro(h.io, orphan.close_peer(7), kStop);
  EXPECT_EQ(run_coro(h.io, orphan.get_peer_identity_type(7), kStop), -1);
  EXPECT_FALSE(run_coro(h.io, orphan.get_peer_public_key(7), kStop));
  EXPECT_TRUE(entry->peer_map->get_peer(7));
  run_coro(h.io, iface.close_peer(7), kStop);
  EXPECT_FALSE(entry->peer_map->get_peer(7));
}

// The hosted network's RPC transport: a send without the peer map or to a peer it does not hold fails with the
// texts its callers see; receives hand out the queued packets in order, one per caller, and fail only after the
// last of them once the sender is gone; the instance id of a member comes from its route record, none for nil.
TEST(ForeignNetworkRpcTransport, SendsOnlyOverThePeerMapAndReceivesInOrder) {
  boost::asio::io_context io;
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
  ForeignNetworkRpcTransport gone(std::weak_ptr<peers::PeerMap>{}, std::move(rx), 5);
  EXPECT_EQ(gone.my_peer_id(), 5u);
  auto packet = tunnel::ZCPacket::from_payload(std::string_view("rpc"));
  packet.fill_peer_manager_header(5, 9, tunnel::PacketType::RpcReq);
  auto unsent = run_coro(io, gone.send(std::move(packet), 9), kStop);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "anyhow error: peer map is gone");

  for (std::uint32_t n : {1u, 2u, 3u}) {
    auto p = tunnel::ZCPacket::from_payload(std::string_view("rpc"));
    p.fill_peer_manager_header(n, 5, tunnel::PacketType::RpcResp);
    ASSERT_TRUE(tx.try_send(std::move(p)));
  }
  { auto closing = std::move(tx); }
  std::vector<std::uint32_t> order;
  bool failed_last = false;
  auto take = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto got = co_await gone.recv();
      if (!got) {
        failed_last = std::holds_alternative<common::CommonError::Unknown>(got.error().value());
        co_return;
      }
      order.push_back(got.value().peer_manager_header()->from_peer_id);
    }
  };
  boost::asio::co_spawn(io, take(), boost::asio::detached);
  boost::asio::co_spawn(io, take(), boost::asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(failed_last);

  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  auto [tx2, rx2] = velmora::async::channel<tunnel::ZCPacket>(8);
  ForeignNetworkRpcTransport over_map(entry->peer_map, std::move(rx2), entry->my_peer_id);
  auto stray = tunnel::ZCPacket::from_payload(std::string_view("rpc"));
  stray.fill_peer_manager_header(entry->my_peer_id, 9, tunnel::PacketType::RpcReq);
  auto refused = run_coro(h.io, over_map.send(std::move(stray), 9), kStop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "RouteError: Some(\"peer map sengmsg directly no connected dst_peer_id: 9\")");

  auto records = std::make_shared<peers::StaticNetworkRoute>();
  entry->peer_map->add_route(records);
  peer_rpc::RoutePeerInfo nil;
  nil.set_peer_id(7);
  nil.mutable_inst_id();
  records->table().set_peer_info(nil);
  EXPECT_FALSE(run_coro(h.io, lookup_peer_instance_id(entry->peer_map, 7), kStop));
  peer_rpc::RoutePeerInfo named;
  named.set_peer_id(7);
  named.mutable_inst_id()->set_part1(0x01234567);
  named.mutable_inst_id()->set_part4(0x89abcdef);
  records->table().set_peer_info(named);
  auto id = run_coro(h.io, lookup_peer_instance_id(entry->peer_map, 7), kStop);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(id->substr(0, 8), "01234567");
  EXPECT_FALSE(run_coro(h.io, lookup_peer_instance_id(std::weak_ptr<peers::PeerMap>{}, 7), kStop));
}

// Both kinds of the peer center's access: over a peer manager of the own network and over a hosted entry.
TEST(PeerCenterAccess, BothKindsListTheirDirectPeers) {
  Hosting h;
  ManagedSpec a, b;
  a.node = {.peer_id = 21, .network = "net", .secret = "s"};
  b.node = {.peer_id = 22, .network = "net", .secret = "s"};
  h.clients.push_back(peers::pm_testing::make_managed(h.io, a));
  h.clients.push_back(peers::pm_testing::make_managed(h.io, b));
  ASSERT_EQ(text(peers::pm_testing::connect(h.io, h.clients[0], h.clients[1]).second), "ok");
  peer_center::PeerManagerPeerAccess own(h.clients[0].pm);
  EXPECT_EQ(own.my_peer_id(), 21u);
  EXPECT_TRUE(own.rpc_manager().lock());
  auto direct = run_coro(h.io, own.list_direct_peers(), kStop);
  ASSERT_EQ(direct.direct_peers().size(), 1u);
  EXPECT_GE(direct.direct_peers().at(22).latency_ms(), 1);

  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ForeignEntryPeerAccess hosted(entry->peer_map, entry->entry_ctx, entry->rpc_manager);
  EXPECT_EQ(hosted.my_peer_id(), entry->my_peer_id);
  auto members = run_coro(h.io, hosted.list_direct_peers(), kStop);
  EXPECT_EQ(members.direct_peers().size(), 1u);
  EXPECT_TRUE(members.direct_peers().contains(7));
  // The member's own side: its link to the public node (in its foreign-network client's peer map, under the
  // entry's id) is one of its direct peers, as its route counts it.
  peer_center::PeerManagerPeerAccess member(h.clients.back().pm);
  auto of_member = run_coro(h.io, member.list_direct_peers(), kStop);
  ASSERT_EQ(of_member.direct_peers().size(), 1u);
  ASSERT_TRUE(of_member.direct_peers().contains(entry->my_peer_id));
  EXPECT_GE(of_member.direct_peers().at(entry->my_peer_id).latency_ms(), 1);
  // A released manager leaves an access that answers empty and has no RPC manager.
  h.clients[0].pm.reset();
  EXPECT_FALSE(own.rpc_manager().lock());
  EXPECT_TRUE(run_coro(h.io, own.list_direct_peers(), kStop).direct_peers().empty());
}

// A direct attempt whose tunnel reached a member of a network this node hosts: the own peer map and the
// foreign-network client know nothing of it, so the close is found in the hosted network's peer map.
TEST(ForeignNetworkMembers, AConnectionThatReachedAHostedMemberIsClosedInItsNetworksPeerMap) {
  Hosting h;
  ASSERT_EQ(text(h.join(7, "alpha", "alpha-secret")), "ok");
  auto entry = h.fnm->foreign_network_entry_get("alpha");
  ASSERT_TRUE(entry);
  auto member = entry->peer_map->get_peer(7);
  ASSERT_TRUE(member);
  const auto ids = member->conn_ids();
  ASSERT_EQ(ids.size(), 1u);

  connector::PeerManagerDirectPeers direct(h.pub.pm);
  velmora::log::ScopedLogCapture capture;
  auto unknown = run_coro(h.io, direct.close_peer_conn(7, common::Uuid::new_v4()), kStop);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(std::holds_alternative<common::CommonError::NotFound>(unknown.error().value()));
  auto stranger = run_coro(h.io, direct.close_peer_conn(55, ids.front()), kStop);
  EXPECT_FALSE(stranger);
  EXPECT_EQ(capture.count("close_peer_conn in foreign network manager done: Err(NotFound)"), 2u);

  auto closed = run_coro(h.io, direct.close_peer_conn(7, ids.front()), kStop);
  EXPECT_TRUE(closed) << (closed ? "" : closed.error().debug());
  EXPECT_EQ(capture.count("close_peer_conn in peer map: Err(NotFound)"), 3u);
  EXPECT_EQ(capture.count("close_peer_conn in foreign network manager done: Ok(())"), 1u);
  h.settle();
  auto after = entry->peer_map->get_peer(7);
  EXPECT_TRUE(!after || after->conn_ids().empty());
}

}  // namespace
}  // namespace tarnwick::foreign_network
