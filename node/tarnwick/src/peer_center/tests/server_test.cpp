// The center server: who may report, the bounds, the digest rules, the answers to a digest, the expiry, and the
// service binding's method-index and decoding checks.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peer_rpc.svc.hpp"
#include "tarnwick/peer_center/server.hpp"
#include "tarnwick/peer_center/service.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peer_center {
namespace {

using namespace std::chrono_literals;

proto::BaseController from(std::optional<std::uint32_t> sender) {
  proto::BaseController c;
  c.from_peer_id = sender;
  return c;
}

peer_rpc::ReportPeersRequest report(std::uint32_t me, std::vector<std::pair<std::uint32_t, std::int32_t>> peers) {
  peer_rpc::ReportPeersRequest r;
  r.set_my_peer_id(me);
  auto& direct = *r.mutable_peer_infos()->mutable_direct_peers();
  for (auto [id, latency] : peers) direct[id].set_latency_ms(latency);
  return r;
}

peer_rpc::GetGlobalPeerMapRequest ask(std::uint64_t digest) {
  peer_rpc::GetGlobalPeerMapRequest r;
  r.set_digest(digest);
  return r;
}

// src -> dst -> latency, as a response shows it.
std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> links(const peer_rpc::GetGlobalPeerMapResponse& r) {
  std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> out;
  for (const auto& [src, info] : r.global_peer_map()) {
    auto& row = out[src];
    for (const auto& [dst, peer] : info.direct_peers()) row[dst] = peer.latency_ms();
  }
  return out;
}

struct Fixture {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  std::size_t known_peers = 10;
  PeerCenterServer server = PeerCenterServer::create(io.get_executor(), clock, [this] { return known_peers; });
  Fixture() { clock.attach(io); }
  ~Fixture() { clock.detach(io); }
  bool report(std::uint32_t sender, const peer_rpc::ReportPeersRequest& r) {
    return server.report_peers(from(sender), r).has_value();
  }
};

TEST(PeerCenterServer, DigestAnswersFollowTheStoredDigest) {
  Fixture f;
  // A new server holds digest 0: a digest of 0 and any other digest both get the (empty) map with digest 0.
  for (std::uint64_t d : {0ull, 7ull}) {
    auto r = f.server.get_global_peer_map({}, ask(d));
    EXPECT_TRUE(r.has_digest());
    EXPECT_EQ(r.digest(), 0u);
    EXPECT_TRUE(r.global_peer_map().empty());
  }
  ASSERT_TRUE(f.report(1, report(1, {{2, 10}, {3, 30}})));
  ASSERT_TRUE(f.report(2, report(2, {{1, 12}})));
  auto full = f.server.get_global_peer_map({}, ask(0));
  ASSERT_TRUE(full.has_digest());
  const std::uint64_t digest = full.digest();
  EXPECT_NE(digest, 0u);
  EXPECT_EQ(links(full), (std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>>{{1, {{2, 10}, {3, 30}}},
                                                                                         {2, {{1, 12}}}}));
  // A current digest gets the empty answer without digest; 0 still gets everything.
  auto current = f.server.get_global_peer_map({}, ask(digest));
  EXPECT_FALSE(current.has_digest());
  EXPECT_TRUE(current.global_peer_map().empty());
  EXPECT_EQ(links(f.server.get_global_peer_map({}, ask(0))), links(full));

  // The same pairs with other latencies: same digest, so a current client keeps its old latencies.
  ASSERT_TRUE(f.report(1, report(1, {{2, 99}, {3, 98}})));
  EXPECT_EQ(f.server.data()->digest.load(), digest);
  EXPECT_FALSE(f.server.get_global_peer_map({}, ask(digest)).has_digest());
  EXPECT_EQ(links(f.server.get_global_peer_map({}, ask(0)))[1][2], 99);

  // A report that leaves a pair out keeps it; a new pair changes the digest; the order of reports does not matter.
  ASSERT_TRUE(f.report(1, report(1, {{4, 5}})));
  EXPECT_EQ(links(f.server.get_global_peer_map({}, ask(0)))[1].size(), 3u);
  EXPECT_NE(f.server.data()->digest.load(), digest);
  Fixture g;
  ASSERT_TRUE(g.report(2, report(2, {{1, 1}})));
  ASSERT_TRUE(g.report(1, report(1, {{4, 1}, {3, 1}})));
  ASSERT_TRUE(g.report(1, report(1, {{2, 1}})));
  EXPECT_EQ(g.server.data()->digest.load(), f.server.data()->digest.load());
}

TEST(PeerCenterServer, RefusesReportsFromAnyoneButTheReporterAndBeyondTheBounds) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> sender;
    std::uint32_t my_peer_id;
    std::size_t direct_peers;
    ReportRefusal reason;
  };
  const std::vector<Case> cases = {
      {"no peer sender", std::nullopt, 5, 1, ReportRefusal::NoSender},
      {"names another reporter", 6, 5, 1, ReportRefusal::ReporterMismatch},
      {"names another reporter, sender 0", 0, 5, 1, ReportRefusal::ReporterMismatch},
      {"more peers than the network has", 5, 5, 11, ReportRefusal::TooManyDirectPeers},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.report(1, report(1, {{2, 10}})));
    const auto before = f.server.get_global_peer_map({}, ask(0));
    std::vector<std::pair<std::uint32_t, std::int32_t>> peers;
    for (std::uint32_t i = 0; i < c.direct_peers; ++i) peers.emplace_back(100 + i, 1);
    auto r = f.server.report_peers(from(c.sender), report(c.my_peer_id, peers));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, proto::RpcErrorKind::ExecutionError) << c.what;
    EXPECT_EQ(f.server.refused(c.reason), 1u) << c.what;
    // Nothing moved: links, digest, report times.
    const auto after = f.server.get_global_peer_map({}, ask(0));
    EXPECT_EQ(links(after), links(before)) << c.what;
    EXPECT_EQ(after.digest(), before.digest()) << c.what;
    EXPECT_FALSE(f.server.data()->peer_report_time.contains(c.my_peer_id)) << c.what;
  }
  // Exactly as many peers as the network knows is fine, and so is a sender reporting itself as peer 0.
  Fixture f;
  std::vector<std::pair<std::uint32_t, std::int32_t>> ten;
  for (std::uint32_t i = 0; i < 10; ++i) ten.emplace_back(100 + i, 1);
  EXPECT_TRUE(f.report(5, report(5, ten)));
  EXPECT_TRUE(f.report(0, peer_rpc::ReportPeersRequest{}));
}

TEST(PeerCenterServer, TheMapStopsAtItsCeiling) {
  Fixture f;
  f.known_peers = kMaxDirectPeersPerReport;
  std::vector<std::pair<std::uint32_t, std::int32_t>> full_row;
  for (std::uint32_t i = 0; i < kMaxDirectPeersPerReport; ++i) full_row.emplace_back(10000 + i, 1);
  const std::uint32_t reporters = static_cast<std::uint32_t>(kMaxGlobalPeerPairs / kMaxDirectPeersPerReport);
  for (std::uint32_t src = 1; src <= reporters; ++src) ASSERT_TRUE(f.report(src, report(src, full_row)));
  ASSERT_EQ(f.server.data()->global_peer_map.len(), kMaxGlobalPeerPairs);
  // Refreshing known links is fine at the ceiling; one new link is not.
  EXPECT_TRUE(f.report(1, report(1, full_row)));
  EXPECT_FALSE(f.report(reporters + 1, report(reporters + 1, {{1, 1}})));
  EXPECT_FALSE(f.report(1, report(1, {{1, 1}})));
  EXPECT_EQ(f.server.refused(ReportRefusal::MapFull), 2u);
  EXPECT_EQ(f.server.data()->global_peer_map.len(), kMaxGlobalPeerPairs);
}

TEST(PeerCenterServer, LinksExpireAfterThreeMinutesAndTheNextReportMendsTheDigest) {
  Fixture f;
  f.io.poll();  // the expiry task takes its first sleep
  ASSERT_TRUE(f.report(1, report(1, {{2, 10}})));
  const std::uint64_t one_link = f.server.data()->digest.load();
  f.clock.advance(100s);
  ASSERT_TRUE(f.report(3, report(3, {{4, 10}})));
  const std::uint64_t two_links = f.server.data()->digest.load();
  EXPECT_NE(one_link, two_links);
  // The pass every 10 s removes (1, 2) once it is 180 s old: between 180 and 190 s after its report.
  f.clock.advance(79s);
  EXPECT_EQ(f.server.data()->global_peer_map.len(), 2u);
  f.clock.advance(11s);
  EXPECT_EQ(f.server.data()->global_peer_map.len(), 1u);
  EXPECT_FALSE(f.server.data()->peer_report_time.contains(1));
  // The digest stays until the next report, even one without peer_infos, recomputes it.
  EXPECT_EQ(f.server.data()->digest.load(), two_links);
  peer_rpc::ReportPeersRequest bare;
  bare.set_my_peer_id(5);
  ASSERT_TRUE(f.report(5, bare));
  EXPECT_TRUE(f.server.data()->peer_report_time.contains(5));
  Fixture only34;
  ASSERT_TRUE(only34.report(3, report(3, {{4, 1}})));
  EXPECT_EQ(f.server.data()->digest.load(), only34.server.data()->digest.load());
}

TEST(PeerCenterServer, ExpiryBoundaryIsInclusive) {
  // The expiry task never runs here (the context is not run): only the explicit passes.
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  auto server = PeerCenterServer::create(io.get_executor(), clock);
  ASSERT_TRUE(server.report_peers(from(1), report(1, {{2, 10}})));
  clock.advance(179900ms);
  EXPECT_EQ(expire_reports_once(*server.data()), 0u);
  clock.advance(100ms);
  EXPECT_EQ(expire_reports_once(*server.data()), 1u);
}

TEST(PeerCenterServer, DebugRenderingNamesItsStructures) {
  Fixture f;
  ASSERT_TRUE(f.report(1, report(1, {{2, 10}})));
  const std::string text = f.server.debug_string();
  for (const char* part : {"PeerCenterServer {", "data: PeerCenterServerData {", "global_peer_map:",
                           "SrcDstPeerPair { src: 1, dst: 2 }", "PeerCenterInfoEntry { info:", "latency_ms: 10",
                           "update_time:", "peer_report_time:", "digest:", "tasks:"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

// The binding: method indexes, decoding, empty responses.
TEST(PeerCenterRpcHandler, ChecksTheIndexDecodesAndAnswers) {
  Fixture f;
  peer_rpc::PeerCenterRpcServer handler(std::make_shared<PeerCenterRpcHandler>(f.server));
  EXPECT_EQ(handler.method_name(1).value(), "report_peers");
  EXPECT_EQ(handler.method_name(2).value(), "get_global_peer_map");
  for (std::uint8_t bad : {0, 3, 255}) {
    auto r = velmora::testing::run_coro(handler.call(from(1), bad, proto::encode(report(1, {{2, 3}}))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, proto::RpcErrorKind::InvalidMethodIndex);
    EXPECT_EQ(r.error().message(), "Invalid method index: " + std::to_string(bad) + ", service: PeerCenterRpc");
    EXPECT_FALSE(handler.method_name(bad));
  }
  EXPECT_EQ(f.server.data()->global_peer_map.len(), 0u);
  auto garbage = velmora::testing::run_coro(handler.call(from(1), 1, std::string("\xff\xff\xff", 3)));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, proto::RpcErrorKind::DecodeError);

  auto ok = velmora::testing::run_coro(handler.call(from(1), 1, proto::encode(report(1, {{2, 3}}))));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value().empty());
  // Empty bytes are the default messages: a report of peer 0 (accepted from sender 0 only) and digest 0.
  EXPECT_TRUE(velmora::testing::run_coro(handler.call(from(0), 1, "")));
  EXPECT_FALSE(velmora::testing::run_coro(handler.call(from(1), 1, "")));
  auto map = velmora::testing::run_coro(handler.call(from(1), 2, ""));
  ASSERT_TRUE(map);
  auto decoded = proto::decode<peer_rpc::GetGlobalPeerMapResponse>(map.value()).value();
  EXPECT_EQ(links(decoded)[1][2], 3);
  EXPECT_EQ(decoded.digest(), f.server.data()->digest.load());
}

TEST(PeerCenterQueryService, AnswersTheHeldMapWhole) {
  auto held = std::make_shared<HeldGlobalPeerMap>();
  auto digest = std::make_shared<std::atomic<std::uint64_t>>(42);
  PeerCenterQueryService service(held, digest);
  auto empty = velmora::testing::run_coro(service.get_global_peer_map({}, ask(42))).value();
  EXPECT_TRUE(empty.global_peer_map().empty());
  EXPECT_EQ(empty.digest(), 42u);
  (*held->map[7].mutable_direct_peers())[8].set_latency_ms(3);
  auto whole = velmora::testing::run_coro(service.get_global_peer_map({}, ask(42))).value();
  EXPECT_EQ(links(whole)[7][8], 3);
  auto refused = velmora::testing::run_coro(service.report_peers(from(1), report(1, {{2, 2}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Execution error: not implemented");
  EXPECT_EQ(held->map.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::peer_center
