#pragma once
// A route state over a manual clock, and helpers that put peer records and connection lists into its database.

#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/credential_manager/credential_proofs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <set>
#include <vector>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/route/peer_ospf_route_service.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/bytes.hpp"

namespace tarnwick::peers::testing {

inline velmora::net::Ipv4Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return velmora::net::Ipv4Addr{{a, b, c, d}};
}

// A cost calculator with a fixed table of link costs (1 for links it does not list).
class CostTable final : public RouteCostCalculator {
 public:
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::int32_t> costs;
  void begin_rebuild() override {}
  void end_rebuild() override {}
  std::int32_t edge_cost(std::uint32_t s, std::uint32_t d) const override {
    auto it = costs.find({s, d});
    return it == costs.end() ? 1 : it->second;
  }
  bool needs_rebuild() const override { return false; }
  std::string describe() const override { return "table"; }
};

struct RouteFixture {
  velmora::async::ManualClock clock;
  std::shared_ptr<config::TomlConfigLoader> config;
  global_ctx::GlobalCtxPtr ctx;
  std::unique_ptr<PeerRouteServiceImpl> svc;

  explicit RouteFixture(std::uint32_t my_peer_id = 1, std::optional<std::string> secret = "s3cret") {
    auto loaded = config::TomlConfigLoader::new_from_str("");
    EXPECT_TRUE(loaded);
    config = loaded.value();
    config->set_network_identity(config::NetworkIdentity::make("net", secret));
    if (!secret) {
      auto id = config->get_network_identity();
      id.network_secret.reset();
      id.network_secret_digest.reset();
      config->set_network_identity(id);
    }
    ctx = global_ctx::GlobalCtx::create(config, clock);
    svc = std::make_unique<PeerRouteServiceImpl>(my_peer_id, ctx);
  }

  // Stores a record for `peer` (version `version`, stamped now) and its connection list.
  peer_rpc::RoutePeerInfo& put(std::uint32_t peer, std::uint32_t version, std::initializer_list<std::uint32_t> conns,
                               bool avoid_relay = false) {
    peer_rpc::RoutePeerInfo r;
    r.set_peer_id(peer);
    r.set_version(version);
    r.mutable_feature_flag()->set_avoid_relay_data(avoid_relay);
    *r.mutable_last_update() = proto::timestamp_message(clock.wall_now());
    auto& db = svc->synced_route_info;
    {
      std::unique_lock lock(db.peer_infos_mutex);
      db.peer_infos.insert(peer, r);
    }
    {
      std::unique_lock lock(db.conn_map_mutex);
      db.conn_map.insert(peer, RouteConnInfo{std::set<std::uint32_t>(conns), version, clock.wall_now()});
    }
    db.version.inc();
    std::unique_lock lock(db.peer_infos_mutex);
    return *db.peer_infos.find_mutable(peer);
  }

  void rebuild() { svc->rebuild_route_tables(); }
  std::optional<NextHopInfo> hop(std::uint32_t peer, bool cost = false) const {
    return (cost ? svc->route_table_with_cost : svc->route_table).valid_next_hop(peer);
  }
};

// A clock whose wall time moves on by a microsecond at every reading and that runs `on_read` at a reading of
// wall_now() (one at a time): a stand-in for what other threads do between two steps of the code under test.
class SteppingClock final : public velmora::async::Clock {
 public:
  explicit SteppingClock(velmora::async::ManualClock& base)
      : base_(base), wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(base.wall_now().time_since_epoch()).count()) {}
  velmora::async::MonoTime now() const override { return base_.now(); }
  velmora::async::WallTime wall_now() const override {
    const auto t = step();
    if (on_read && !busy_.exchange(true)) {
      on_read();
      busy_ = false;
    }
    return t;
  }
  // A reading that runs nothing.
  velmora::async::WallTime step() const {
    return velmora::async::WallTime(std::chrono::duration_cast<velmora::async::WallTime::duration>(
        std::chrono::nanoseconds(wall_ns_ += 1000)));
  }
  boost::asio::awaitable<void> sleep_until(velmora::async::MonoTime deadline) override {
    return base_.sleep_until(deadline);
  }
  std::function<void()> on_read;

 private:
  velmora::async::ManualClock& base_;
  mutable std::atomic<std::int64_t> wall_ns_;
  mutable std::atomic<bool> busy_{false};
};

inline std::int64_t stamp_ns(const ::google::protobuf::Timestamp& t) {
  return t.seconds() * 1'000'000'000LL + t.nanos();
}
inline std::int64_t stamp_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// At every wall-clock reading of the code under test, a synchronisation pass of a session on another thread: its
// cut-off read under the read locks of both maps, then its walk, which reports which of the records watched it
// finds (`visible`, called under both read locks). A pass that has to wait for a writer finishes once the writer
// is done. A record that a pass did not find and that is stamped before that pass's cut-off is one the session
// never sends: its next walk stops at the first record older than that cut-off.
class PassProbes {
 public:
  PassProbes(SteppingClock& clock, const SyncedRouteInfo& db, std::function<std::vector<bool>()> visible)
      : clock_(clock), db_(db), visible_(std::move(visible)) {
    clock_.on_read = [this] {
      auto pass = std::async(std::launch::async, [this] {
        Pass p;
        {
          std::shared_lock a(db_.peer_infos_mutex);
          std::shared_lock b(db_.conn_map_mutex);
          p.cut_off = stamp_ns(clock_.step());
        }
        std::shared_lock a(db_.peer_infos_mutex);
        std::shared_lock b(db_.conn_map_mutex);
        p.found = visible_();
        return p;
      });
      pass.wait_for(std::chrono::milliseconds(50));
      passes_.push_back(std::move(pass));
    };
  }
  ~PassProbes() { stop(); }
  void stop() {
    clock_.on_read = nullptr;
    for (auto& p : passes_)
      if (p.valid()) done_.push_back(p.get());
    passes_.clear();
  }
  // The passes that would never send a watched record, given the records' final stamps (in `visible`'s order).
  int misses(const std::vector<std::int64_t>& stamps) {
    stop();
    int count = 0;
    for (const auto& p : done_)
      for (std::size_t i = 0; i < stamps.size(); ++i)
        if (!p.found[i] && stamps[i] < p.cut_off) ++count;
    return count;
  }
  std::size_t passes() const { return done_.size() + passes_.size(); }

 private:
  struct Pass {
    std::int64_t cut_off = 0;
    std::vector<bool> found;
  };
  SteppingClock& clock_;
  const SyncedRouteInfo& db_;
  std::function<std::vector<bool>()> visible_;
  std::vector<std::future<Pass>> passes_;
  std::vector<Pass> done_;
};

}  // namespace tarnwick::peers::testing
