#pragma once
// Nodes of the peer tests: a configuration and context of their own, connected over ring tunnel pairs, with both
// handshake sides run at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/noise/noise.hpp"
#include "tarnwick/peers/peer_conn.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peers::peer_testing {

using velmora::testing::run_coro;
using boost::asio::awaitable;

inline std::string b64(const noise::Key& k) { return velmora::base64_encode(k); }

struct NodeSpec {
  std::uint32_t peer_id = 1;
  std::string network = "net";
  std::optional<std::string> secret = "s3cret";
  bool secure = true;
  std::optional<std::string> algorithm = std::nullopt;  // flags' encryption_algorithm when set
};

struct Node {
  NodeSpec spec;
  noise::KeyPair keys = noise::KeyPair::generate();
  std::shared_ptr<config::TomlConfigLoader> config;
  global_ctx::GlobalCtxPtr ctx;
  std::shared_ptr<PeerSessionStore> store;
};

inline Node make_node(NodeSpec spec, velmora::async::Clock& clock = velmora::async::real_clock()) {
  Node n;
  n.spec = spec;
  auto loaded = config::TomlConfigLoader::new_from_str("");
  EXPECT_TRUE(loaded);
  n.config = loaded.value();
  n.config->set_network_identity(config::NetworkIdentity::make(spec.network, spec.secret));
  ::common::SecureModeConfig secure;
  secure.set_enabled(spec.secure);
  secure.set_local_private_key(b64(n.keys.private_key()));
  secure.set_local_public_key(b64(n.keys.public_key()));
  n.config->set_secure_mode(secure);
  if (spec.algorithm) {
    auto flags = n.config->get_flags();
    flags.set_encryption_algorithm(*spec.algorithm);
    n.config->set_flags(flags);
  }
  n.ctx = global_ctx::GlobalCtx::create(n.config, clock);
  n.store = std::make_shared<PeerSessionStore>(clock);
  return n;
}

struct Pair {
  PeerConnPtr client;
  PeerConnPtr server;
};

inline Pair connect(boost::asio::io_context& io, const Node& a, const Node& b,
             std::optional<std::uint32_t> expected = std::nullopt) {
  auto [ta, tb] = tunnel::create_ring_tunnel_pair();
  Pair p;
  p.client = PeerConn::create(a.spec.peer_id, a.ctx, std::move(ta), expected, a.store, io.get_executor());
  p.server = PeerConn::create(b.spec.peer_id, b.ctx, std::move(tb), std::nullopt, b.store, io.get_executor());
  return p;
}

using Outcome = std::pair<CommonResult<void>, CommonResult<void>>;

// Both sides at once; a side that fails drops its connection so that the other one is not left waiting.
inline Outcome handshake(boost::asio::io_context& io, Pair& p, ForeignNetworkHook hook = {}) {
  auto client_side = [](Pair& pair) -> awaitable<CommonResult<void>> {
    auto r = co_await pair.client->do_handshake_as_client();
    if (!r) {
      // A side may fail right after queueing its last message: let it leave before the connection goes.
      co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(30));
      pair.client.reset();
    }
    co_return r;
  };
  auto server_side = [](Pair& pair, ForeignNetworkHook on_foreign) -> awaitable<CommonResult<void>> {
    auto r = co_await pair.server->do_handshake_as_server(std::move(on_foreign));
    if (!r) {
      co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(30));
      pair.server.reset();
    }
    co_return r;
  };
  auto [c, s] = run_coro(io, velmora::async::join(client_side(p), server_side(p, std::move(hook))),
                         {.after_done = velmora::testing::AfterDone::Stop});
  return {std::move(c), std::move(s)};
}

inline std::string error_of(const CommonResult<void>& r) { return r ? std::string("ok") : r.error().message(); }

inline std::string key_text(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

}  // namespace tarnwick::peers::peer_testing
