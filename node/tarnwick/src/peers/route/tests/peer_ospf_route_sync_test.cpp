// Routes of several nodes synchronising over the RPC framework on a manual clock; the peer manager is a small fake
// of the route interface and the peer network a table of in-memory inboxes.
#include "route_test_support.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct FakeNetwork {
  std::map<std::uint32_t, velmora::async::UnboundedSender<tunnel::ZCPacket>> inboxes;
  std::set<std::uint32_t> unreachable;                      // sends to these fail at once
  std::vector<std::pair<std::uint32_t, std::int64_t>> sends;  // (dst, monotonic ms) of every RPC packet
  velmora::async::Clock* clock = nullptr;
  velmora::async::Duration latency{0};  // of every delivery, on the clock
};

class FakeTransport final : public rpc::PeerRpcTransport {
 public:
  FakeTransport(std::uint32_t id, std::shared_ptr<FakeNetwork> net) : id_(id), net_(std::move(net)) {
    auto [tx, rx] = velmora::async::unbounded_channel<tunnel::ZCPacket>();
    net_->inboxes.emplace(id, std::move(tx));
    inbox_ = std::make_unique<velmora::async::Receiver<tunnel::ZCPacket>>(std::move(rx));
  }
  std::uint32_t my_peer_id() const override { return id_; }
  asio::awaitable<velmora::Result<void, common::CommonError>> send(tunnel::ZCPacket packet, std::uint32_t dst) override {
    net_->sends.emplace_back(dst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      net_->clock->now().time_since_epoch()).count());
    auto it = net_->inboxes.find(dst);
    if (net_->unreachable.contains(dst) || it == net_->inboxes.end())
      co_return velmora::err(common::CommonError(common::CommonError::PeerNoConnectionError{dst}));
    if (net_->latency == velmora::async::Duration::zero()) {
      (void)it->second.send(std::move(packet));
      co_return velmora::Result<void, common::CommonError>{};
    }
    velmora::async::spawn_detached(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<FakeNetwork> net, std::uint32_t to, tunnel::ZCPacket p) -> asio::awaitable<void> {
          co_await net->clock->sleep_for(net->latency);
          if (auto box = net->inboxes.find(to); box != net->inboxes.end()) (void)box->second.send(std::move(p));
        }(net_, dst, std::move(packet)),
        "delivery");
    co_return velmora::Result<void, common::CommonError>{};
  }
  asio::awaitable<velmora::Result<tunnel::ZCPacket, common::CommonError>> recv() override {
    auto p = co_await inbox_->recv();
    if (!p) co_return velmora::err(common::CommonError(common::CommonError::Unknown{}));
    co_return std::move(p).value();
  }

 private:
  std::uint32_t id_;
  std::shared_ptr<FakeNetwork> net_;
  std::unique_ptr<velmora::async::Receiver<tunnel::ZCPacket>> inbox_;
};

struct PeerFacts {
  std::set<std::uint32_t> neighbours;
  ForeignNetworkRouteInfoMap foreign;
  int foreign_listings = 0;
  std::map<std::uint32_t, std::string> keys;          // presented static keys
  std::map<std::uint32_t, std::int32_t> identities;   // identity types
  std::vector<std::uint32_t> closed;
};

class FakeInterface final : public RouteInterface {
 public:
  FakeInterface(std::uint32_t id, std::shared_ptr<PeerFacts> facts) : id_(id), facts_(std::move(facts)) {}
  asio::awaitable<std::vector<std::uint32_t>> list_peers() override {
    co_return std::vector<std::uint32_t>(facts_->neighbours.begin(), facts_->neighbours.end());
  }
  std::uint32_t my_peer_id() const override { return id_; }
  bool is_hosted_network() const override { return false; }
  asio::awaitable<void> close_peer(std::uint32_t peer_id) override {
    facts_->closed.push_back(peer_id);
    co_return;
  }
  asio::awaitable<std::optional<std::string>> get_peer_public_key(std::uint32_t peer_id) override {
    auto it = facts_->keys.find(peer_id);
    co_return it == facts_->keys.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<std::int32_t> get_peer_identity_type(std::uint32_t peer_id) override {
    auto it = facts_->identities.find(peer_id);
    co_return it == facts_->identities.end() ? 0 : it->second;
  }
  asio::awaitable<ForeignNetworkRouteInfoMap> list_foreign_networks() override {
    ++facts_->foreign_listings;
    co_return facts_->foreign;
  }

 private:
  std::uint32_t id_;
  std::shared_ptr<PeerFacts> facts_;
};

struct Node {
  std::uint32_t id = 0;
  std::shared_ptr<config::TomlConfigLoader> config;
  global_ctx::GlobalCtxPtr ctx;
  std::shared_ptr<rpc::PeerRpcManager> rpc;
  std::shared_ptr<PeerRoute> route;
  std::shared_ptr<PeerFacts> facts = std::make_shared<PeerFacts>();
};

class Mesh {
 public:
  Mesh() {
    net_->clock = &clock;
    clock.attach(io);
  }
  ~Mesh() {
    for (auto& [_, n] : nodes) n.route.reset();
    nodes.clear();
    io.restart();
    io.poll();
    clock.detach(io);
  }

  Node& add(std::uint32_t id, std::set<std::uint32_t> neighbours, bool open = true) {
    Node n;
    n.id = id;
    n.config = config::TomlConfigLoader::new_from_str("").value();
    n.config->set_network_identity(config::NetworkIdentity::make("net", "s3cret"));
    n.ctx = global_ctx::GlobalCtx::create(n.config, ctx_clock ? *ctx_clock : clock);
    n.rpc = std::make_shared<rpc::PeerRpcManager>(std::make_shared<FakeTransport>(id, net_), io.get_executor(), clock);
    n.rpc->run();
    n.facts->neighbours = std::move(neighbours);
    n.route = PeerRoute::create(id, n.ctx, n.rpc, io.get_executor());
    auto& stored = nodes.emplace(id, std::move(n)).first->second;
    if (open) this->open(stored);
    return stored;
  }

  void open(Node& n) {
    auto done = std::make_shared<bool>(false);
    velmora::async::spawn_detached(
        io.get_executor(),
        [](std::shared_ptr<PeerRoute> route, std::unique_ptr<FakeInterface> iface,
           std::shared_ptr<bool> flag) -> asio::awaitable<void> {
          (void)co_await route->open(std::move(iface));
          *flag = true;
        }(n.route, std::make_unique<FakeInterface>(n.id, n.facts), done),
        "open route");
    clock.run_until_idle();
    ASSERT_TRUE(*done);
  }

  // The clock of the nodes added from now on (the mesh's own when none); it must run on the mesh's clock.
  velmora::async::Clock* ctx_clock = nullptr;

  // Advances the clock in 50 ms steps until `done` holds or `limit` passed; returns whether it held.
  bool run_until(const std::function<bool()>& done, velmora::async::Duration limit = 30s) {
    for (auto passed = velmora::async::Duration::zero(); passed < limit; passed += 50ms) {
      if (done()) return true;
      clock.advance(50ms);
    }
    return done();
  }

  // Every node's next hop to every other is a neighbour of its facts on a shortest path of the links the facts list
  // (a BFS over them); "" when all are, else the first offence.
  std::string next_hop_offence() {
    auto distances = [&](std::uint32_t to) {
      std::map<std::uint32_t, std::size_t> d{{to, 0}};
      std::vector<std::uint32_t> queue{to};
      for (std::size_t i = 0; i < queue.size(); ++i)
        for (auto n : nodes.at(queue[i]).facts->neighbours)
          if (d.emplace(n, d[queue[i]] + 1).second) queue.push_back(n);
      return d;
    };
    for (auto& [to, _] : nodes) {
      const auto d = distances(to);
      for (auto& [from, n] : nodes) {
        if (from == to) continue;
        const auto hop = n.route->service_impl()->route_table.valid_next_hop(to);
        const std::string pair = std::to_string(from) + " -> " + std::to_string(to);
        if (!hop) return pair + ": no next hop";
        if (!n.facts->neighbours.contains(hop->next_hop_peer_id))
          return pair + ": next hop " + std::to_string(hop->next_hop_peer_id) + " is not a neighbour";
        if (hop->path_len != d.at(from) || d.at(hop->next_hop_peer_id) + 1 != d.at(from))
          return pair + " through " + std::to_string(hop->next_hop_peer_id) + " in " + std::to_string(hop->path_len) +
                 " hops: not on a shortest path of " + std::to_string(d.at(from));
      }
    }
    return {};
  }

  bool knows_all_next_hops() {
    for (auto& [id, n] : nodes)
      for (auto& [other, _] : nodes)
        if (other != id && !n.route->service_impl()->route_table.valid_next_hop(other)) return false;
    return true;
  }

  velmora::async::ManualClock clock;
  asio::io_context io;
  std::map<std::uint32_t, Node> nodes;
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
};

TEST(RouteSync, LineOfThreeConvergesWithNextHopsThroughTheMiddle) {
  Mesh mesh;
  mesh.add(1, {2});
  mesh.add(2, {1, 3});
  mesh.add(3, {2});
  ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }));
  auto& one = *mesh.nodes.at(1).route;
  EXPECT_EQ(one.service_impl()->route_table.valid_next_hop(3)->next_hop_peer_id, 2u);
  EXPECT_EQ(one.service_impl()->route_table.valid_next_hop(3)->path_len, 2u);
  std::vector<api::instance::Route> routes;
  velmora::async::spawn_detached(
      mesh.io.get_executor(),
      [](PeerRoute& r, std::vector<api::instance::Route>& out) -> asio::awaitable<void> { out = co_await r.list_routes(); }(
          one, routes),
      "list");
  mesh.clock.run_until_idle();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].peer_id(), 3u);
  EXPECT_EQ(routes[1].cost(), 2);
  EXPECT_EQ(routes[1].next_hop_peer_id_latency_first(), 2u);
  // The far node holds the near node's record as it was published.
  EXPECT_EQ(mesh.nodes.at(3).route->service_impl()->synced_route_info.peer_info_version(1),
            one.service_impl()->synced_route_info.peer_info_version(1));
}

// Ten nodes in a ring and in a two-hub star converge; cutting one ring link reroutes every path that crossed it.
TEST(RouteSync, TenNodeRingAndStarConvergeAndACutRingLinkReroutes) {
  {
    Mesh mesh;
    for (std::uint32_t i = 1; i <= 10; ++i) mesh.add(i, {i == 1 ? 10 : i - 1, i == 10 ? 1 : i + 1});
    ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }));
    auto& one = *mesh.nodes.at(1).route->service_impl();
    EXPECT_EQ(one.route_table.valid_next_hop(2)->next_hop_peer_id, 2u);
    EXPECT_EQ(one.route_table.valid_next_hop(6)->path_len, 5u);
    // Cut 1-2: both ends drop the link, as their peer managers would report.
    for (auto [a, b] : {std::pair{1u, 2u}, std::pair{2u, 1u}}) {
      mesh.nodes.at(a).facts->neighbours.erase(b);
      mesh.nodes.at(a).route->service_impl()->peer_list_version.fetch_add(1);
    }
    ASSERT_TRUE(mesh.run_until([&] {
      auto hop = one.route_table.valid_next_hop(2);
      return hop && hop->next_hop_peer_id == 10 && hop->path_len == 9;
    }));
    // Every other path that crossed the cut moves too, also on nodes whose neighbours picked other initiators (here
    // 9 and 10: 9 initiates towards 8, 10 towards 1), and none loops back towards the dead link.
    EXPECT_TRUE(mesh.run_until([&] { return mesh.next_hop_offence().empty(); }, 15s)) << mesh.next_hop_offence();
  }
  {
    // Hubs 1 and 2 linked; 3..6 hang off 1, 7..10 off 2.
    Mesh mesh;
    mesh.add(1, {2, 3, 4, 5, 6});
    mesh.add(2, {1, 7, 8, 9, 10});
    for (std::uint32_t i = 3; i <= 10; ++i) mesh.add(i, {i <= 6 ? 1u : 2u});
    ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }));
    auto hop = mesh.nodes.at(3).route->service_impl()->route_table.valid_next_hop(10);
    EXPECT_EQ(hop->next_hop_peer_id, 1u);
    EXPECT_EQ(hop->path_len, 3u);
  }
}

// A line of 25 nodes (diameter 24) whose deliveries take 5 ms: every record crosses 24 sessions that are all busy
// passing the records before it on. Answered passes pause 50 ms without slowing down, so the line converges in
// seconds (the first request towards a node added later waits out its 3 s time-out); were the pause doubled after
// every answered pass as well, each hop would soon wait up to 5 s and the line would not converge within a minute.
TEST(RouteSync, LongLineConvergesWithinAboutAPausePerHop) {
  Mesh mesh;
  mesh.net_->latency = 5ms;
  constexpr std::uint32_t kNodes = 25;
  for (std::uint32_t i = 1; i <= kNodes; ++i) {
    std::set<std::uint32_t> neighbours;
    if (i > 1) neighbours.insert(i - 1);
    if (i < kNodes) neighbours.insert(i + 1);
    mesh.add(i, neighbours);
  }
  const auto start = mesh.clock.now();
  ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }, 60s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(mesh.clock.now() - start);
  EXPECT_LE(took.count(), 6000) << "converged after " << took.count() << " ms";
  EXPECT_EQ(mesh.next_hop_offence(), "");
}

// The wall clock set back on a converged line 1 - 2 - 3 (as a manual change or a correction by the time service
// does): records stored from then on are stamped before the cut-off of every session's last answered pass, yet a
// node 4 that joins at 1 still reaches 2 and 3 (and they it) within seconds, and nothing is sent twice over a link
// whose neighbour already confirmed it.
TEST(RouteSync, AWallClockSetBackStopsNoChangeFromSpreading) {
  for (const auto back : {std::chrono::seconds(600), std::chrono::seconds(7200)}) {
    Mesh mesh;
    mesh.add(1, {2});
    mesh.add(2, {1, 3});
    mesh.add(3, {2});
    ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); })) << back.count();
    mesh.clock.advance(5s);
    mesh.clock.set_wall(mesh.clock.wall_now() - back);
    mesh.nodes.at(1).facts->neighbours.insert(4);
    mesh.nodes.at(1).route->service_impl()->peer_list_version.fetch_add(1);
    mesh.add(4, {1});
    EXPECT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }, 10s)) << back.count() << " s back";
    EXPECT_EQ(mesh.next_hop_offence(), "") << back.count() << " s back";
    // Once converged, the sessions go quiet again: their passes find everything confirmed.
    mesh.clock.advance(2s);
    const auto sent = mesh.net_->sends.size();
    mesh.clock.advance(5s);
    EXPECT_LE(mesh.net_->sends.size() - sent, 8u) << back.count() << " s back";  // keep-alives and their answers
  }
}

// A neighbour built by python3-protobuf announces its record with field 30, unknown here; it reaches the far end of
// a three-node line byte for byte, and python finds the field there. The record also vouches for a credential whose
// own bytes carry field 30, with a proof python took over those bytes: the far end trusts the credential (the proof
// is checked over the bytes as received, not over our re-encoding, which would drop the field).
TEST(RouteSync, UnknownFieldOfARecordCrossesThreeNodesUnchanged) {
  const std::string schema = std::getenv("TARNWICK_SCHEMA_SET") ? std::getenv("TARNWICK_SCHEMA_SET") : "";
  ASSERT_FALSE(schema.empty()) << "TARNWICK_SCHEMA_SET is not set";
  Mesh mesh;
  mesh.add(1, {2, 4});
  mesh.add(2, {1, 3});
  mesh.add(3, {2});
  ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }));

  const auto expiry = mesh.nodes.at(3).ctx->unix_now() + 3600;
  auto built =
      velmora::testing::run_oracle("route_oracle.py", {schema, "request", "4", "1", "s3cret", std::to_string(expiry)});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < built.out.size(); i += 2) bytes += static_cast<char>(std::stoi(built.out.substr(i, 2), nullptr, 16));
  auto typed = proto::decode<peer_rpc::SyncRouteInfoRequest>(bytes);
  ASSERT_TRUE(typed);
  // Node 4 is only an RPC endpoint: it speaks as the python peer.
  auto four = std::make_shared<rpc::PeerRpcManager>(std::make_shared<FakeTransport>(4, mesh.net_), mesh.io.get_executor(),
                                                    mesh.clock);
  four->run();
  std::optional<peer_rpc::SyncRouteInfoResponse> answer;
  velmora::async::spawn_detached(
      mesh.io.get_executor(),
      [](std::shared_ptr<rpc::PeerRpcManager> rpc, peer_rpc::SyncRouteInfoRequest req, std::string raw,
         std::optional<peer_rpc::SyncRouteInfoResponse>& out) -> asio::awaitable<void> {
        auto scoped = std::make_shared<rpc::ScopedRpcClient>(rpc->client().scoped(4, 1, "net"));
        peer_rpc::OspfRouteRpcClient client(scoped);
        proto::BaseController c;
        c.set_raw_input(raw);
        auto r = co_await client.sync_route_info(c, req);
        if (r) out = *r;
      }(four, *typed, bytes, answer),
      "python peer");
  ASSERT_TRUE(mesh.run_until([&] { return answer.has_value(); }, 5s));
  EXPECT_FALSE(answer->has_error());
  auto& far = mesh.nodes.at(3).route->service_impl()->synced_route_info;
  ASSERT_TRUE(mesh.run_until([&] { return far.raw_peer_infos.contains(4); }));
  const auto raw = (*far.raw_peer_infos.get(4))->encode();
  auto seen = velmora::testing::run_oracle("route_oracle.py", {schema, "unknown"}, velmora::to_hex(raw));
  ASSERT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, "30 hello\n");
  EXPECT_EQ(far.get_peer_info(4)->hostname(), "py");
  const std::string key(32, 'k');
  EXPECT_TRUE(mesh.run_until([&] { return far.trusted_credentials.contains(key); }, 5s))
      << "the far end does not trust the credential python vouched for";
}

// Requests python decodes: the sender, the records and the connection sets it rebuilds from our bitmap.
TEST(RouteSync, PythonDecodesTheRequestsWeSend) {
  const std::string schema = std::getenv("TARNWICK_SCHEMA_SET") ? std::getenv("TARNWICK_SCHEMA_SET") : "";
  ASSERT_FALSE(schema.empty()) << "TARNWICK_SCHEMA_SET is not set";
  testing::RouteFixture f(1);
  f.put(1, 3, {2, 3});
  f.put(2, 2, {1, 3});
  f.put(3, 1, {1});
  f.svc->update_route_table_and_cached_local_conn_bitmap();
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(1);
  for (auto p : {1u, 2u, 3u}) *request.mutable_peer_infos()->add_items() = *f.svc->synced_route_info.get_peer_info(p);
  *request.mutable_conn_bitmap() = f.svc->cached_local_conn_map;
  const auto bytes = proto::encode(request);
  auto decoded = velmora::testing::run_oracle("route_oracle.py", {schema, "decode"}, velmora::to_hex(bytes));
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  auto j = nlohmann::json::parse(decoded.out);
  EXPECT_EQ(j["my_peer_id"], 1);
  EXPECT_EQ(j["records"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(j["versions"], nlohmann::json({3, 2, 1}));
  EXPECT_EQ(j["bitmap_bytes"], 2);
  EXPECT_EQ(j["rows"], nlohmann::json({{"1", {2, 3}}, {"2", {1, 3}}, {"3", {1}}}));
}

TEST(RouteSync, PythonBuiltBitmapsAreReadOrRefused) {
  const std::string schema = std::getenv("TARNWICK_SCHEMA_SET") ? std::getenv("TARNWICK_SCHEMA_SET") : "";
  ASSERT_FALSE(schema.empty()) << "TARNWICK_SCHEMA_SET is not set";
  auto made = velmora::testing::run_oracle("route_oracle.py", {schema, "bitmaps"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto cases = nlohmann::json::parse(made.out);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string hex = c["hex"];
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    auto bm = proto::decode<peer_rpc::RouteConnBitmap>(bytes);
    ASSERT_TRUE(bm);
    auto decoded = decode_conn_bitmap(*bm);
    ASSERT_EQ(decoded.has_value(), c["ok"].get<bool>()) << hex;
    if (!decoded) continue;
    nlohmann::json rows = nlohmann::json::object();
    for (std::size_t i = 0; i < decoded->peers.size(); ++i)
      rows[std::to_string(decoded->peers[i].first)] = std::vector<std::uint32_t>(decoded->rows[i].begin(), decoded->rows[i].end());
    EXPECT_EQ(rows, c["rows"]) << hex;
  }
}

// A request handed to `node`'s responder with a controller as the RPC server fills it.
peer_rpc::SyncRouteInfoResponse respond(Mesh& mesh, Node& node, const peer_rpc::SyncRouteInfoRequest& request,
                                        std::optional<std::uint32_t> from, std::optional<std::string> raw = std::nullopt) {
  proto::BaseController c;
  c.from_peer_id = from;
  c.set_raw_input(raw ? *raw : proto::encode(request));
  std::optional<peer_rpc::SyncRouteInfoResponse> out;
  velmora::async::spawn_detached(
      mesh.io.get_executor(),
      [](RouteSessionManager& m, proto::BaseController ctl, peer_rpc::SyncRouteInfoRequest req,
         std::optional<peer_rpc::SyncRouteInfoResponse>& o) -> asio::awaitable<void> {
        o = co_await m.sync_route_info(std::move(ctl), std::move(req));
      }(node.route->session_mgr(), c, request, out),
      "call");
  mesh.clock.run_until_idle();
  EXPECT_TRUE(out);
  return out.value_or(peer_rpc::SyncRouteInfoResponse{});
}

// The responder on its own: a route with a fake peer manager, requests handed in with a controller as the RPC
// server fills it.
class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh_.add(1, {2, 5});
    node_ = &mesh_.nodes.at(1);
    node_->facts->keys[2] = std::string(32, '2');
  }
  peer_rpc::SyncRouteInfoResponse call(const peer_rpc::SyncRouteInfoRequest& request, std::optional<std::uint32_t> from,
                                       std::optional<std::string> raw = std::nullopt) {
    return respond(mesh_, *node_, request, from, raw);
  }
  static peer_rpc::RoutePeerInfo record(std::uint32_t peer, std::uint32_t version, std::uint64_t route_id = 7,
                                        std::string key = {}) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(peer);
    r.set_version(version);
    r.set_peer_route_id(route_id);
    r.set_noise_static_pubkey(key);
    return r;
  }
  SyncedRouteInfo& db() { return node_->route->service_impl()->synced_route_info; }

  Mesh mesh_;
  Node* node_ = nullptr;
};

TEST_F(Responder, RefusesSpoofedStrangersAndMalformedRequestsWithoutApplyingAnything) {
  peer_rpc::SyncRouteInfoRequest good;
  good.set_my_peer_id(2);
  *good.mutable_peer_infos()->add_items() = record(2, 1, 7, std::string(32, '2'));
  auto short_bitmap = good;
  short_bitmap.mutable_conn_bitmap()->add_peer_ids()->set_peer_id(2);
  short_bitmap.mutable_conn_bitmap()->add_peer_ids()->set_peer_id(3);
  auto stranger = good;
  stranger.set_my_peer_id(9);
  stranger.mutable_peer_infos()->mutable_items(0)->set_peer_id(9);
  // More links than a full mesh of 1024 peers, as one 2 MB bitmap of all ones and as lists.
  auto dense_bitmap = good;
  for (std::uint32_t p = 0; p < 4096; ++p) dense_bitmap.mutable_conn_bitmap()->add_peer_ids()->set_peer_id(100 + p);
  dense_bitmap.mutable_conn_bitmap()->set_bitmap(std::string(4096 * 4096 / 8, '\xff'));
  auto dense_lists = good;
  for (std::uint32_t row = 0; row <= kMaxSyncLinks / 65536; ++row) {
    auto* item = dense_lists.mutable_conn_peer_list()->add_peer_conn_infos();
    item->mutable_peer_id()->set_peer_id(100 + row);
    item->mutable_peer_id()->set_version(1);
    for (std::uint32_t c = 0; c < (row < kMaxSyncLinks / 65536 ? 65536u : 1u); ++c) item->add_connected_peer_ids(1000 + c);
  }
  struct Case {
    const char* name;
    peer_rpc::SyncRouteInfoRequest request;
    std::optional<std::uint32_t> from;
    std::optional<std::string> raw;
  } cases[] = {
      {"header names another sender", good, 5, std::nullopt},
      {"no authenticated sender", good, std::nullopt, std::nullopt},
      {"not a direct neighbour", stranger, 9, std::nullopt},
      {"bitmap shorter than n*n bits", short_bitmap, 2, std::nullopt},
      {"bitmap of more links than a full mesh of 1024", dense_bitmap, 2, std::nullopt},
      {"lists of more links than a full mesh of 1024", dense_lists, 2, std::nullopt},
      {"raw bytes do not decode", good, 2, std::string("\x22\x05\x0a", 3)},
  };
  const auto version = db().version.get();
  for (const auto& c : cases) {
    auto reply = call(c.request, c.from, c.raw);
    EXPECT_EQ(reply.error(), peer_rpc::Stopped) << c.name;
    EXPECT_EQ(db().version.get(), version) << c.name;
    EXPECT_EQ(db().peer_info_version(2), 0u) << c.name;  // only the filler made for a connected peer
  }
  EXPECT_FALSE(node_->route->service_impl()->sessions.contains(9));
  auto reply = call(good, 2);
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(db().peer_info_version(2), 1u);
}

TEST_F(Responder, DuplicateIdsAreAnsweredAndOurOwnIdIsNeverTaken) {
  peer_rpc::SyncRouteInfoRequest first;
  first.set_my_peer_id(2);
  *first.mutable_peer_infos()->add_items() = record(2, 5, 7, std::string(32, '2'));
  EXPECT_FALSE(call(first, 2).has_error());
  // Another node with id 2 (another route id) and an older version.
  peer_rpc::SyncRouteInfoRequest second;
  second.set_my_peer_id(2);
  *second.mutable_peer_infos()->add_items() = record(2, 3, 8, std::string(32, '2'));
  EXPECT_EQ(call(second, 2).error(), peer_rpc::DuplicatePeerId);
  EXPECT_EQ(db().get_peer_info(2)->peer_route_id(), 7u);
  // Both in one request: the newer record is taken, the older one under another route id refuses the call, and
  // what the request held behind it is not taken.
  peer_rpc::SyncRouteInfoRequest both;
  both.set_my_peer_id(2);
  *both.mutable_peer_infos()->add_items() = record(2, 6, 7, std::string(32, '2'));
  *both.mutable_peer_infos()->add_items() = record(2, 4, 9, std::string(32, '2'));
  *both.mutable_peer_infos()->add_items() = record(6, 1);
  EXPECT_EQ(call(both, 2).error(), peer_rpc::DuplicatePeerId);
  EXPECT_EQ(db().peer_info_version(2), 6u);
  EXPECT_EQ(db().get_peer_info(2)->peer_route_id(), 7u);
  EXPECT_EQ(db().peer_info_version(6), 0u);
  // Our own id announced by someone else with a newer version.
  velmora::log::ScopedLogCapture logs;
  peer_rpc::SyncRouteInfoRequest own;
  own.set_my_peer_id(2);
  *own.mutable_peer_infos()->add_items() = record(1, 1000, 99);
  EXPECT_EQ(call(own, 2).error(), peer_rpc::DuplicatePeerId);
  EXPECT_EQ(call(own, 2).error(), peer_rpc::DuplicatePeerId);
  EXPECT_EQ(logs.count("my peer id is duplicated"), 1u);  // rate-limited
  EXPECT_NE(db().get_peer_info(1)->peer_route_id(), 99u);
}

TEST_F(Responder, RecordsWithForgedKeysAreRefused) {
  velmora::log::ScopedLogCapture logs;
  peer_rpc::SyncRouteInfoRequest forged;
  forged.set_my_peer_id(2);
  *forged.mutable_peer_infos()->add_items() = record(2, 1, 7, std::string(32, 'X'));  // 2 presented '2...'
  EXPECT_FALSE(call(forged, 2).has_error());
  EXPECT_EQ(db().peer_info_version(2), 0u);
  // Peer 6 is met only through 2; once its key is held, 5 cannot change it, but 6's own later record could.
  peer_rpc::SyncRouteInfoRequest via2;
  via2.set_my_peer_id(2);
  *via2.mutable_peer_infos()->add_items() = record(6, 1, 7, std::string(32, '6'));
  call(via2, 2);
  EXPECT_EQ(db().get_peer_info(6)->noise_static_pubkey(), std::string(32, '6'));
  peer_rpc::SyncRouteInfoRequest via5;
  via5.set_my_peer_id(5);
  *via5.mutable_peer_infos()->add_items() = record(6, 2, 7, std::string(32, 'Y'));
  call(via5, 5);
  call(via5, 5);
  EXPECT_EQ(db().get_peer_info(6)->noise_static_pubkey(), std::string(32, '6'));
  EXPECT_EQ(logs.count("route record with a changed key refused"), 2u);  // once for 2, once for 6
  EXPECT_EQ(node_->route->service_impl()->forged_key_refusals.at(6), 2u);
}

TEST_F(Responder, CredentialPeerKeepsOnlyItsOwnSanitisedRecord) {
  const std::string key(32, 'c');
  node_->facts->identities[5] = peer_rpc::Credential;
  node_->facts->keys[5] = key;
  node_->route->service_impl()->peer_list_version.fetch_add(1);
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(5);
  auto mine = record(5, 1, 7, key);
  mine.add_proxy_cidrs("10.1.2.0/24");
  mine.add_proxy_cidrs("192.168.9.0/24");
  *request.mutable_peer_infos()->add_items() = record(8, 1);
  *request.mutable_peer_infos()->add_items() = mine;
  // Without a trusted credential for its key: refused.
  EXPECT_EQ(call(request, 5).error(), peer_rpc::Stopped);
  // Admin 2 announces the credential with its proof under the network secret.
  peer_rpc::TrustedCredentialPubkey cred;
  cred.set_pubkey(key);
  cred.add_allowed_proxy_cidrs("10.1.0.0/16");
  cred.set_expiry_unix(node_->ctx->unix_now() + 3600);
  const auto tag = credential_manager::hmac_sha256(
      velmora::bytes_of(std::string("s3cret")), {velmora::bytes_of(credential_manager::kCredentialProofLabel),
                                                 velmora::bytes_of(credential_manager::encode_credential(cred))});
  auto admin = record(2, 1, 7, std::string(32, '2'));
  auto* proof = admin.add_trusted_credential_pubkeys();
  *proof->mutable_credential() = cred;
  proof->set_credential_hmac(std::string(tag.begin(), tag.end()));
  peer_rpc::SyncRouteInfoRequest announce;
  announce.set_my_peer_id(2);
  *announce.mutable_peer_infos()->add_items() = admin;
  EXPECT_FALSE(call(announce, 2).has_error());
  ASSERT_TRUE(db().trusted_credentials.contains(key));
  EXPECT_FALSE(call(request, 5).has_error());
  EXPECT_FALSE(db().get_peer_info(8));
  auto stored = db().get_peer_info(5);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->proxy_cidrs_size(), 1);
  EXPECT_EQ(stored->proxy_cidrs(0), "10.1.2.0/24");
  EXPECT_TRUE(stored->feature_flag().is_credential_peer());
}

// The foreign networks this node hosts are its own to announce: a neighbour's entry under this node's id is not
// taken, whatever its version, while the other entries of the same request are.
TEST_F(Responder, ForeignNetworkEntriesUnderOurOwnIdAreNotTaken) {
  peer_rpc::ForeignNetworkRouteInfoEntry mine;
  mine.add_foreign_peer_ids(40);
  mine.set_version(10);
  *mine.mutable_last_update() = proto::timestamp_message(mesh_.clock.wall_now());
  db().foreign_network.insert(ForeignNetworkKey{1, "hosted"}, mine);
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(2);
  for (const auto& [peer, name] : {std::pair<std::uint32_t, const char*>{1, "hosted"}, {1, "never-hosted"}, {6, "guest"}}) {
    auto* info = request.mutable_foreign_network_infos()->add_infos();
    info->mutable_key()->set_peer_id(peer);
    info->mutable_key()->set_network_name(name);
    info->mutable_value()->add_foreign_peer_ids(666);
    info->mutable_value()->set_version(99);
  }
  EXPECT_FALSE(call(request, 2).has_error());
  auto held = db().foreign_network.get({1, "hosted"});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->version(), 10u);
  EXPECT_EQ(held->foreign_peer_ids(0), 40u);
  EXPECT_FALSE(db().foreign_network.contains({1, "never-hosted"}));
  ASSERT_TRUE(db().foreign_network.contains({6, "guest"}));
  EXPECT_EQ(db().foreign_network.get({6, "guest"})->version(), 99u);
}

// This node's own links come only from itself: a neighbour's list or bitmap row under this node's id, however new,
// leaves them (and the next hops that start from them) as they are, while the other peers' links are taken.
TEST_F(Responder, ConnectionListsUnderOurOwnIdAreNotTaken) {
  auto& s = *node_->route->service_impl();
  auto own_links = [&] {
    std::shared_lock lock(db().conn_map_mutex);
    return db().conn_map.find(1)->connected_peers;
  };
  ASSERT_EQ(own_links(), (std::set<std::uint32_t>{2, 5}));
  peer_rpc::SyncRouteInfoRequest list;
  list.set_my_peer_id(2);
  *list.mutable_peer_infos()->add_items() = record(2, 1, 7, std::string(32, '2'));
  for (const std::uint32_t p : {1u, 2u}) {
    auto* item = list.mutable_conn_peer_list()->add_peer_conn_infos();
    item->mutable_peer_id()->set_peer_id(p);
    item->mutable_peer_id()->set_version(1000);
    for (const std::uint32_t c : {8u, 9u}) item->add_connected_peer_ids(c);
  }
  peer_rpc::SyncRouteInfoRequest bitmap;
  bitmap.set_my_peer_id(2);
  for (const std::uint32_t p : {1u, 2u, 8u}) {
    auto* id = bitmap.mutable_conn_bitmap()->add_peer_ids();
    id->set_peer_id(p);
    id->set_version(2000);
  }
  bitmap.mutable_conn_bitmap()->set_bitmap(std::string("\x24\x00", 2));  // bits 2 and 5: 1 lists {8}, 2 lists {8}
  struct Case {
    const char* name;
    peer_rpc::SyncRouteInfoRequest request;
    std::set<std::uint32_t> links_of_2;
  } cases[] = {{"list", list, {8, 9}}, {"bitmap", bitmap, {8}}};
  for (const auto& c : cases) {
    EXPECT_FALSE(call(c.request, 2).has_error()) << c.name;
    EXPECT_EQ(own_links(), (std::set<std::uint32_t>{2, 5})) << c.name;
    {
      std::shared_lock lock(db().conn_map_mutex);
      EXPECT_EQ(db().conn_map.find(2)->connected_peers, c.links_of_2) << c.name;
    }
    auto hop = s.route_table.valid_next_hop(2);
    ASSERT_TRUE(hop) << c.name;
    EXPECT_EQ(hop->next_hop_peer_id, 2u) << c.name;
  }
}

// What a call leaves behind: the session's counters, ids and flags, the stored records and connection lists, and
// which calls rebuild the tables and wake the sessions.
TEST_F(Responder, CallsMergeOnlyNewerInformationAndKeepTheSessionInStep) {
  auto& s = *node_->route->service_impl();
  velmora::log::ScopedLogCapture logs;
  auto wakes = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      n += r.message == "sync_now_broadcast.send" && r.field("reason") == "sync_route_info";
    return n;
  };
  // Nothing but the session's own fields: the reply carries this side's flag and id, nothing is rebuilt or woken.
  peer_rpc::SyncRouteInfoRequest bare;
  bare.set_my_peer_id(2);
  bare.set_my_session_id(4242);
  bare.set_is_initiator(true);
  const auto version = db().version.get();
  const auto woken = wakes();
  auto reply = call(bare, 2);
  ASSERT_FALSE(reply.has_error());
  auto session = *s.sessions.get(2);
  EXPECT_EQ(reply.session_id(), session->my_session_id.load());
  EXPECT_EQ(reply.is_initiator(), session->we_are_initiator.load());
  EXPECT_EQ(session->rpc_rx_count.load(), 1u);
  EXPECT_EQ(session->dst_session_id.load(), 4242u);
  EXPECT_TRUE(session->dst_is_initiator.load());
  EXPECT_EQ(db().version.get(), version);
  EXPECT_EQ(wakes(), woken);

  // A filler gives way to the first real record; a record of the same version is not stored again, however it
  // differs; a higher one is stored and goes first.
  EXPECT_EQ(db().peer_info_version(2), 0u);
  peer_rpc::SyncRouteInfoRequest records;
  records.set_my_peer_id(2);
  records.set_my_session_id(4242);
  *records.mutable_peer_infos()->add_items() = record(2, 3, 7, std::string(32, '2'));
  *records.mutable_peer_infos()->add_items() = record(6, 2);
  EXPECT_FALSE(call(records, 2).has_error());
  EXPECT_EQ(db().peer_info_version(2), 3u);
  EXPECT_EQ(db().peer_info_version(6), 2u);
  EXPECT_GT(wakes(), woken);  // records arrived: every session is woken
  auto same = records;
  same.mutable_peer_infos()->mutable_items(1)->set_hostname("changed");
  EXPECT_FALSE(call(same, 2).has_error());
  EXPECT_EQ(db().get_peer_info(6)->hostname(), "");
  auto newer = records;
  newer.mutable_peer_infos()->mutable_items(1)->set_version(3);
  newer.mutable_peer_infos()->mutable_items(1)->set_hostname("six");
  EXPECT_FALSE(call(newer, 2).has_error());
  EXPECT_EQ(db().get_peer_info(6)->hostname(), "six");
  {
    std::shared_lock lock(db().peer_infos_mutex);
    EXPECT_EQ(db().peer_infos.begin()->first, 6u);
  }
  EXPECT_EQ(session->rpc_rx_count.load(), 4u);

  // A bitmap over [5, 7, 9] with bits 1 and 3 set: 5 lists {7}, 7 lists {5}, 9 lists nobody; 7 and 9 get fillers.
  peer_rpc::SyncRouteInfoRequest bitmap;
  bitmap.set_my_peer_id(2);
  bitmap.set_my_session_id(4242);
  for (const std::uint32_t p : {5u, 7u, 9u}) {
    auto* id = bitmap.mutable_conn_bitmap()->add_peer_ids();
    id->set_peer_id(p);
    id->set_version(2);
  }
  bitmap.mutable_conn_bitmap()->set_bitmap(std::string("\x0a\x00", 2));
  EXPECT_FALSE(call(bitmap, 2).has_error());
  {
    std::shared_lock lock(db().conn_map_mutex);
    ASSERT_TRUE(db().conn_map.find(5) && db().conn_map.find(7) && db().conn_map.find(9));
    EXPECT_EQ(db().conn_map.find(5)->connected_peers, (std::set<std::uint32_t>{7}));
    EXPECT_EQ(db().conn_map.find(7)->connected_peers, (std::set<std::uint32_t>{5}));
    EXPECT_TRUE(db().conn_map.find(9)->connected_peers.empty());
    EXPECT_EQ(db().conn_map.find(9)->version, 2u);
  }
  EXPECT_TRUE(db().get_peer_info(7) && db().get_peer_info(9));
  EXPECT_TRUE(session->dst_has_conn_info_version(9, 2));

  // Foreign-network records: a new one is taken and wakes the sessions; one no newer than what is held changes
  // nothing, wakes nobody and rebuilds nothing.
  peer_rpc::SyncRouteInfoRequest foreign;
  foreign.set_my_peer_id(2);
  foreign.set_my_session_id(4242);
  auto* info = foreign.mutable_foreign_network_infos()->add_infos();
  info->mutable_key()->set_peer_id(6);
  info->mutable_key()->set_network_name("guest");
  info->mutable_value()->add_foreign_peer_ids(70);
  info->mutable_value()->set_version(4);
  auto before = wakes();
  EXPECT_FALSE(call(foreign, 2).has_error());
  ASSERT_TRUE(db().foreign_network.get({6, "guest"}));
  EXPECT_GT(wakes(), before);
  auto older = foreign;
  older.mutable_foreign_network_infos()->mutable_infos(0)->mutable_value()->set_version(3);
  older.mutable_foreign_network_infos()->mutable_infos(0)->mutable_value()->add_foreign_peer_ids(71);
  before = wakes();
  const auto tables = s.route_table.next_hop_map_version.get();
  EXPECT_FALSE(call(older, 2).has_error());
  EXPECT_EQ(db().foreign_network.get({6, "guest"})->foreign_peer_ids_size(), 1);
  EXPECT_EQ(wakes(), before);
  EXPECT_EQ(s.route_table.next_hop_map_version.get(), tables);
}

// A neighbour that never answers: each request waits out its 3000 ms time-out, and the pause after it doubles from
// 50 ms up to 5000 ms.
// Received records go to the head of the database; each is stamped after every cut-off that a session's pass took
// before it was stored, or that session's next walk would stop before it and never send it on.
TEST(RouteSync, ReceivedRecordsAreNotStampedBeforeACutOffTakenBeforeThem) {
  auto owned = std::make_unique<Mesh>();  // released before the clock its nodes read
  auto& mesh = *owned;
  testing::SteppingClock stepping(mesh.clock);
  mesh.ctx_clock = &stepping;
  auto& node = mesh.add(1, {2});
  auto& db = node.route->service_impl()->synced_route_info;
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(2);
  for (const std::uint32_t p : {2u, 3u}) {
    auto* r = request.mutable_peer_infos()->add_items();
    r->set_peer_id(p);
    r->set_version(4);
    r->set_peer_route_id(7);
  }
  testing::PassProbes probes(stepping, db, [&] {
    std::vector<bool> found;
    for (const std::uint32_t p : {2u, 3u}) {
      const auto* r = db.peer_infos.find(p);
      found.push_back(r && r->version() == 4);
    }
    return found;
  });
  EXPECT_FALSE(respond(mesh, node, request, 2).has_error());
  EXPECT_GT(probes.passes(), 0u);
  EXPECT_EQ(probes.misses({testing::stamp_ns(db.get_peer_info(2)->last_update()),
                           testing::stamp_ns(db.get_peer_info(3)->last_update())}),
            0);
  owned.reset();
}

TEST(RouteSync, SessionBackOffDoublesUpToFiveSeconds) {
  Mesh mesh;
  mesh.net_->unreachable.insert(2);
  mesh.add(1, {2});
  ASSERT_FALSE(mesh.run_until([&] { return false; }, 60s));
  std::vector<std::int64_t> at;
  for (const auto& [dst, ms] : mesh.net_->sends)
    if (dst == 2) at.push_back(ms);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  std::string shown;
  for (auto g : gaps) shown += std::to_string(g) + " ";
  ASSERT_GE(at.size(), 10u) << shown;
  const std::vector<std::int64_t> want = {3050, 3100, 3200, 3400, 3800, 4600, 6200, 8000, 8000};
  ASSERT_GE(gaps.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(gaps[i], want[i]) << "gap " << i;
}

// The neighbour's side of the exchange: keeps every request and answers with what the test sets.
class RecordingResponder final : public peer_rpc::OspfRouteRpc {
 public:
  std::vector<peer_rpc::SyncRouteInfoRequest> requests;
  peer_rpc::SyncRouteInfoResponse answer;
  proto::RpcTask<peer_rpc::SyncRouteInfoResponse> sync_route_info(proto::BaseController,
                                                                  peer_rpc::SyncRouteInfoRequest request) override {
    requests.push_back(std::move(request));
    co_return answer;
  }
};

// What one pass of a session sends, pass after pass: records and connections the neighbour lacks, never its own,
// nothing of version 0; records of peers without a route are withheld until they have one; the connection part's
// form; the initiator's keep-alive; a new session id from the neighbour; failed and refused answers.
TEST(RouteSync, PassesSendWhatTheNeighbourLacks) {
  Mesh mesh;
  auto& a = mesh.add(1, {2}, /*open=*/false);
  auto& b = mesh.add(2, {1}, /*open=*/false);
  auto far = std::make_shared<RecordingResponder>();
  far->answer.set_session_id(900);
  b.rpc->server().registry()->register_service(far, "net");
  auto& s = *a.route->service_impl();
  auto& db = s.synced_route_info;
  auto put = [&](std::uint32_t peer, std::uint32_t version, std::set<std::uint32_t> conns,
                 std::uint32_t conn_version) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(peer);
    r.set_version(version);
    *r.mutable_last_update() = proto::timestamp_message(mesh.clock.wall_now());
    {
      std::unique_lock lock(db.peer_infos_mutex);
      db.peer_infos.insert(peer, r);
    }
    std::unique_lock lock(db.conn_map_mutex);
    db.conn_map.insert(peer, RouteConnInfo{std::move(conns), conn_version, mesh.clock.wall_now()});
  };
  auto set_conns = [&](std::uint32_t peer, std::set<std::uint32_t> conns, std::uint32_t version) {
    std::unique_lock lock(db.conn_map_mutex);
    db.conn_map.insert(peer, RouteConnInfo{std::move(conns), version, mesh.clock.wall_now()});
  };
  auto rebuild = [&] {
    db.version.inc();
    s.update_route_table_and_cached_local_conn_bitmap();
  };
  // 1 - 2 - 3 reach each other; 4 links to 2 but 2 does not list it, so 4 has no route; 6 is only mentioned.
  put(1, 1, {2}, 1);
  put(2, 3, {1, 3}, 2);
  put(3, 2, {2, 6}, 1);
  put(4, 5, {2}, 1);
  s.fill_missing_route_records({6});
  rebuild();
  ASSERT_FALSE(s.is_reachable(4));
  auto session = std::make_shared<SyncRouteSession>(1, 2, 111, s.clock());
  // The neighbour's id is known already (its own request came first): an answer under a new id clears the withheld
  // sets with the saved versions, as the end of this test shows.
  session->note_dst_session_id(900);
  s.sessions.insert(2, session);
  auto pass = [&](bool periodic) {
    auto out = std::make_shared<std::optional<SyncPass>>();
    velmora::async::spawn_detached(
        mesh.io.get_executor(),
        [](PeerRouteServiceImpl& svc, rpc::PeerRpcManager& rpc, bool due,
           std::shared_ptr<std::optional<SyncPass>> result) -> asio::awaitable<void> {
          *result = co_await run_sync_pass(svc, rpc, 2, due);
        }(s, *a.rpc, periodic, out),
        "pass");
    mesh.clock.run_until_idle();
    EXPECT_TRUE(out->has_value());
    return out->value_or(SyncPass::Failed);
  };
  auto records = [](const peer_rpc::SyncRouteInfoRequest& r) {
    std::map<std::uint32_t, std::uint32_t> out;  // peer -> version
    for (const auto& i : r.peer_infos().items()) out[i.peer_id()] = i.version();
    return out;
  };
  using Versions = std::map<std::uint32_t, std::uint32_t>;

  mesh.clock.advance(1s);
  // A new session: every record the neighbour lacks, but not its own, not the filler of 6 and not 4 (no route).
  ASSERT_EQ(pass(false), SyncPass::Sent);
  ASSERT_EQ(far->requests.size(), 1u);
  const auto first = far->requests.back();
  EXPECT_EQ(first.my_peer_id(), 1u);
  EXPECT_EQ(first.my_session_id(), 111u);
  EXPECT_FALSE(first.is_initiator());
  EXPECT_EQ(records(first), (Versions{{1, 1}, {3, 2}}));
  // The neighbour announces no list support: the whole bitmap of the reachable peers and those they list.
  ASSERT_TRUE(first.has_conn_bitmap());
  std::vector<std::uint32_t> ids;
  for (const auto& p : first.conn_bitmap().peer_ids()) ids.push_back(p.peer_id());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 6}));
  EXPECT_FALSE(first.has_foreign_network_infos());
  EXPECT_EQ(session->dst_session_id.load(), 900u);
  EXPECT_EQ(session->rpc_tx_count.load(), 1u);
  {
    std::lock_guard lock(session->unreachable_peers_for_peer_info_mutex);
    EXPECT_EQ(session->unreachable_peers_for_peer_info, (Versions{{4, 5}}));
  }

  // Nothing new: no request, also when a periodic resync is due on a side that does not initiate.
  EXPECT_EQ(pass(false), SyncPass::Idle);
  EXPECT_EQ(pass(true), SyncPass::Idle);
  EXPECT_EQ(far->requests.size(), 1u);
  // The initiator's keep-alive carries no parts.
  session->we_are_initiator.store(true);
  EXPECT_EQ(pass(false), SyncPass::Idle);
  ASSERT_EQ(pass(true), SyncPass::Sent);
  ASSERT_EQ(far->requests.size(), 2u);
  const auto keep_alive = far->requests.back();
  EXPECT_TRUE(keep_alive.is_initiator());
  EXPECT_FALSE(keep_alive.has_peer_infos() || keep_alive.has_conn_bitmap() || keep_alive.has_conn_peer_list() ||
               keep_alive.has_foreign_network_infos());

  // 4 gets a route: its withheld record goes although it is older than the cut-off, and so does its withheld
  // connection list. The neighbour now announces list support, and the one changed list is smaller than the bitmap.
  mesh.clock.advance(1s);
  {
    std::unique_lock lock(db.peer_infos_mutex);
    auto two = *db.peer_infos.find(2);
    two.mutable_feature_flag()->set_support_conn_list_sync(true);
    *two.mutable_last_update() = proto::timestamp_message(mesh.clock.wall_now());
    db.peer_infos.insert(2, two);
  }
  set_conns(2, {1, 3, 4}, 3);
  rebuild();
  ASSERT_TRUE(s.is_reachable(4));
  mesh.clock.advance(1s);
  ASSERT_EQ(pass(false), SyncPass::Sent);
  ASSERT_EQ(far->requests.size(), 3u);
  const auto withheld = far->requests.back();
  EXPECT_EQ(records(withheld), (Versions{{4, 5}}));
  ASSERT_TRUE(withheld.has_conn_peer_list());
  ASSERT_EQ(withheld.conn_peer_list().peer_conn_infos_size(), 1);
  const auto& listed = withheld.conn_peer_list().peer_conn_infos(0);
  EXPECT_EQ(listed.peer_id().peer_id(), 4u);
  EXPECT_EQ(listed.peer_id().version(), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(listed.connected_peer_ids().begin(), listed.connected_peer_ids().end()),
            (std::vector<std::uint32_t>{2}));
  {
    // Held until a later pass finds the neighbour confirmed it.
    std::lock_guard lock(session->unreachable_peers_for_peer_info_mutex);
    EXPECT_EQ(session->unreachable_peers_for_peer_info, (Versions{{4, 5}}));
  }

  // A failed answer records nothing and makes the next pass send even with nothing new.
  const auto saved = session->dst_saved_peer_info_versions.len();
  const auto cut_off = session->last_sync_succ_timestamp.load();
  far->answer.set_error(peer_rpc::Stopped);
  mesh.clock.advance(1s);
  put(3, 7, {2, 6}, 1);
  rebuild();
  EXPECT_EQ(pass(false), SyncPass::Failed);
  EXPECT_TRUE(session->need_sync_initiator_info.load());
  EXPECT_EQ(session->dst_saved_peer_info_versions.len(), saved);
  EXPECT_EQ(session->last_sync_succ_timestamp.load(), cut_off);
  {
    std::lock_guard lock(session->unreachable_peers_for_peer_info_mutex);
    EXPECT_TRUE(session->unreachable_peers_for_peer_info.empty());
  }
  // A refused id on a node that is no public server ends the session's passes; nothing is recorded either.
  far->answer.set_error(peer_rpc::DuplicatePeerId);
  EXPECT_EQ(pass(false), SyncPass::DuplicatePeerId);
  EXPECT_FALSE(session->dst_has_peer_info_version(3, 7));

  // An answer under a new session id clears what was assumed, then records this pass's parts and cut-off.
  put(8, 1, {}, 1);  // no route: withheld by the next pass
  rebuild();
  far->answer.clear_error();
  far->answer.set_session_id(901);
  ASSERT_EQ(pass(false), SyncPass::Sent);
  EXPECT_EQ(records(far->requests.back()), (Versions{{3, 7}}));
  EXPECT_EQ(session->dst_session_id.load(), 901u);
  EXPECT_TRUE(session->dst_has_peer_info_version(3, 7));
  EXPECT_FALSE(session->dst_has_peer_info_version(4, 5));
  EXPECT_FALSE(session->dst_has_peer_info_version(1, 1));
  EXPECT_EQ(session->last_sync_succ_timestamp.load(), testing::stamp_ns(mesh.clock.wall_now()));
  {
    std::lock_guard info_lock(session->unreachable_peers_for_peer_info_mutex);
    std::lock_guard conn_lock(session->unreachable_peers_for_conn_info_mutex);
    EXPECT_TRUE(session->unreachable_peers_for_peer_info.empty());
    EXPECT_TRUE(session->unreachable_peers_for_conn_info.empty());
  }
  s.sessions.remove(2);
}

// More of what one pass sends: the foreign-network entries the neighbour lacks (never one of version 0, never one the
// neighbour serves itself), the connection list only while its estimate (4 bytes a link and 8 a list) is strictly
// below the bitmap's bytes plus 8 per listed peer, and on a public server a refused id that changes nothing and is
// not logged, while an error value this build does not name fails the pass as any other.
TEST(RouteSync, PassesSendForeignNetworksTheNeighbourLacksAndTheSmallerConnectionForm) {
  Mesh mesh;
  auto& a = mesh.add(1, {2}, /*open=*/false);
  auto& b = mesh.add(2, {1}, /*open=*/false);
  auto far = std::make_shared<RecordingResponder>();
  far->answer.set_session_id(900);
  b.rpc->server().registry()->register_service(far, "net");
  auto& s = *a.route->service_impl();
  auto& db = s.synced_route_info;
  auto put = [&](std::uint32_t peer, std::uint32_t version, std::set<std::uint32_t> conns, bool lists = false) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(peer);
    r.set_version(version);
    r.mutable_feature_flag()->set_support_conn_list_sync(lists);
    *r.mutable_last_update() = proto::timestamp_message(mesh.clock.wall_now());
    {
      std::unique_lock lock(db.peer_infos_mutex);
      db.peer_infos.insert(peer, r);
    }
    std::unique_lock lock(db.conn_map_mutex);
    db.conn_map.insert(peer, RouteConnInfo{std::move(conns), version, mesh.clock.wall_now()});
  };
  auto rebuild = [&] {
    db.version.inc();
    s.update_route_table_and_cached_local_conn_bitmap();
  };
  auto foreign = [&](std::uint32_t peer, const char* name, std::uint32_t version) {
    peer_rpc::ForeignNetworkRouteInfoEntry e;
    e.add_foreign_peer_ids(70);
    e.set_version(version);
    db.foreign_network.insert(ForeignNetworkKey{peer, name}, e);
  };
  auto session = std::make_shared<SyncRouteSession>(1, 2, 111, s.clock());
  session->note_dst_session_id(900);
  s.sessions.insert(2, session);
  auto pass = [&] {
    auto out = std::make_shared<std::optional<SyncPass>>();
    velmora::async::spawn_detached(
        mesh.io.get_executor(),
        [](PeerRouteServiceImpl& svc, rpc::PeerRpcManager& rpc, std::shared_ptr<std::optional<SyncPass>> result)
            -> asio::awaitable<void> { *result = co_await run_sync_pass(svc, rpc, 2, false); }(s, *a.rpc, out),
        "pass");
    mesh.clock.run_until_idle();
    EXPECT_TRUE(out->has_value());
    return out->value_or(SyncPass::Failed);
  };
  auto sent_foreign = [&] {
    std::set<std::string> out;
    for (const auto& i : far->requests.back().foreign_network_infos().infos())
      out.insert(std::to_string(i.key().peer_id()) + "/" + i.key().network_name() + "@" +
                 std::to_string(i.value().version()));
    return out;
  };

  // 1 - 2 - 3; the neighbour 2 takes connection lists.
  put(1, 1, {2});
  put(2, 1, {1, 3}, /*lists=*/true);
  put(3, 1, {2});
  foreign(3, "guest", 4);
  foreign(3, "blank", 0);  // version 0: never sent
  foreign(2, "own", 5);    // the neighbour's own: never sent to it
  rebuild();
  mesh.clock.advance(1s);
  ASSERT_EQ(pass(), SyncPass::Sent);
  EXPECT_EQ(sent_foreign(), (std::set<std::string>{"3/guest@4"}));
  // The neighbour's own list is never sent: 2 items of 1 link, 2 * (4 + 8) = 24 bytes, against the bitmap of 3 peers
  // (2 bytes) + 3 * 8 = 26.
  EXPECT_TRUE(far->requests.back().has_conn_peer_list());
  EXPECT_EQ(pass(), SyncPass::Idle);  // nothing new

  // 1 and 3 change their lists, mentioning 4 and 5 (no records): the bitmap covers 5 peers, 4 bytes + 5 * 8 = 44.
  struct Case {
    const char* name;
    std::set<std::uint32_t> of_1, of_3;
    bool list;
  } cases[] = {
      {"smaller: 4 + 2 links, 24 + 16 = 40 bytes", {2, 3, 4, 5}, {2, 4}, true},
      {"equal is not smaller: 4 + 3 links, 24 + 20 = 44 bytes", {2, 3, 4, 5}, {1, 2, 4}, false},
  };
  std::uint32_t version = 1;
  for (const auto& c : cases) {
    mesh.clock.advance(1s);
    {
      std::unique_lock lock(db.conn_map_mutex);
      db.conn_map.insert(1, RouteConnInfo{c.of_1, ++version, mesh.clock.wall_now()});
      db.conn_map.insert(3, RouteConnInfo{c.of_3, ++version, mesh.clock.wall_now()});
    }
    rebuild();
    {
      std::lock_guard lock(s.cached_local_conn_map_mutex);
      ASSERT_EQ(s.cached_local_conn_map.peer_ids_size(), 5) << c.name;
      ASSERT_EQ(s.cached_local_conn_map.bitmap().size(), 4u) << c.name;
    }
    mesh.clock.advance(1s);
    ASSERT_EQ(pass(), SyncPass::Sent) << c.name;
    const auto& sent = far->requests.back();
    EXPECT_EQ(sent.has_conn_peer_list(), c.list) << c.name;
    EXPECT_EQ(sent.has_conn_bitmap(), !c.list) << c.name;
    if (c.list) {
      EXPECT_EQ(sent.conn_peer_list().peer_conn_infos_size(), 2) << c.name;
    }
  }

  // A newer foreign-network entry goes again, alone.
  foreign(3, "guest", 6);
  ASSERT_EQ(pass(), SyncPass::Sent);
  EXPECT_EQ(sent_foreign(), (std::set<std::string>{"3/guest@6"}));

  // On a public server a refused id changes nothing, logs nothing and does not force the next pass.
  auto flags = a.ctx->get_feature_flags();
  flags.set_is_public_server(true);
  a.ctx->set_feature_flags(flags);
  far->answer.set_error(peer_rpc::DuplicatePeerId);
  foreign(3, "guest", 7);
  velmora::log::ScopedLogCapture logs;
  EXPECT_EQ(pass(), SyncPass::Failed);
  EXPECT_EQ(logs.count("sync_route_info failed"), 0u);
  EXPECT_FALSE(session->need_sync_initiator_info.load());
  auto saved = session->dst_saved_foreign_network_versions.get(ForeignNetworkKey{3, "guest"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version->load(), 6u);
  auto failures_at = [&](velmora::log::Level level) { return logs.count(level, "sync_route_info failed"); };
  // A neighbour that answers "stopped" is on its way out (a node that stops answers so while its links go): the
  // pass fails and the next one is forced, with an info line rather than an error.
  far->answer.set_error(peer_rpc::Stopped);
  EXPECT_EQ(pass(), SyncPass::Failed);
  EXPECT_EQ(failures_at(velmora::log::Level::Info), 1u);
  EXPECT_EQ(failures_at(velmora::log::Level::Error), 0u);
  EXPECT_TRUE(session->need_sync_initiator_info.load());
  EXPECT_EQ(session->dst_saved_foreign_network_versions.get(ForeignNetworkKey{3, "guest"})->version->load(), 6u);
  session->need_sync_initiator_info.store(false);
  // An error this build does not name is a failure like any other: logged, nothing recorded, the next pass forced.
  far->answer.set_error(static_cast<peer_rpc::SyncRouteInfoError>(7));
  EXPECT_EQ(pass(), SyncPass::Failed);
  EXPECT_EQ(failures_at(velmora::log::Level::Error), 1u);
  EXPECT_TRUE(session->need_sync_initiator_info.load());
  EXPECT_EQ(session->dst_saved_foreign_network_versions.get(ForeignNetworkKey{3, "guest"})->version->load(), 6u);
  s.sessions.remove(2);
}

// The route's life: a route never opened answers from empty tables with the default calculator; opening registers
// the sync service under the network name and the last release takes it back and ends the routines (the state goes
// with them); a route whose RPC manager is gone opens without services or routines and is released quietly.
TEST(RouteLifecycle, OpenRegistersTheSyncServiceAndTheLastReleaseTakesItBack) {
  const auto& info = peer_rpc::OspfRouteRpc::info();
  const rpc::ServiceKey key{"net", std::string(info.service_name), std::string(info.proto_name)};
  auto answer = [](Mesh& mesh, auto coro) {
    auto out = std::make_shared<std::optional<typename decltype(coro)::value_type>>();
    velmora::async::spawn_detached(
        mesh.io.get_executor(),
        [](decltype(coro) c, decltype(out) o) -> asio::awaitable<void> { *o = co_await std::move(c); }(std::move(coro), out),
        "query");
    mesh.clock.run_until_idle();
    EXPECT_TRUE(out->has_value());
    return std::move(out->value());
  };
  {
    Mesh mesh;
    auto& n = mesh.add(1, {2}, /*open=*/false);
    auto& s = *n.route->service_impl();
    EXPECT_FALSE(answer(mesh, n.route->get_next_hop(2)));
    EXPECT_TRUE(answer(mesh, n.route->list_routes()).empty());
    EXPECT_TRUE(answer(mesh, n.route->list_proxy_cidrs()).empty());
    EXPECT_FALSE(n.rpc->server().registry()->lookup(key));
    {
      std::shared_lock lock(s.cost_calculator_mutex);
      EXPECT_EQ(s.cost_calculator->describe(), "All routes have cost 1");
      EXPECT_FALSE(s.cost_calculator->needs_rebuild());
    }

    mesh.open(n);
    auto registry = n.rpc->server().registry();
    EXPECT_TRUE(registry->lookup(key));
    EXPECT_TRUE(s.synced_route_info.get_peer_info(1));  // the own record was stored by the opening
    std::weak_ptr<PeerRouteServiceImpl> state = n.route->service_impl();
    velmora::log::ScopedLogCapture logs;
    n.route.reset();
    EXPECT_FALSE(registry->lookup(key));
    // A session's pass in flight holds the state until its request's 3 s time-out (2 does not answer).
    mesh.clock.advance(3s);
    EXPECT_EQ(logs.count("PeerRoute drop"), 1u);
    EXPECT_TRUE(state.expired());
    EXPECT_EQ(logs.count("drop PeerRouteServiceImpl"), 1u);
    EXPECT_FALSE(logs.contains("s3cret"));
  }
  {
    Mesh mesh;
    auto& n = mesh.add(1, {2}, /*open=*/false);
    n.rpc.reset();
    mesh.open(n);
    auto& s = *n.route->service_impl();
    velmora::log::ScopedLogCapture logs;
    mesh.clock.advance(61s);
    EXPECT_FALSE(s.synced_route_info.get_peer_info(1));  // no own-record routine ran
    EXPECT_TRUE(s.sessions.len() == 0);                    // no session maintenance ran
    EXPECT_EQ(logs.count("clear_expired_peer"), 0u);     // no expiry ran
    n.route.reset();
    EXPECT_EQ(logs.count("PeerRoute drop"), 1u);
  }
}

// A calculator that always asks for a rebuild.
class AlwaysStale final : public RouteCostCalculator {
 public:
  void begin_rebuild() override {}
  void end_rebuild() override {}
  std::int32_t edge_cost(std::uint32_t, std::uint32_t) const override { return 1; }
  bool needs_rebuild() const override { return true; }
  std::string describe() const override { return "always stale"; }
};

// The once-a-second refresh of the own information: quiet while nothing changes; a peer that connects (its event)
// gives the own links a new version and wakes the sessions with "update_my_infos"; a calculator asking for a
// rebuild raises the database version on every pass.
TEST(RouteOwnInfos, TheRoutineFollowsConnectionsAndACalculatorAskingForRebuilds) {
  Mesh mesh;
  auto& n = mesh.add(1, {2});
  auto& s = *n.route->service_impl();
  auto& db = s.synced_route_info;
  auto own_links = [&] {
    std::shared_lock lock(db.conn_map_mutex);
    const auto* mine = db.conn_map.find(1);
    return mine ? std::optional(*mine) : std::nullopt;
  };
  velmora::log::ScopedLogCapture logs;
  auto wakes = [&] {
    std::size_t count = 0;
    for (const auto& r : logs.records())
      count += r.message == "sync_now_broadcast.send" && r.field("reason") == "update_my_infos";
    return count;
  };
  mesh.clock.advance(1100ms);
  const auto before = own_links();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->connected_peers, (std::set<std::uint32_t>{2}));
  mesh.clock.advance(3s);
  EXPECT_EQ(wakes(), 0u);
  EXPECT_EQ(own_links()->version, before->version);

  n.facts->neighbours.insert(3);
  n.ctx->issue_event(global_ctx::event::PeerConnAdded{});
  mesh.clock.advance(1100ms);
  EXPECT_EQ(own_links()->connected_peers, (std::set<std::uint32_t>{2, 3}));
  EXPECT_EQ(own_links()->version, before->version + 1);
  EXPECT_EQ(wakes(), 1u);

  velmora::async::spawn_detached(
      mesh.io.get_executor(),
      [](std::shared_ptr<PeerRoute> route) -> asio::awaitable<void> {
        co_await route->set_route_cost_fn(std::make_unique<AlwaysStale>());
      }(n.route),
      "install calculator");
  mesh.clock.run_until_idle();
  const auto asked = logs.count("cost_calculator_need_update");
  const auto version = db.version.get();
  mesh.clock.advance(3s);
  EXPECT_GE(logs.count("cost_calculator_need_update"), asked + 3);
  EXPECT_GE(db.version.get(), version + 3);
}

TEST(RouteSessions, InitiatorPrefersOpenNatThenTheSmallestId) {
  Mesh mesh;
  auto& n = mesh.add(1, {7, 12, 30});
  mesh.clock.advance(100ms);
  auto& s = *n.route->service_impl();
  auto session = [&](std::uint32_t p) { return s.sessions.get(p); };
  ASSERT_TRUE(session(7));
  EXPECT_TRUE((*session(7))->we_are_initiator.load());
  // The neighbours that are no target keep sessions too, or nothing would pass over their links.
  ASSERT_TRUE(session(12) && session(30));
  EXPECT_FALSE((*session(12))->we_are_initiator.load());
  peer_rpc::RoutePeerInfo thirty;
  thirty.set_peer_id(30);
  thirty.set_udp_nat_type(::common::NoPAT);
  s.route_table.peer_infos.insert(30, thirty);
  mesh.clock.advance(1100ms);
  ASSERT_TRUE(session(30));
  EXPECT_TRUE((*session(30))->we_are_initiator.load());
  EXPECT_FALSE((*session(7))->we_are_initiator.load());
  // The target leaves: its session goes and the next choice is made in the same cycle.
  n.facts->neighbours.erase(30);
  s.peer_list_version.fetch_add(1);
  mesh.clock.advance(1100ms);
  EXPECT_FALSE(session(30));
  EXPECT_TRUE(session(7) && (*session(7))->we_are_initiator.load());
}

// A neighbour that stops answering while a pass to it waits for its answer. When it has left (it is no neighbour
// any more, and its session is gone), the pass's time-out is how a peer goes and is no error; while it still counts
// as a neighbour, the same time-out is one.
TEST(RouteSessions, APassToANeighbourThatLeftFailsWithoutAnError) {
  using velmora::log::Level;
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the neighbour leaves" : "the neighbour stays");
    Mesh mesh;
    mesh.add(1, {2, 3});
    mesh.add(2, {1});
    mesh.add(3, {1});
    ASSERT_TRUE(mesh.run_until([&] { return mesh.knows_all_next_hops(); }));
    // Node 3 goes silent: nothing reads what is sent to it any more.
    mesh.nodes.at(3).route.reset();
    mesh.nodes.at(3).rpc.reset();
    const std::size_t sends_before = mesh.net_->sends.size();
    auto sent_to_three = [&] {
      for (std::size_t i = sends_before; i < mesh.net_->sends.size(); ++i)
        if (mesh.net_->sends[i].first == 3) return true;
      return false;
    };
    velmora::log::ScopedLogCapture logs;
    // Node 2 gains a neighbour: its record changes, reaches node 1, and node 1 passes it on towards 3.
    mesh.add(4, {2});
    mesh.nodes.at(2).facts->neighbours.insert(4);
    mesh.nodes.at(2).route->service_impl()->peer_list_version.fetch_add(1);
    ASSERT_TRUE(mesh.run_until(sent_to_three, 10s));
    auto& one = *mesh.nodes.at(1).route->service_impl();
    if (leaves) {
      mesh.nodes.at(1).facts->neighbours.erase(3);
      one.peer_list_version.fetch_add(1);
    }
    mesh.clock.advance(5s);  // past the pass's 3 s time-out
    // Node 1's failures towards 3 (the other nodes have their own joins to make meanwhile).
    std::size_t errors = 0;
    for (const auto& r : logs.records()) {
      if (r.message == "sync_route_info failed" && r.level == Level::Error && r.field("my_peer_id") == "1" &&
          r.field("dst_peer_id") == "3")
        ++errors;
    }
    if (leaves) {
      EXPECT_FALSE(one.sessions.get(3));
      EXPECT_EQ(errors, 0u);
    } else {
      EXPECT_GE(errors, 1u);
    }
  }
}

TEST(RouteSessions, SavedVersionsUntouchedForMoreThanAMinuteArePurged) {
  velmora::async::ManualClock clock;
  SyncRouteSession session(1, 2, 5, clock);
  peer_rpc::RoutePeerInfos infos;
  auto* r = infos.add_items();
  r->set_peer_id(3);
  r->set_version(4);
  session.raise_saved_peer_info_versions(infos, 2);
  EXPECT_TRUE(session.dst_has_peer_info_version(3, 4));
  EXPECT_FALSE(session.dst_has_peer_info_version(3, 5));
  EXPECT_TRUE(session.dst_has_peer_info_version(2, 9));  // the neighbour's own record is never sent to it
  clock.advance(60s);
  session.purge_untouched_saved_versions();
  EXPECT_TRUE(session.dst_saved_peer_info_versions.contains(3));  // touched exactly 60 s ago
  clock.advance(60s + 1ns);
  session.purge_untouched_saved_versions();
  EXPECT_FALSE(session.dst_saved_peer_info_versions.contains(3));
  // A new session id from the neighbour clears what we assumed.
  session.raise_saved_peer_info_versions(infos, 2);
  session.note_dst_session_id(77);
  EXPECT_FALSE(session.dst_saved_peer_info_versions.contains(3));
  EXPECT_EQ(session.last_sync_succ_timestamp.load(), SyncRouteSession::kNever);
}

TEST(RouteOwnInfos, ForeignNetworksAreListedEveryTenSecondsAndEmptiedWhenGone) {
  Mesh mesh;
  auto& n = mesh.add(1, {2}, /*open=*/false);
  peer_rpc::ForeignNetworkRouteInfoEntry hosted;
  hosted.add_foreign_peer_ids(70);
  *hosted.mutable_last_update() = proto::timestamp_message(mesh.clock.wall_now());
  n.facts->foreign[{1, "guest"}] = hosted;
  mesh.open(n);
  auto& s = *n.route->service_impl();
  const auto now_version = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(mesh.clock.wall_now().time_since_epoch()).count());
  EXPECT_EQ(s.synced_route_info.foreign_network.get({1, "guest"})->version(), now_version);
  const auto listings = n.facts->foreign_listings;
  mesh.clock.advance(5s);  // the routine runs every second, but lists at most every 10 s
  EXPECT_EQ(n.facts->foreign_listings, listings);
  n.facts->foreign.clear();
  mesh.clock.advance(6s);
  auto entry = s.synced_route_info.foreign_network.get({1, "guest"});
  ASSERT_TRUE(entry);  // kept, emptied, so that the emptying reaches the others
  EXPECT_EQ(entry->foreign_peer_ids_size(), 0);
  EXPECT_GT(entry->version(), now_version);
}

TEST(RouteSessions, DumpOfAManagerWithoutStateIsStopped) {
  RouteSessionManager orphan(std::weak_ptr<PeerRouteServiceImpl>{}, {});
  EXPECT_EQ(orphan.dump_sessions(), "Err(Stopped)");
  testing::RouteFixture f(4);
  auto shared = std::shared_ptr<PeerRouteServiceImpl>(f.svc.get(), [](PeerRouteServiceImpl*) {});
  RouteSessionManager manager(shared, {});
  EXPECT_EQ(manager.dump_sessions(), "Ok(\"my_peer_id: 4\\n\")");
}

}  // namespace
}  // namespace tarnwick::peers
