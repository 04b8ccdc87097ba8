// Admission of handshaken connections: the own-network test, MeshPeer's identity and key checks, the peer map's
// events and alive-connection record, close handling; and the pinger's schedule and closing rule on the manual
// clock.
#include "peer_test_support.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <span>
#include <thread>


#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/reserved_peer_ids.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peers {
namespace {

using namespace peer_testing;

std::vector<std::string> drain_events(global_ctx::EventReceiver& rx) {
  std::vector<std::string> names;
  while (auto e = rx.try_recv()) names.push_back(global_ctx::debug_string(*e).substr(0, global_ctx::debug_string(*e).find('(')));
  return names;
}

struct MapFixture {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 1});
  Node b = make_node({.peer_id = 2});
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> received;
  std::shared_ptr<PeerMap> map;  // b's map

  MapFixture() {
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(64);
    received.emplace(std::move(rx));
    map = std::make_shared<PeerMap>(std::move(tx), b.ctx, io.get_executor(), 2);
  }
  // A connection from `from` to b, handshaken; its server side.
  PeerConnPtr accepted(Node& from, std::vector<PeerConnPtr>& keep) {
    Pair p = connect(io, from, b);
    auto [c, s] = handshake(io, p);
    EXPECT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
    keep.push_back(p.client);
    return p.server;
  }
  CommonResult<void> admit(PeerConnPtr conn) {
    return run_coro(io, map->add_new_peer_conn(std::move(conn)), {.after_done = velmora::testing::AfterDone::Stop});
  }
};

TEST(PeerMap, FirstConnectionAddsThePeerAndLaterOnesJoinIt) {
  MapFixture f;
  auto events = f.b.ctx->subscribe();
  std::vector<PeerConnPtr> clients;
  ASSERT_TRUE(f.admit(f.accepted(f.a, clients)));
  EXPECT_EQ(drain_events(events), (std::vector<std::string>{"PeerConnAdded", "PeerAdded"}));
  ASSERT_TRUE(f.admit(f.accepted(f.a, clients)));
  EXPECT_EQ(drain_events(events), (std::vector<std::string>{"PeerConnAdded"}));
  auto peer = f.map->get_peer(1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->conn_count(), 2u);
  EXPECT_EQ(peer->identity_type(), 0);
  EXPECT_EQ(f.map->list_peer_conns(1).size(), 2u);
  EXPECT_EQ(f.map->list_peers(), std::vector<std::uint32_t>{1});

  // Sending to the peer picks a connection and keeps it as the default.
  auto sent = run_coro(f.io, f.map->send_msg_directly(tunnel::ZCPacket::from_payload(std::string_view("x")), 1),
                       {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_TRUE(sent);
  EXPECT_TRUE(peer->default_conn_id());
  auto none = run_coro(f.io, f.map->send_msg_directly(tunnel::ZCPacket::from_payload(std::string_view("x")), 9),
                       {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(error_of(none),
            CommonError(CommonError::RouteError{"peer map sengmsg directly no connected dst_peer_id: 9"}).message());

  // To the node itself: handed to its own packet channel.
  auto to_self = run_coro(f.io, f.map->send_msg_directly(tunnel::ZCPacket::from_payload(std::string_view("me")), 2),
                          {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_TRUE(to_self);
  f.io.restart();
  f.io.poll();
  EXPECT_TRUE(f.received->try_recv());
  EXPECT_TRUE(f.map->has_peer(2));
  EXPECT_TRUE(f.map->has_peer(1));
  EXPECT_FALSE(f.map->has_peer(9));
}

// A send takes the stored default connection while the table still holds it, and otherwise the connection of
// lowest mean latency, which then becomes the default; a timer drops the default every 5 s while there are several.
// The choice is remembered between sends, so each change of the table and the timer must give what that rule gives.
TEST(MeshPeer, EachSendTakesTheConnectionTheRuleNamesAcrossChangesOfTheConnectionSet) {
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  clock.attach(io);
  Node a = make_node({.peer_id = 1}, clock);
  Node b = make_node({.peer_id = 2}, clock);
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(64);
  auto map = std::make_shared<PeerMap>(std::move(tx), b.ctx, io.get_executor(), 2);
  std::vector<PeerConnPtr> clients;
  std::map<char, PeerConnPtr> conns;  // b's side of each connection from a, by name
  const auto run = [&io] {
    io.restart();
    io.poll();
  };
  const auto set_latency = [&](char name, std::uint32_t us) {
    for (std::uint32_t i = 0; i < LatencyWindow::size(); ++i) conns.at(name)->latency_window()->push(us);
  };
  const auto admit = [&](char name, std::uint32_t latency_us) {
    Pair p = connect(io, a, b);
    auto [c, s] = handshake(io, p);
    ASSERT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
    clients.push_back(p.client);
    conns[name] = p.server;
    set_latency(name, latency_us);
    ASSERT_TRUE(run_coro(io, map->add_new_peer_conn(p.server), {.after_done = velmora::testing::AfterDone::Stop}));
  };
  std::vector<PeerConnPtr> gone;  // closed ones stay alive, as with any other holder (a listing, a task)
  const auto close = [&](char name) {
    conns.at(name)->notify_closed();
    gone.push_back(conns.at(name));
    conns.erase(name);
    run();
  };
  std::uint64_t sends = 0;
  // Sends one packet (by turns through the plain call and the awaited one) and names the connection that carried
  // it: the one whose sent-packet count grew.
  const auto sent_through = [&]() -> std::optional<char> {
    std::map<char, std::uint64_t> before;
    for (const auto& [name, conn] : conns) before[name] = conn->get_conn_info().stats().tx_packets();
    auto peer = map->get_peer(1);
    if (!peer) return std::nullopt;
    auto packet = tunnel::ZCPacket::from_payload(std::string_view("which"));
    std::optional<CommonResult<void>> sent;
    if (++sends % 2 == 0) sent = peer->try_send_msg_now(packet);
    if (!sent) sent = run_coro(io, peer->send_msg(std::move(packet)), {.after_done = velmora::testing::AfterDone::Stop});
    run();
    if (!*sent) {
      EXPECT_EQ(error_of(*sent), CommonError(CommonError::PeerNoConnectionError{1}).message());
      return std::nullopt;
    }
    std::optional<char> carrier;
    for (const auto& [name, conn] : conns) {
      const std::uint64_t grew = conn->get_conn_info().stats().tx_packets() - before[name];
      EXPECT_LE(grew, 1u) << name;
      if (grew == 1) {
        EXPECT_FALSE(carrier) << "sent twice";
        carrier = name;
      }
    }
    EXPECT_TRUE(carrier) << "sent through no connection of the table";
    if (carrier) {
      EXPECT_EQ(peer->default_conn_id(), conns.at(*carrier)->conn_id());
    }
    return carrier;
  };

  struct Step {
    std::string what;
    std::function<void()> change;
    std::optional<char> carrier;  // none: no connection is left
  };
  const Step steps[] = {
      {"three connections: the lowest latency", [&] { admit('x', 300); admit('y', 100); admit('z', 200); }, 'y'},
      {"the same again", [] {}, 'y'},
      {"a lower latency elsewhere leaves the default", [&] { set_latency('x', 50); }, 'y'},
      {"the default closes: the lowest of the others", [&] { close('y'); }, 'x'},
      {"a faster new connection leaves the default", [&] { admit('w', 10); }, 'x'},
      {"a connection other than the default closes", [&] { close('z'); }, 'x'},
      {"the timer drops the default: the lowest again", [&] { clock.advance(std::chrono::seconds(5)); }, 'w'},
      {"the new default closes", [&] { close('w'); }, 'x'},
      {"the last one closes", [&] { close('x'); }, std::nullopt},
      {"a connection after none", [&] { admit('v', 400); }, 'v'},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(sent_through(), step.carrier);
  }
  clock.detach(io);
}

TEST(PeerMap, ConnectionsOfOnePeerMustShareKeyAndIdentity) {
  MapFixture f;
  std::vector<PeerConnPtr> clients;
  Node legacy = make_node({.peer_id = 1, .secure = false});
  ASSERT_TRUE(f.admit(f.accepted(legacy, clients)));
  auto events = f.b.ctx->subscribe();
  auto refused = f.admit(f.accepted(f.a, clients));
  EXPECT_EQ(error_of(refused), CommonError(CommonError::SecretKeyError{
                                                "peer public key mismatch. peer_id: 1, existing_len: 0, new_len: 32"})
                                   .message());
  EXPECT_TRUE(drain_events(events).empty());
  EXPECT_EQ(f.map->get_peer(1)->conn_count(), 1u);


  // The identity type is checked first: a node of another network without a secret is a Credential peer.
  // Its connections live on g's io_context, so they are kept after g is made and go before it.
  MapFixture g;
  std::vector<PeerConnPtr> g_clients;
  ASSERT_TRUE(g.admit(g.accepted(g.a, g_clients)));
  Node stranger = make_node({.peer_id = 1, .network = "elsewhere", .secret = std::nullopt});
  auto mismatch = g.admit(g.accepted(stranger, g_clients));
  EXPECT_EQ(error_of(mismatch),
            CommonError(CommonError::SecretKeyError{"peer identity type mismatch. peer: Admin, conn: Credential"})
                .message());
}

TEST(PeerMap, AdmissionGivesEachNetworkOneReceiveBucket) {
  constexpr std::uint64_t kNoLimit = UINT64_MAX;
  struct Case {
    const char* name;
    std::uint64_t instance_limit;
    std::uint64_t foreign_limit;
    std::string peer_network;
    std::optional<std::string> bucket;  // the name the bucket is shared under; none: no limiter
    std::uint64_t capacity = 0;
  };
  const std::vector<Case> cases = {
      {"own network below the floor", 1000, kNoLimit, "net", "instance:recv", 8196},
      {"own network above it", 100000, kNoLimit, "net", "instance:recv", 100000},
      {"own network without limit", kNoLimit, 5000, "net", std::nullopt},
      {"other network", kNoLimit, 5000, "other", "other:recv", 8196},
      {"other network without limit", 1000, kNoLimit, "other", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MapFixture f;
    auto flags = f.b.ctx->get_flags();
    flags.set_instance_recv_bps_limit(tc.instance_limit);
    flags.set_foreign_relay_bps_limit(tc.foreign_limit);
    f.b.ctx->set_flags(flags);
    Node from = make_node({.peer_id = 1, .network = tc.peer_network});
    std::vector<PeerConnPtr> clients;
    // Two connections of one peer share the one bucket.
    ASSERT_TRUE(f.admit(f.accepted(from, clients)));
    ASSERT_TRUE(f.admit(f.accepted(from, clients)));
    ASSERT_EQ(f.map->get_peer(1)->conn_count(), 2u);
    auto& buckets = f.b.ctx->token_buckets();
    ASSERT_EQ(buckets.size(), tc.bucket ? 1u : 0u);
    if (!tc.bucket) continue;
    // Asked with other settings, the table hands out the bucket admission made, with its settings.
    auto bucket = buckets.token_bucket_for_name(f.io.get_executor(), *tc.bucket, {1, 1, std::chrono::milliseconds(10)});
    EXPECT_EQ(buckets.size(), 1u);
    EXPECT_EQ(bucket->config().capacity, tc.capacity);
    EXPECT_EQ(bucket->config().refill_rate, tc.capacity);
    EXPECT_EQ(bucket->config().refill_interval, std::chrono::milliseconds(10));
    if (tc.capacity != 8196) continue;
    // A received packet takes its length from the bucket (a refill of what it took needs about 0.4 s).
    const std::uint64_t before = bucket->available();
    auto packet = tunnel::ZCPacket::from_payload(std::string(3000, 'x'));
    packet.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
    const std::size_t length = packet.size();
    ASSERT_TRUE(run_coro(f.io, clients.front()->sink().send(std::move(packet)),
                         {.after_done = velmora::testing::AfterDone::Stop}));
    auto got = run_coro(f.io, f.received->recv(), {.after_done = velmora::testing::AfterDone::Stop});
    ASSERT_TRUE(got.has_value());
    f.io.restart();
    f.io.poll();
    EXPECT_LE(bucket->available() + length, before + 200);
  }
}

TEST(PeerMap, ClosingTheLastConnectionResetsTheIdentityAndTheCleanUpRemovesThePeer) {
  MapFixture f;
  std::vector<PeerConnPtr> clients;
  auto conn = f.accepted(f.a, clients);
  ASSERT_TRUE(f.admit(conn));
  auto peer = f.map->get_peer(1);
  EXPECT_TRUE(peer->public_key());
  auto events = f.b.ctx->subscribe();
  conn->notify_closed();
  conn.reset();
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(drain_events(events), (std::vector<std::string>{"PeerConnRemoved"}));
  EXPECT_EQ(peer->conn_count(), 0u);
  EXPECT_EQ(peer->identity_type(), -1);
  EXPECT_FALSE(peer->public_key());
  // Another kind of connection for the same id is accepted now.
  Node legacy = make_node({.peer_id = 1, .secure = false});
  ASSERT_TRUE(f.admit(f.accepted(legacy, clients)));
  EXPECT_EQ(drain_events(events), (std::vector<std::string>{"PeerConnAdded"}));

  f.map->clean_peer_without_conn();
  EXPECT_TRUE(f.map->get_peer(1));  // it has an open connection
  f.map->close_peer(1);
  peer.reset();
  EXPECT_EQ(drain_events(events), (std::vector<std::string>{"PeerRemoved", "PeerConnRemoved"}));
  f.map->close_peer(42);
  EXPECT_EQ(drain_events(events), (std::vector<std::string>{"PeerRemoved"}));
}

TEST(PeerMap, ClientConnectionsAreListedUnderTheirUrlUntilTheyClose) {
  boost::asio::io_context io;
  Node a = make_node({.peer_id = 1});
  Node b = make_node({.peer_id = 2});
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(64);
  auto map = std::make_shared<PeerMap>(std::move(tx), a.ctx, io.get_executor(), 1);
  std::vector<Pair> pairs;
  for (int i = 0; i < 2; ++i) {
    pairs.push_back(connect(io, a, b));
    auto [c, s] = handshake(io, pairs.back());
    ASSERT_TRUE(c && s);
    ASSERT_TRUE(run_coro(io, map->add_new_peer_conn(pairs.back().client), {.after_done = velmora::testing::AfterDone::Stop}));
  }
  std::size_t listed = 0;
  for (const auto& [url, ids] : map->alive_conns()) listed += ids.size();
  EXPECT_EQ(listed, 2u);
  velmora::log::ScopedLogCapture capture;
  pairs[0].client->notify_closed();
  io.restart();
  io.poll();
  listed = 0;
  for (const auto& [url, ids] : map->alive_conns()) {
    listed += ids.size();
    EXPECT_EQ(ids, std::vector<PeerConnId>{pairs[1].client->conn_id()});
  }
  EXPECT_EQ(listed, 1u);
  // The line names the connection that closed.
  std::vector<std::string> closed;
  for (const auto& r : capture.records()) {
    if (r.message == "peer conn is closed, current alive conns: 1") closed.push_back(r.field("conn_id"));
  }
  EXPECT_EQ(closed, std::vector<std::string>{common::to_string(pairs[0].client->conn_id())});
}

TEST(PeerMap, DeliveriesToTheNodeItselfAreBounded) {
  MapFixture f;  // its channel holds 64 packets and nobody reads it
  auto sent = run_coro(f.io, [](PeerMap& map) -> awaitable<std::size_t> {
    std::size_t ok = 0;
    for (int i = 0; i < 1100; ++i) {
      if (co_await map.send_msg_directly(tunnel::ZCPacket::from_payload(std::string_view("me")), 2)) ++ok;
    }
    co_return ok;
  }(*f.map), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_EQ(sent, 1100u);  // the sender always sees success
  // At most 1,024 wait for room (behind the 64 the channel holds); the rest were dropped and counted.
  const auto dropped = f.map->dropped_self_deliveries();
  EXPECT_GT(dropped, 0u);
  std::size_t delivered = 0;
  for (;;) {
    f.io.restart();
    f.io.poll();
    if (!f.received->try_recv()) break;
    ++delivered;
  }
  EXPECT_LE(delivered, 64u + 1024u);
  EXPECT_EQ(delivered + dropped, 1100u);
}

// Packets to the node itself arrive in the order they were sent, also across a full channel: those that found
// room went straight in, the rest waited for room behind them, and once the backlog is gone they go straight in
// again.
TEST(PeerMap, DeliveriesToTheNodeItselfKeepTheirOrder) {
  MapFixture f;  // its channel holds 64 packets
  const auto send = [&](int from, int count) {
    run_coro(f.io, [](PeerMap& map, int first, int n) -> awaitable<void> {
      for (int i = first; i < first + n; ++i) {
        auto sent = co_await map.send_msg_directly(tunnel::ZCPacket::from_payload(std::to_string(i)), 2);
        EXPECT_TRUE(sent);
      }
    }(*f.map, from, count), {.after_done = velmora::testing::AfterDone::Stop});
  };
  std::vector<int> order;
  const auto drain = [&] {
    for (;;) {
      f.io.restart();
      f.io.poll();
      auto packet = f.received->try_recv();
      if (!packet) break;
      const auto payload = packet->payload();
      order.push_back(std::stoi(std::string(payload.begin(), payload.end())));
    }
  };
  send(0, 100);
  drain();
  send(100, 3);
  drain();
  std::vector<int> expected(103);
  for (int i = 0; i < 103; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(f.map->dropped_self_deliveries(), 0u);
}

TEST(PeerMap, LookupsAskTheNewestRouteFirst) {
  MapFixture f;
  std::vector<PeerConnPtr> clients;
  ASSERT_TRUE(f.admit(f.accepted(f.a, clients)));
  auto older = std::make_shared<StaticRoute>();
  older->set_next_hop(30, 1);
  older->set_next_hop(40, 1);
  older->set_ipv4_owner(boost::asio::ip::make_address_v4("10.0.0.30"), 30);
  api::instance::Route r;
  r.set_peer_id(30);
  older->add_route(r);
  auto newer = std::make_shared<StaticRoute>();
  newer->set_next_hop(40, 9);
  newer->set_next_hop(1, 5, NextHopPolicy::LeastCost);
  auto run = [&](auto op) { return run_coro(f.io, std::move(op), {.after_done = velmora::testing::AfterDone::Stop}); };
  EXPECT_FALSE(run(f.map->get_gateway_peer_id(30, NextHopPolicy::LeastHop)));  // no route yet
  EXPECT_TRUE(run(f.map->list_routes()).empty());
  f.map->add_route(std::make_shared<InertRoute>());
  f.map->add_route(older);
  f.map->add_route(newer);
  EXPECT_EQ(run(f.map->get_gateway_peer_id(2, NextHopPolicy::LeastCost)), std::optional<std::uint32_t>(2));  // self
  EXPECT_EQ(run(f.map->get_gateway_peer_id(1, NextHopPolicy::LeastHop)), std::optional<std::uint32_t>(1));   // direct
  EXPECT_EQ(run(f.map->get_gateway_peer_id(1, NextHopPolicy::LeastCost)), std::optional<std::uint32_t>(5));  // cheaper
  EXPECT_EQ(run(f.map->get_gateway_peer_id(40, NextHopPolicy::LeastHop)), std::optional<std::uint32_t>(9));  // newest
  EXPECT_EQ(run(f.map->get_gateway_peer_id(30, NextHopPolicy::LeastHop)), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(run(f.map->get_gateway_peer_id(77, NextHopPolicy::LeastHop)));
  EXPECT_EQ(run(f.map->get_peer_id_by_ipv4(boost::asio::ip::make_address_v4("10.0.0.30"))),
            std::optional<std::uint32_t>(30));
  EXPECT_TRUE(run(f.map->list_routes()).empty());  // the newest route's list only
  EXPECT_FALSE(run(f.map->get_route_peer_info(30)));
  EXPECT_EQ(run(f.map->get_route_public_server_mark(30)), PublicServerMark::NoRecord);
}

// A route that only answers records: the public-server mark is read from the record it gives.
class RecordOnlyRoute final : public RouteProvider {
 public:
  std::map<std::uint32_t, peer_rpc::RoutePeerInfo> records;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_next_hop_with_policy(std::uint32_t, NextHopPolicy) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv4(boost::asio::ip::address_v4) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<std::uint32_t>> get_peer_id_by_ipv6(boost::asio::ip::address_v6) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override { co_return std::vector<api::instance::Route>{}; }
  boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> get_peer_info(std::uint32_t peer_id) override {
    auto it = records.find(peer_id);
    if (it == records.end()) co_return std::nullopt;
    co_return it->second;
  }
};

// The address look-up as a plain call gives the awaited look-up's answer wherever it answers, and declines as soon
// as a route before the answering one can only answer by awaiting (that route might own the address).
TEST(PeerMap, ThePlainAddressLookupAgreesWithTheAwaitedOneOrDeclines) {
  MapFixture f;
  auto older = std::make_shared<StaticRoute>();
  older->set_ipv4_owner(boost::asio::ip::make_address_v4("10.0.0.30"), 30);
  older->set_ipv4_owner(boost::asio::ip::make_address_v4("10.0.0.40"), 4);
  auto newer = std::make_shared<StaticRoute>();
  newer->set_ipv4_owner(boost::asio::ip::make_address_v4("10.0.0.40"), 9);
  struct Case {
    const char* addr;
    PeerLookup plain;
    std::optional<std::uint32_t> owner;
  };
  auto check = [&](std::span<const Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.addr);
      const auto addr = boost::asio::ip::make_address_v4(c.addr);
      std::uint32_t found = 0;
      const PeerLookup plain = f.map->try_peer_id_by_ipv4_now(addr, found);
      EXPECT_EQ(plain, c.plain);
      const auto awaited =
          run_coro(f.io, f.map->get_peer_id_by_ipv4(addr), {.after_done = velmora::testing::AfterDone::Stop});
      EXPECT_EQ(awaited, c.owner);
      if (plain == PeerLookup::Found) {
        EXPECT_EQ(std::optional<std::uint32_t>(found), awaited);
      }
      if (plain == PeerLookup::Absent) {
        EXPECT_FALSE(awaited);
      }
    }
  };
  const Case none[] = {{"10.0.0.30", PeerLookup::Absent, std::nullopt}};
  check(none);
  f.map->add_route(std::make_shared<InertRoute>());
  f.map->add_route(older);
  f.map->add_route(newer);
  const Case plain_routes[] = {
      {"10.0.0.40", PeerLookup::Found, 9},   // the newest route's owner
      {"10.0.0.30", PeerLookup::Found, 30},  // the older route's, the newer one has none
      {"10.0.0.77", PeerLookup::Absent, std::nullopt},
  };
  check(plain_routes);
  f.map->add_route(std::make_shared<RecordOnlyRoute>());  // answers only by awaiting
  const Case behind_an_awaiting_route[] = {
      {"10.0.0.40", PeerLookup::Unanswered, 9},
      {"10.0.0.77", PeerLookup::Unanswered, std::nullopt},
  };
  check(behind_an_awaiting_route);
}

// Routes installed while other threads look addresses up: each look-up reads one whole list, newest route first.
// Every route owns one shared address, so its answer is the newest route installed so far and never goes back to
// an older one; every route also owns an address of its own, so the oldest route's address is answered as soon
// as any route is seen (a list without the older routes would miss it).
TEST(PeerMap, RoutesInstalledWhileOtherThreadsLookUpAreSeenWholeAndNewestFirst) {
  MapFixture f;
  constexpr std::uint32_t kRoutes = 300;
  const auto shared_addr = boost::asio::ip::make_address_v4("10.0.0.1");
  auto own_addr = [](std::uint32_t k) { return boost::asio::ip::address_v4(0x0A010000u + k); };
  std::vector<std::shared_ptr<StaticRoute>> routes;
  for (std::uint32_t k = 1; k <= kRoutes; ++k) {
    auto route = std::make_shared<StaticRoute>();
    route->set_ipv4_owner(shared_addr, k);
    route->set_ipv4_owner(own_addr(k), k);
    routes.push_back(std::move(route));
  }
  std::atomic<bool> installing{true};
  std::atomic<std::uint32_t> backwards{0}, missing_oldest{0}, lookups{0}, started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::uint32_t last = 0;
      started.fetch_add(1);
      for (;;) {
        const bool was_installing = installing.load();
        std::uint32_t id = 0;
        if (f.map->try_peer_id_by_ipv4_now(shared_addr, id) == PeerLookup::Found) {
          if (id < last) backwards.fetch_add(1);
          last = id;
          std::uint32_t oldest = 0;
          if (f.map->try_peer_id_by_ipv4_now(own_addr(1), oldest) != PeerLookup::Found || oldest != 1) {
            missing_oldest.fetch_add(1);
          }
        }
        lookups.fetch_add(1);
        if (!was_installing) break;
      }
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  for (const auto& route : routes) f.map->add_route(route);
  installing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_EQ(missing_oldest.load(), 0u);
  EXPECT_GT(lookups.load(), 0u);
  std::uint32_t id = 0;
  ASSERT_EQ(f.map->try_peer_id_by_ipv4_now(shared_addr, id), PeerLookup::Found);
  EXPECT_EQ(id, kRoutes);
  EXPECT_EQ(f.map->routes_snapshot().size(), kRoutes);
}

TEST(PeerMap, ThePublicServerMarkComesFromTheNewestRouteWithARecord) {
  MapFixture f;
  const auto record = [](std::uint32_t id, std::optional<bool> public_server) {
    peer_rpc::RoutePeerInfo info;
    info.set_peer_id(id);
    if (public_server) info.mutable_feature_flag()->set_is_public_server(*public_server);
    return info;
  };
  auto older = std::make_shared<StaticRoute>();
  older->set_peer_info(record(10, true));
  older->set_peer_info(record(11, true));
  older->set_peer_info(record(12, false));
  auto newer = std::make_shared<RecordOnlyRoute>();
  newer->records[11] = record(11, std::nullopt);  // a record without flags ends the search
  newer->records[12] = record(12, true);
  newer->records[13] = record(13, false);
  f.map->add_route(older);
  f.map->add_route(newer);
  auto run = [&](auto op) { return run_coro(f.io, std::move(op), {.after_done = velmora::testing::AfterDone::Stop}); };
  const std::pair<std::uint32_t, PublicServerMark> cases[] = {
      {10, PublicServerMark::PublicServer},   {11, PublicServerMark::NoFeatureFlags},
      {12, PublicServerMark::PublicServer},   {13, PublicServerMark::NotPublicServer},
      {14, PublicServerMark::NoRecord},
  };
  for (const auto& [peer, mark] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(run(f.map->get_route_public_server_mark(peer)), mark);
    // The same answer as the whole record gives.
    auto info = run(f.map->get_route_peer_info(peer));
    EXPECT_EQ(info.has_value(), mark != PublicServerMark::NoRecord);
    if (info) {
      EXPECT_EQ(info->has_feature_flag(), mark != PublicServerMark::NoFeatureFlags);
    }
  }
}

TEST(OwnNetworkAdmission, SecureModeAndIdentityMustMatch) {
  struct Case {
    const char* name;
    NodeSpec client;
    NodeSpec server;
    std::string error;  // "" = admitted
  };
  const std::string mode = "secret key error: same-network peers must use the same secure mode";
  const std::string identity = "secret key error: network identity not match";
  const std::vector<Case> cases = {
      {"noise, same secret", {.peer_id = 1}, {.peer_id = 2}, ""},
      {"legacy, same secret", {.peer_id = 1, .secure = false}, {.peer_id = 2, .secure = false}, ""},
      {"legacy client to a secure server", {.peer_id = 1, .secure = false}, {.peer_id = 2}, mode},
      {"legacy, other secret", {.peer_id = 1, .secret = "x", .secure = false}, {.peer_id = 2, .secure = false},
       identity},
      {"legacy without secret to a node with one", {.peer_id = 1, .secret = std::nullopt, .secure = false},
       {.peer_id = 2, .secure = false}, identity},
      {"legacy, neither has a secret", {.peer_id = 1, .secret = std::nullopt, .secure = false},
       {.peer_id = 2, .secret = std::nullopt, .secure = false}, ""},
      {"legacy, other network", {.peer_id = 1, .network = "n2", .secure = false}, {.peer_id = 2, .secure = false},
       identity},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    Node a = make_node(tc.client);
    Node b = make_node(tc.server);
    Pair p = connect(io, a, b);
    auto [c, s] = handshake(io, p);
    ASSERT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
    auto checked = check_own_network_conn(*b.ctx, *p.server);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), tc.error);
  }
}

TEST(ReservedPeerIds, OneIdPerForeignNetworkNeverZeroNorOurOwn) {
  std::vector<std::uint32_t> draws = {0, 2, 2, 99, 5, 1234};
  std::size_t next = 0;
  ReservedPeerIds ids([&] { return draws[next++ % draws.size()]; });
  EXPECT_EQ(ids.get_or_reserve("other", 2), 99u);  // 0 and the own id 2 are drawn again
  EXPECT_EQ(ids.get_or_reserve("other", 2), 99u);
  EXPECT_EQ(ids.get_or_reserve("third", 2), 5u);
  ids.release("other");
  EXPECT_FALSE(ids.get("other"));
  EXPECT_EQ(ids.get_or_reserve("other", 2), 1234u);
  EXPECT_EQ(ids.len(), 2u);
}

TEST(ReservedPeerIds, TheServerHookPicksTheIdOfTheClientsNetwork) {
  boost::asio::io_context io;
  Node server = make_node({.peer_id = 2});
  auto reserved = std::make_shared<ReservedPeerIds>([] { return 4242u; });
  struct Case {
    const char* name;
    std::string client_network;
    std::optional<std::uint32_t> in_foreign_manager;
    std::uint32_t own_id_after;
    std::optional<std::string> reservation;
  };
  const std::vector<Case> cases = {
      {"own network", "net", std::nullopt, 2, std::nullopt},
      {"known foreign network", "theirs", 77, 77, std::nullopt},
      {"unknown foreign network", "theirs", std::nullopt, 4242, "theirs"},
  };
  std::uint32_t client_id = 10;  // one per case: the server keeps a session per (peer, network)
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node client = make_node({.peer_id = client_id++, .network = tc.client_network});
    auto used = std::make_shared<std::optional<std::string>>();
    auto hook = choose_foreign_network_peer_id(
        server.ctx, [&](const std::string&) { return tc.in_foreign_manager; }, reserved, used);
    Pair p = connect(io, client, server);
    auto [c, s] = handshake(io, p, hook);
    ASSERT_TRUE(c && s) << error_of(c) << " / " << error_of(s);
    EXPECT_EQ(p.server->my_peer_id(), tc.own_id_after);
    EXPECT_EQ(p.client->peer_id(), std::optional<std::uint32_t>(tc.own_id_after));
    EXPECT_EQ(*used, tc.reservation);
  }
}

TEST(PingIntervalController, BacksOffOnAHealthyIdleConnection) {
  struct Case {
    const char* name;
    bool lower;
    std::vector<std::uint64_t> ticks;
  };
  const std::vector<Case> cases = {
      {"never lowered", false, {1, 3, 7, 15, 31, 63, 95, 127}},
      {"always lowered", true, {1, 3, 7, 15, 23, 31, 39, 47}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto throughput = std::make_shared<tunnel::Throughput>();
    auto losses = std::make_shared<std::atomic<std::uint32_t>>(0);
    PingIntervalController c(throughput, losses, velmora::async::real_clock(), [&] { return tc.lower; });
    std::vector<std::uint64_t> pinged;
    while (pinged.size() < tc.ticks.size()) {
      c.tick();
      if (c.should_ping()) pinged.push_back(c.logic_time());
    }
    EXPECT_EQ(pinged, tc.ticks);
  }
}

TEST(PingIntervalController, LossOrOneWayTrafficPingsAtTheNextTick) {
  auto throughput = std::make_shared<tunnel::Throughput>();
  auto losses = std::make_shared<std::atomic<std::uint32_t>>(0);
  PingIntervalController c(throughput, losses, velmora::async::real_clock(), [] { return false; });
  for (int i = 0; i < 20; ++i) {
    c.tick();
    (void)c.should_ping();
  }
  EXPECT_GE(c.backoff_idx(), 4);
  throughput->record_tx(100);  // out, nothing back
  c.tick();
  EXPECT_TRUE(c.should_ping());
  losses->store(1);
  for (int i = 0; i < 3; ++i) {
    c.tick();
    EXPECT_TRUE(c.should_ping());
  }
}

TEST(PeerConnPinger, ASilentPeerIsClosedAtTheFifthFailedPing) {
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  clock.attach(io);
  Node a = make_node({.peer_id = 1, .secure = false}, clock);
  auto [ta, tb] = tunnel::create_ring_tunnel_pair();
  auto conn = PeerConn::create(1, a.ctx, std::move(ta), std::nullopt, a.store, io.get_executor());
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
  conn->start_recv_loop(std::move(tx), nullptr);
  conn->start_pingpong([] { return false; });
  auto counters = ControlCounters::of(a.ctx->stats(), "");
  velmora::log::ScopedLogCapture capture;
  // Pings leave every second once the first one failed; the fifth failure comes 2 s after the fifth ping.
  clock.advance(std::chrono::milliseconds(5500));
  EXPECT_FALSE(conn->is_closed());
  EXPECT_EQ(conn->loss_rate_percent(), 100u);
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(conn->is_closed());
  EXPECT_GE(counters.packets_tx.get(), 5u);
  EXPECT_EQ(counters.bytes_tx.get(), 40 * counters.packets_tx.get());
  // The trace lines of each ping and of each result carry the outcome, the pinger and the loss rate.
  std::size_t waits = 0;
  std::size_t results = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "wait ping response done") {
      ++waits;
      EXPECT_EQ(r.field("resp"), "Err(Elapsed(()))");
    } else if (r.message == "pingpong task recv pingpong_once result") {
      ++results;
      EXPECT_EQ(r.field("ret"), "Err(" + wait_resp_error("wait ping response timeout").debug() + ")");
      EXPECT_EQ(r.field("self"), "PeerConnPinger { my_peer_id: 1, peer_id: 0 }");  // no handshake: no peer id
      EXPECT_EQ(r.field("loss_rate_1"), "1.000000");
    }
  }
  EXPECT_GE(waits, 5u);
  EXPECT_GE(results, 5u);
  clock.detach(io);
}

}  // namespace
}  // namespace tarnwick::peers
