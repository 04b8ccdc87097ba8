#pragma once
// One network instance: its global context, peer manager, listeners and the components of instance/components.hpp,
// built idle by `create`, brought into service by `run`, released by destruction.
//
// Use on the instance's scheduler: create (nothing waits), run once, keep the instance while it serves, destroy it
// there (the release starts a detached cleanup task on the same executor, which reports once the peer manager is
// freed). The executor must be single-threaded; with `multi_thread` the connections' own tasks run on the workers
// of Options::conn_workers.
//
// No TUN device is made: packets for the node's own virtual address end in the NIC channel, which the instance
// drains and counts while nothing else reads it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/instance/address_tasks.hpp"
#include "tarnwick/instance/components.hpp"
#include "tarnwick/instance/listener_manager.hpp"
#include "tarnwick/foreign_network/foreign_network_manager.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::instance {

inline constexpr std::size_t kNicChannelCapacity = 128;

class Instance {
 public:
  // Builds the hosted-networks side on the instance's executor; a factory that gives none leaves the peer
  // manager's stand-in, which refuses other networks.
  using ForeignNetworksFactory = std::function<std::shared_ptr<foreign_network::ForeignNetworkManager>(
      const global_ctx::GlobalCtxPtr& ctx, boost::asio::any_io_executor executor)>;

  // Every empty member gives the full node's part: the link-state route, the hosted-networks manager (attached
  // to the peer manager once it exists) and node_components.
  struct Options {
    // Builds the components once the peer manager exists.
    ComponentsFactory components;
    // The route of the peer manager; a factory that gives none leaves the peer manager's inert route.
    peers::PeerManager::RouteFactory route_factory;
    ForeignNetworksFactory foreign_networks;
    // The threads that the peer manager pins connections to (`multi_thread`); none keeps them on the executor.
    std::shared_ptr<common::ConnWorkers> conn_workers;

    // Every part inert: no route, no hosted networks, the inert components (for checks of the instance alone).
    static Options inert();
  };

  // Builds the instance, all idle: global context (logging the configuration with its secrets masked), the NIC
  // channel, the peer manager with a fresh nonzero peer id and the network cipher, the listener manager and the
  // components. Fails only for a compression the node cannot build.
  static velmora::Result<std::unique_ptr<Instance>, common::Error> create(
      std::shared_ptr<config::ConfigLoader> config, boost::asio::any_io_executor executor,
      velmora::async::Clock& clock = velmora::async::real_clock(), Options options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The start-up sequence; the first failing step ends it with its error. Steps already taken stay in effect
  // until the instance is released.
  boost::asio::awaitable<velmora::Result<void, common::Error>> run();

  const std::string& inst_name() const { return inst_name_; }
  const global_ctx::GlobalCtxPtr& global_ctx() const { return global_ctx_; }
  const std::shared_ptr<peers::PeerManager>& peer_manager() const { return peer_manager_; }
  const InstanceComponents& components() const { return components_; }
  // Packets that reached this node's own address (taken off the NIC channel and counted).
  std::uint64_t nic_packets() const { return nic_counter_->packets.load(); }
  std::uint64_t nic_bytes() const { return nic_counter_->bytes.load(); }

  struct NicCounter {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
  };

 private:
  Instance() = default;

  // Declaration order is release order: the peer manager first, the global context last.
  boost::asio::any_io_executor executor_;
  std::string inst_name_;
  std::shared_ptr<NicCounter> nic_counter_ = std::make_shared<NicCounter>();
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> nic_receiver_;
  velmora::async::TaskHandle<void> nic_drain_;
  std::shared_ptr<peers::PeerManager> peer_manager_;
  std::shared_ptr<RouteSource> route_source_;
  std::unique_ptr<ListenerManager> listener_manager_;
  InstanceComponents components_;
  velmora::async::TaskHandle<void> public_ipv6_provider_;
  velmora::async::TaskHandle<void> dhcp_task_;
  velmora::async::TaskHandle<void> proxy_cidrs_monitor_;
  // The idle-series cleanup of the context's statistics, on the instance's executor: it stops with the instance,
  // while that executor still runs, however long others hold the context.
  velmora::async::TaskHandle<void> stats_cleanup_;
  common::Uuid id_;
  global_ctx::GlobalCtxPtr global_ctx_;
};

// The peer manager's routes as a RouteSource (holds the manager for as long as the source lives).
std::shared_ptr<RouteSource> route_source_of(std::shared_ptr<peers::PeerManager> peer_manager);

}  // namespace tarnwick::instance
