// The center's digest against CPython: hash() of the sorted pairs packed by struct, under PYTHONHASHSEED=0
// (SipHash-1-3 with the zero key); the empty map's value from a plain SipHash-1-3 the oracle first checks against
// hash() itself.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <random>

#include "tarnwick/peer_center/server.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::peer_center {
namespace {

TEST(PeerCenterDigestOracle, AgreesWithCPython) {
  std::mt19937 random(23);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sets;
  sets.push_back({{1, 2}});
  sets.push_back({{2, 1}, {1, 2}});
  sets.push_back({{0xffffffffu, 0}, {0, 0xffffffffu}, {0x80000000u, 0x7fffffffu}});
  for (std::size_t size : {3, 17, 64, 500}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t i = 0; i < size; ++i) pairs.emplace_back(random() % 40, random());
    sets.push_back(pairs);
  }
  nlohmann::json request;
  request["sets"] = nlohmann::json::array();
  for (const auto& s : sets) {
    auto& out = request["sets"].emplace_back(nlohmann::json::array());
    for (auto [a, b] : s) out.push_back({a, b});
  }
  auto oracle = velmora::testing::run_oracle("pair_digest_oracle.py", {}, request.dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto reply = nlohmann::json::parse(oracle.out);

  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    ASSERT_FALSE(reply["digests"][i].is_null()) << "set " << i << " hashes to the folded value";
    auto server = PeerCenterServer::create(io.get_executor(), clock);
    // Each reporter's peers in one report, reporters in a shuffled order.
    std::map<std::uint32_t, peer_rpc::ReportPeersRequest> reports;
    for (auto [src, dst] : sets[i]) {
      reports[src].set_my_peer_id(src);
      (*reports[src].mutable_peer_infos()->mutable_direct_peers())[dst].set_latency_ms(static_cast<std::int32_t>(dst % 7));
    }
    std::vector<std::uint32_t> order;
    for (const auto& [src, r] : reports) order.push_back(src);
    std::shuffle(order.begin(), order.end(), random);
    for (auto src : order) {
      proto::BaseController c;
      c.from_peer_id = src;
      ASSERT_TRUE(server.report_peers(c, reports[src]));
    }
    EXPECT_EQ(server.data()->digest.load(), reply["digests"][i].get<std::uint64_t>()) << "set " << i;
    EXPECT_EQ(compute_global_digest(*server.data()), reply["digests"][i].get<std::uint64_t>()) << "set " << i;
  }
  // The empty map: a report without peers makes the server compute it.
  auto server = PeerCenterServer::create(io.get_executor(), clock);
  proto::BaseController c;
  c.from_peer_id = 9;
  peer_rpc::ReportPeersRequest bare;
  bare.set_my_peer_id(9);
  ASSERT_TRUE(server.report_peers(c, bare));
  EXPECT_EQ(server.data()->digest.load(), reply["empty"].get<std::uint64_t>());
  EXPECT_NE(server.data()->digest.load(), 0u);
}

}  // namespace
}  // namespace tarnwick::peer_center
