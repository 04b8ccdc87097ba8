// The member side: center choice, latencies, the job rules on the manual clock (5 s reports, skipped while
// nothing changed for up to 60 s, 15 s fetches, 10 s after an error, a whole fetch after 121 s), the cost
// calculator, and a report that names another reporter refused over the RPC framework.
#include <gtest/gtest.h>

#include "peer_center_harness.hpp"
#include "tarnwick/peer_center/latency_cost_calculator.hpp"
#include "tarnwick/route/peer_ospf_route_service.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::peer_center {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;
using testing::route_to;

TEST(PeerCenterChoice, SmallestIdAmongNonPublicRoutesAndSelf) {
  struct Case {
    const char* what;
    std::vector<api::instance::Route> routes;
    std::optional<std::uint32_t> center;
  };
  const std::vector<Case> cases = {
      {"no routes, no center", {}, std::nullopt},
      {"a smaller peer", {route_to(9), route_to(3), route_to(12)}, 3},
      {"self is smallest", {route_to(9), route_to(12)}, 5},
      {"public servers do not count", {route_to(1, true), route_to(2, true)}, 5},
      {"an absent feature flag counts as not public", {route_to(1), route_to(2, true)}, 1},
      {"a flag saying not public counts", {route_to(2, false)}, 2},
      {"unsigned comparison", {route_to(0x80000000u), route_to(0xffffffffu)}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(center_of_routes(c.routes, 5), c.center) << c.what;
  EXPECT_EQ(center_of_routes({route_to(0x80000000u)}, 0xfffffff0u), 0x80000000u);
}

TEST(PeerCenterLatency, LeastConnectionLatencyInWholeMillisecondsAtLeastOne) {
  struct Case {
    std::vector<std::uint64_t> latency_us;
    std::optional<std::int32_t> ms;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},         {{0}, 1},       {{999}, 1},     {{1999}, 1}, {{2000}, 2},
      {{2500}, 2},                {{9000, 2500}, 2}, {{123456}, 123},
      {{0x1'0000'0000ull + 5000}, 5},  // only the low 32 bits count
  };
  for (const auto& c : cases) {
    std::vector<api::instance::PeerConnInfo> conns;
    for (auto us : c.latency_us) conns.emplace_back().mutable_stats()->set_latency_us(us);
    EXPECT_EQ(latency_ms_of(conns), c.ms) << (c.latency_us.empty() ? 0 : c.latency_us[0]);
  }
}

TEST(LatencyCostCalculator, ReportedLatencyEitherWayElse500) {
  auto held = std::make_shared<HeldGlobalPeerMap>();
  velmora::async::ManualClock clock;
  auto updated = std::make_shared<AtomicMonoTime>(clock.now());
  LatencyCostCalculator calc(held, updated);
  // Stale at once; after begin_rebuild without a map every link costs 500.
  EXPECT_TRUE(calc.needs_rebuild());
  calc.begin_rebuild();
  calc.end_rebuild();
  EXPECT_FALSE(calc.needs_rebuild());
  EXPECT_EQ(calc.edge_cost(1, 2), 500);

  (*held->map[1].mutable_direct_peers())[2].set_latency_ms(7);
  (*held->map[2].mutable_direct_peers())[1].set_latency_ms(9);
  (*held->map[3].mutable_direct_peers())[4].set_latency_ms(11);
  // Not seen before the next rebuild.
  EXPECT_EQ(calc.edge_cost(1, 2), 500);
  clock.advance(1s);
  updated->store(clock.now());
  EXPECT_TRUE(calc.needs_rebuild());
  calc.begin_rebuild();
  calc.end_rebuild();
  EXPECT_FALSE(calc.needs_rebuild());
  EXPECT_EQ(calc.edge_cost(1, 2), 7);
  EXPECT_EQ(calc.edge_cost(2, 1), 9);
  EXPECT_EQ(calc.edge_cost(4, 3), 11);  // 4 reported nothing about 3: 3's report about 4
  EXPECT_EQ(calc.edge_cost(1, 3), 500);
  EXPECT_EQ(calc.describe(), "All routes have cost 1");
}

// The route's once-a-second routine asks the calculator whether the held map moved; any other rebuild that runs
// first takes the new map in as well. Whichever rebuild takes it in, the least-cost table follows it.
TEST(LatencyCostCalculator, NewLatenciesReachTheLeastCostTableWhicheverRebuildTakesThemIn) {
  velmora::async::ManualClock clock;
  auto config = config::TomlConfigLoader::new_from_str("");
  ASSERT_TRUE(config);
  auto ctx = global_ctx::GlobalCtx::create(config.value(), clock);
  peers::PeerRouteServiceImpl route(1, ctx);
  auto& db = route.synced_route_info;
  // 1, 2 and 3 all connected to each other.
  for (std::uint32_t p : {1u, 2u, 3u}) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(p);
    r.set_version(1);
    *r.mutable_last_update() = proto::timestamp_message(clock.wall_now());
    std::set<std::uint32_t> others{1, 2, 3};
    others.erase(p);
    std::unique_lock a(db.peer_infos_mutex);
    std::unique_lock b(db.conn_map_mutex);
    db.peer_infos.insert(p, r);
    db.conn_map.insert(p, peers::RouteConnInfo{others, 1, clock.wall_now()});
  }
  db.version.inc();
  auto held = std::make_shared<HeldGlobalPeerMap>();
  auto updated = std::make_shared<AtomicMonoTime>(clock.now());
  auto set_latencies = [&](std::int32_t one_two, std::int32_t one_three, std::int32_t three_two) {
    std::unique_lock lock(held->lock);
    held->map.clear();
    (*held->map[1].mutable_direct_peers())[2].set_latency_ms(one_two);
    (*held->map[1].mutable_direct_peers())[3].set_latency_ms(one_three);
    (*held->map[3].mutable_direct_peers())[2].set_latency_ms(three_two);
    clock.advance(1s);
    updated->store(clock.now());
  };
  auto least_cost_hop_to_two = [&] {
    auto hop = route.route_table_with_cost.valid_next_hop(2);
    return hop ? std::optional(hop->next_hop_peer_id) : std::nullopt;
  };
  set_latencies(50, 1, 1);
  // Installed as set_route_cost_fn installs it.
  route.cost_calculator = std::make_shared<LatencyCostCalculator>(held, updated);
  db.version.inc();
  route.rebuild_route_tables();
  EXPECT_EQ(least_cost_hop_to_two(), 3u);

  // The direct link became the fast one; a rebuild for another reason (the records did not change) runs before the
  // routine looks.
  set_latencies(1, 50, 50);
  route.update_route_table_and_cached_local_conn_bitmap();
  bool routine_rebuilds = false;
  {
    std::shared_lock lock(route.cost_calculator_mutex);
    routine_rebuilds = route.cost_calculator->needs_rebuild();
  }
  if (routine_rebuilds) {
    db.version.inc();
    route.rebuild_route_tables();
  }
  EXPECT_EQ(least_cost_hop_to_two(), 2u);
}

TEST(PeerCenterJobs, ReportRulesOnTheManualClock) {
  Mesh mesh;
  mesh.add(1);
  auto& member = mesh.add(2);
  mesh.add(3);
  mesh.connect_all_routes();
  member.access->direct[1] = {3000};
  mesh.start_all({1});
  auto center = mesh.counters.at(1);
  const auto t0 = mesh.clock.now();
  auto report_times = [&] {
    std::vector<std::int64_t> out;
    for (const auto& call : center->reports)
      if (call.sender == 2) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(call.at - t0).count());
    return out;
  };
  // The first report goes out at once; every 5 s the job runs, and with center and peer set unchanged it reports
  // again only once 60 whole seconds have passed.
  mesh.advance(125s);
  EXPECT_EQ(report_times(), (std::vector<std::int64_t>{0, 60, 120}));
  // A latency change alone waits for the 60 s as well; a new peer goes out with the next run.
  member.access->direct[1] = {9000};
  mesh.advance(12s);
  EXPECT_EQ(report_times().size(), 3u);
  member.access->direct[3] = {1000};
  mesh.advance(5s);
  EXPECT_EQ(report_times(), (std::vector<std::int64_t>{0, 60, 120, 140}));
  // A failed report stores nothing, so the next run 5 s later tries again.
  mesh.net->unreachable.insert(1);
  member.access->direct.erase(3);
  mesh.advance(16s);
  mesh.net->unreachable.clear();
  const auto before = report_times().size();
  mesh.advance(10s);
  EXPECT_EQ(report_times().size(), before + 1);
}

TEST(PeerCenterJobs, FetchRulesOnTheManualClock) {
  velmora::log::ScopedLogCapture capture;
  Mesh mesh;
  mesh.add(1);
  auto& member = mesh.add(2);
  mesh.connect_all_routes();
  member.access->direct[1] = {3000};
  mesh.members.at(1).access->direct[2] = {4000};
  mesh.start_all({1});
  auto center = mesh.counters.at(1);
  mesh.advance(20s);
  // Within 20 s the member holds the whole map with the center's digest.
  auto map = member.center->copy_global_peer_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(2).direct_peers().at(1).latency_ms(), 3);
  EXPECT_EQ(map.at(1).direct_peers().at(2).latency_ms(), 4);
  const std::uint64_t digest = mesh.members.at(1).center->server()->data()->digest.load();
  EXPECT_EQ(member.center->map_digest()->load(), digest);

  // From then on every 15 s a request with the held digest, answered empty, until 121 whole seconds after the map
  // last changed: that run sends digest 0 and gets the whole map again, which counts as a change.
  center->fetches.clear();
  const auto changed = member.center->map_update_time()->load();
  mesh.advance(165s);
  std::vector<std::pair<std::int64_t, std::uint64_t>> seen;  // seconds since the map changed, digest sent
  for (const auto& f : center->fetches) {
    if (f.sender != 2) continue;
    seen.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(f.at - changed).count(), f.digest);
  }
  ASSERT_GE(seen.size(), 10u);
  bool whole_fetch_seen = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(seen[i].first - seen[i - 1].first, 15) << i;
    }
    const bool first_stale = !whole_fetch_seen && seen[i].first >= 121;
    EXPECT_EQ(seen[i].second, first_stale ? 0u : digest) << seen[i].first;
    whole_fetch_seen = whole_fetch_seen || first_stale;
  }
  EXPECT_TRUE(whole_fetch_seen);

  // After an error result the next fetch comes 10 s later (the call itself times out after its 5 s).
  mesh.net->muted.insert(2);
  int waited = 0;
  while (capture.count_prefix("get global info from center server got error result") == 0 && waited++ < 40) {
    mesh.advance(500ms);
  }
  ASSERT_EQ(capture.count_prefix("get global info from center server got error result"), 1u);
  const auto error_at = mesh.clock.now();
  mesh.net->muted.clear();
  center->fetches.clear();
  mesh.advance(11s);
  ASSERT_FALSE(center->fetches.empty());
  const auto after_error = std::chrono::duration_cast<std::chrono::milliseconds>(center->fetches[0].at - error_at);
  EXPECT_GE(after_error.count(), 9500);
  EXPECT_LE(after_error.count(), 10000);
}

// A member that sees only public servers is its own center: both jobs call its own peer id. Its first report goes
// out at once unless the center is peer 0 and it has no direct peers (which equals what "nothing reported yet"
// holds); then it waits for the 60 s refresh.
TEST(PeerCenterJobs, OwnCenterAndTheFirstReport) {
  struct Case {
    const char* what;
    std::uint32_t id;
    bool direct_peer;
    std::vector<std::int64_t> reports;  // seconds after start
  };
  const std::vector<Case> cases = {
      {"center 5, no direct peers", 5, false, {0, 60}},
      {"center 0 with a direct peer", 0, true, {0, 60}},
      {"center 0, no direct peers", 0, false, {60}},
  };
  for (const auto& c : cases) {
    Mesh mesh;
    auto& m = mesh.add(c.id);
    m.access->routes = {route_to(7, true), route_to(8, true)};
    if (c.direct_peer) m.access->direct[7] = {2500};
    const auto t0 = mesh.clock.now();
    mesh.start_all({c.id});
    mesh.advance(62s);
    auto center = mesh.counters.at(c.id);
    std::vector<std::int64_t> seen;
    for (const auto& call : center->reports) {
      EXPECT_EQ(call.sender, c.id) << c.what;
      seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(call.at - t0).count());
    }
    EXPECT_EQ(seen, c.reports) << c.what;
    ASSERT_FALSE(center->fetches.empty()) << c.what;
    EXPECT_EQ(center->fetches.front().sender, c.id) << c.what;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(center->fetches.front().at - t0).count(), 0) << c.what;
    // The member's own report is what it holds after its fetch.
    const auto held = m.center->copy_global_peer_map();
    EXPECT_EQ(held.contains(c.id), c.direct_peer) << c.what;
  }
}

// One fetch after another from a member whose jobs do not run, against a center that holds its report: a
// response without links but with a digest empties the held map and stores that digest; one without links and
// without digest (the member is current) leaves map, digest and update time as they were.
TEST(PeerCenterJobs, AnEmptyMapWithADigestEmptiesTheHeldMap) {
  Mesh mesh;
  mesh.add(1);
  auto& member = mesh.add(2);
  mesh.members.at(1).access->routes = {route_to(2)};
  ASSERT_TRUE(velmora::testing::run_coro(mesh.io, mesh.members.at(1).center->init(),
                                         {.after_done = velmora::testing::AfterDone::Stop}));
  auto server = *mesh.members.at(1).center->server();
  proto::BaseController from_two;
  from_two.from_peer_id = 2;
  peer_rpc::ReportPeersRequest report;
  report.set_my_peer_id(2);
  (*report.mutable_peer_infos()->mutable_direct_peers())[1].set_latency_ms(4);
  ASSERT_TRUE(server.report_peers(from_two, report));
  const std::uint64_t digest = server.data()->digest.load();

  auto context = std::make_shared<CenterJobContext<GlobalMapJobState>>();
  context->peer_access = member.access;
  context->job_state = std::make_shared<GlobalMapJobState>(
      GlobalMapJobState{member.center->global_peer_map(), member.center->map_digest(), member.center->map_update_time()});
  context->my_peer_id = 2;
  context->center_peer.store(1);
  auto stub = make_peer_center_stub(member.rpc->client(), 2, 1, "net");
  auto fetch = [&] {
    return velmora::testing::run_coro(mesh.io, fetch_global_peer_map(*stub, *context),
                                      {.after_done = velmora::testing::AfterDone::Stop});
  };
  EXPECT_EQ(fetch(), kFetchPauseMs);
  ASSERT_EQ(member.center->copy_global_peer_map().size(), 1u);
  EXPECT_EQ(member.center->map_digest()->load(), digest);

  // The link expires at the center; the center's own report (it has no direct peers) then gives the digest of
  // no links, and the member gets no links with that digest.
  mesh.advance(185s);
  ASSERT_FALSE(server.data()->global_peer_map.contains({2, 1}));
  const std::uint64_t no_links = server.data()->digest.load();
  ASSERT_NE(no_links, digest);
  EXPECT_EQ(fetch(), kFetchPauseMs);
  EXPECT_TRUE(member.center->copy_global_peer_map().empty());
  EXPECT_EQ(member.center->map_digest()->load(), no_links);
  const auto emptied_at = member.center->map_update_time()->load();
  EXPECT_EQ(emptied_at, mesh.clock.now());

  // Now current: the empty answer without digest changes nothing, not even the update time.
  (*member.center->global_peer_map()).map[9];  // a trace that only a replacement would remove
  mesh.advance(15s);
  EXPECT_EQ(fetch(), kFetchPauseMs);
  EXPECT_EQ(member.center->copy_global_peer_map().size(), 1u);
  EXPECT_EQ(member.center->map_digest()->load(), no_links);
  EXPECT_EQ(member.center->map_update_time()->load(), emptied_at);
}

// A center that changes and a center that restarts, as the members' jobs see them. When a smaller node joins,
// a member reports to it at its next run although its peer set did not change, and asks it first with the old
// center's digest, which the new center answers whole; the old center hears no more from it. A restarted center
// (a fresh server: no links, digest 0) answers the member's digest with no links and digest 0, which empties the
// held map; the members report again within their 60 s refresh and the member holds the new map after that.
TEST(PeerCenterJobs, AMemberFollowsANewCenterAndARestartedOne) {
  Mesh mesh;
  mesh.add(1);
  mesh.add(2);
  auto& member = mesh.add(3);
  mesh.members.at(2).access->routes = {route_to(3)};
  member.access->routes = {route_to(2)};
  mesh.members.at(2).access->direct[3] = {4000};
  member.access->direct[2] = {3000};
  mesh.start_all({1, 2});
  auto old_center = mesh.counters.at(2);
  auto new_center = mesh.counters.at(1);
  mesh.advance(20s);
  const std::uint64_t old_digest = mesh.members.at(2).center->server()->data()->digest.load();
  ASSERT_NE(old_digest, 0u);
  ASSERT_EQ(member.center->map_digest()->load(), old_digest);
  ASSERT_TRUE(new_center->reports.empty());

  auto from_member = [](const std::vector<testing::CountingCenter::Call>& calls) {
    std::vector<testing::CountingCenter::Call> out;
    for (const auto& c : calls)
      if (c.sender == 3) out.push_back(c);
    return out;
  };
  auto holds_both_links = [&] {
    const auto held = member.center->copy_global_peer_map();
    return held.size() == 2 && held.contains(2) && held.at(2).direct_peers().contains(3) && held.contains(3) &&
           held.at(3).direct_peers().contains(2);
  };
  mesh.connect_all_routes();
  const auto changed_at = mesh.clock.now();
  mesh.advance(6s);
  const auto reports = from_member(new_center->reports);
  ASSERT_EQ(reports.size(), 1u) << "the member did not report to its new center at once";
  EXPECT_LE(reports[0].at - changed_at, 5s);
  mesh.advance(30s);
  const auto fetches = from_member(new_center->fetches);
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches[0].digest, old_digest);
  const auto new_server = *mesh.members.at(1).center->server();
  EXPECT_EQ(member.center->map_digest()->load(), new_server.data()->digest.load());
  EXPECT_TRUE(holds_both_links());
  for (const auto& c : from_member(old_center->reports)) EXPECT_LE(c.at, changed_at);
  for (const auto& c : from_member(old_center->fetches)) EXPECT_LE(c.at, changed_at);

  auto fresh = PeerCenterServer::create(mesh.io.get_executor(), mesh.clock);
  mesh.members.at(1).rpc->server().registry()->register_service(
      std::make_shared<peer_rpc::PeerCenterRpcServer>(std::make_shared<testing::CountingCenter>(fresh, mesh.clock)),
      "net");
  mesh.advance(16s);
  EXPECT_TRUE(member.center->copy_global_peer_map().empty()) << "the restarted center's answer did not empty the map";
  EXPECT_EQ(member.center->map_digest()->load(), 0u);
  mesh.advance(80s);
  EXPECT_NE(fresh.data()->digest.load(), 0u);
  EXPECT_EQ(member.center->map_digest()->load(), fresh.data()->digest.load());
  EXPECT_TRUE(holds_both_links()) << "the member never got the restarted center's map";
}

TEST(PeerCenterJobs, NoCenterMeansNoCallsAndAGoneRpcManagerEndsTheJobs) {
  velmora::log::ScopedLogCapture capture;
  Mesh mesh;
  auto& lonely = mesh.add(4);
  mesh.start_all();
  mesh.advance(10s);
  // No routes: the jobs look every second and call nobody (each run asks for the routes, never the peers).
  EXPECT_EQ(lonely.access->direct_calls, 0);
  // Once the RPC manager is gone, both jobs end with their ERROR line.
  lonely.access->routes = {route_to(9)};
  lonely.access->rpc.reset();
  mesh.advance(3s);
  EXPECT_EQ(capture.count("rpc manager is shutdown, exit periodic job"), 2u);
}

TEST(PeerCenterJobs, InitNeedsALiveRpcManager) {
  Mesh mesh;
  auto& m = mesh.add(4);
  m.access->rpc.reset();
  auto r = velmora::testing::run_coro(mesh.io, m.center->init(), {.after_done = velmora::testing::AfterDone::Stop});
  EXPECT_FALSE(r);
}

TEST(PeerCenterOverRpc, AReportNamingAnotherReporterIsRefused) {
  Mesh mesh;
  mesh.add(1);
  auto& two = mesh.add(2);
  mesh.add(3);
  mesh.connect_all_routes();
  mesh.start_all();
  auto server = *mesh.members.at(1).center->server();
  auto stub = make_peer_center_stub(two.rpc->client(), 2, 1, "net");
  auto call = [&](std::uint32_t my_peer_id) {
    peer_rpc::ReportPeersRequest r;
    r.set_my_peer_id(my_peer_id);
    (*r.mutable_peer_infos()->mutable_direct_peers())[1].set_latency_ms(5);
    return velmora::testing::run_coro(mesh.io, stub->report_peers({}, r),
                                      {.after_done = velmora::testing::AfterDone::Stop});
  };
  auto forged = call(3);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "Execution error: report_peers names another reporter than its sender");
  EXPECT_EQ(server.refused(ReportRefusal::ReporterMismatch), 1u);
  EXPECT_FALSE(server.data()->global_peer_map.contains({3, 1}));
  EXPECT_TRUE(call(2));
  EXPECT_TRUE(server.data()->global_peer_map.contains({2, 1}));
}

// The bound of a report is the center's route list as it stands when the report comes: the count its jobs last
// read (none yet here) is read again before a report from its own reporter would be refused, so a node that joined
// since is taken in. A report beyond the route list as it now stands is still refused, and one that names another
// reporter makes the center read nothing.
TEST(PeerCenterOverRpc, AReportIsBoundedByTheRouteListAsItNowStands) {
  Mesh mesh;
  auto& center = mesh.add(1);
  auto& two = mesh.add(2);
  ASSERT_TRUE(velmora::testing::run_coro(mesh.io, center.center->init(),
                                         {.after_done = velmora::testing::AfterDone::Stop}));
  mesh.io.restart();
  mesh.io.poll();  // the jobs look once, find no routes and sleep for a second on the manual clock
  auto server = *center.center->server();
  auto stub = make_peer_center_stub(two.rpc->client(), 2, 1, "net");
  auto call = [&](std::uint32_t my_peer_id, std::vector<std::uint32_t> peers) {
    peer_rpc::ReportPeersRequest r;
    r.set_my_peer_id(my_peer_id);
    for (auto id : peers) (*r.mutable_peer_infos()->mutable_direct_peers())[id].set_latency_ms(5);
    return velmora::testing::run_coro(mesh.io, stub->report_peers({}, r),
                                      {.after_done = velmora::testing::AfterDone::Stop});
  };
  center.access->routes = {route_to(2)};
  const std::vector<std::uint32_t> one_peer = {1};
  EXPECT_TRUE(call(2, one_peer)) << "a report within the route list as it now stands";
  EXPECT_TRUE(server.data()->global_peer_map.contains({2, 1}));
  auto beyond = call(2, {1, 3});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "Execution error: report_peers lists more direct peers than the network has");
  EXPECT_EQ(server.refused(ReportRefusal::TooManyDirectPeers), 1u);
  EXPECT_FALSE(server.data()->global_peer_map.contains({2, 3}));
  // Named for another reporter: refused for that, whatever the route list holds now.
  center.access->routes = {route_to(2), route_to(3), route_to(4)};
  auto forged = call(3, {1, 2, 4});
  ASSERT_FALSE(forged);
  EXPECT_EQ(server.refused(ReportRefusal::ReporterMismatch), 1u);
  EXPECT_EQ(server.data()->known_peer_count(), 1u);
  EXPECT_TRUE(call(2, {1, 3, 4}));
  EXPECT_EQ(server.data()->known_peer_count(), 3u);
}

}  // namespace
}  // namespace tarnwick::peer_center
