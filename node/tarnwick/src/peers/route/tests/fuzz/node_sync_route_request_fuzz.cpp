// SyncRouteInfoRequest bytes as a neighbour may send them, handled by the route's responder the way the RPC server
// hands them over (typed request, raw bytes, the packet header's sender = the request's my_peer_id). The route is
// node 1 with neighbours 2 and 3. Properties: no crash; a refused request (Stopped) changes neither the database
// version nor any stored record.
#include "tarnwick/proto/conversions.hpp"

#include <cstdint>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/route/peer_ospf_route_sync.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

using namespace tarnwick;
namespace asio = boost::asio;

namespace {

// Stands in for the peer layer with fixed answers. No coroutine here waits on anything, so a
// handler that calls them can finish within one run of the io_context.
class Neighbours final : public peers::RouteInterface {
 public:
  asio::awaitable<std::vector<std::uint32_t>> list_peers() override { co_return std::vector<std::uint32_t>{2, 3}; }
  std::uint32_t my_peer_id() const override { return 1; }
  bool is_hosted_network() const override { return false; }
  asio::awaitable<void> close_peer(std::uint32_t) override { co_return; }
  asio::awaitable<std::optional<std::string>> get_peer_public_key(std::uint32_t) override { co_return std::nullopt; }
  asio::awaitable<std::int32_t> get_peer_identity_type(std::uint32_t) override { co_return 0; }
  asio::awaitable<peers::ForeignNetworkRouteInfoMap> list_foreign_networks() override {
    co_return peers::ForeignNetworkRouteInfoMap{};
  }
};

// Holds what is costly to build and is shared by all inputs. The clock is declared before the
// context created from it, so it is destroyed after it.
struct World {
  velmora::async::ManualClock clock;
  std::shared_ptr<global_ctx::GlobalCtx> ctx;
  asio::io_context io;
  World() {
    velmora::log::set_fallback(velmora::log::Fallback::Discard);
    auto config = config::TomlConfigLoader::new_from_str("").value();
    config->set_network_identity(config::NetworkIdentity::make("net", "s3cret"));
    ctx = global_ctx::GlobalCtx::create(config, clock);
  }
};

// Sums up the database for a before-and-after comparison: peer records in full, connection entries
// by id and version, foreign networks by their number. Each map is read under its own lock.
std::string fingerprint(const peers::SyncedRouteInfo& db) {
  std::string out;
  {
    std::shared_lock lock(db.peer_infos_mutex);
    for (const auto& [id, r] : db.peer_infos) out += std::to_string(id) + ":" + proto::encode(r) + ";";
  }
  {
    std::shared_lock lock(db.conn_map_mutex);
    for (const auto& [id, c] : db.conn_map) out += std::to_string(id) + "/" + std::to_string(c.version) + ";";
  }
  out += "#" + std::to_string(db.foreign_network.len());
  return out;
}

// The controller and request are taken by value, so the coroutine owns them. `m` and `out` are
// references and must live until the io_context has run to its end.
asio::awaitable<void> handle(peers::RouteSessionManager& m, proto::BaseController c, peer_rpc::SyncRouteInfoRequest r,
                             std::optional<peer_rpc::SyncRouteInfoResponse>& out) {
  out = co_await m.sync_route_info(std::move(c), std::move(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto typed = proto::decode<peer_rpc::SyncRouteInfoRequest>(bytes);
  if (!typed) return 0;  // the RPC server refuses what does not decode

  // Each input gets a new service and manager, so no route state carries over from one input to
  // the next.
  auto service = std::make_shared<peers::PeerRouteServiceImpl>(1, world.ctx);
  service->executor = world.io.get_executor();
  service->interface = std::make_unique<Neighbours>();
  peers::RouteSessionManager manager(service, {});
  service->update_my_peer_info();
  service->fill_missing_route_records({2, 3});
  // The baseline is taken after the own and neighbour records are in place; taken earlier, it
  // would count that setup as a change made by the request.
  const auto version = service->synced_route_info.version.get();
  const auto before = fingerprint(service->synced_route_info);

  proto::BaseController controller;
  controller.from_peer_id = typed->my_peer_id();
  controller.set_raw_input(bytes);
  std::optional<peer_rpc::SyncRouteInfoResponse> reply;
  velmora::async::spawn_detached(world.io.get_executor(), handle(manager, controller, *typed, reply),
                                 "fuzz sync_route_info");
  // An io_context that has run out of work stays stopped, and without the restart run() would
  // return at once for every input after the first.
  world.io.restart();
  world.io.run();
  // run() returns when no work is left, so a missing reply means the handler ended without an
  // answer.
  if (!reply) std::abort();
  // Only a Stopped reply promises an unchanged database; accepted requests and other errors are
  // not compared.
  if (reply->has_error() && reply->error() == peer_rpc::Stopped) {
    if (service->synced_route_info.version.get() != version) std::abort();
    if (fingerprint(service->synced_route_info) != before) std::abort();
  }
  service->sessions.clear();
  return 0;
}
