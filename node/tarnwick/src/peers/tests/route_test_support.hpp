#pragma once
// A route state over a manual clock, and helpers that put peer records and connection lists into its database.

#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/credential_manager/credential_proofs.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/peers/peer_ospf_route_service.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/bytes.hpp"

namespace tarnwick::peers::testing {

inline utils::Ipv4Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return utils::Ipv4Addr{{a, b, c, d}};
}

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

}  // namespace tarnwick::peers::testing
