#pragma once
// The instance's subnet proxy: peers reach TCP, UDP and ICMP services in the networks this node proxies (mapped ones too),
// anything when it is an exit node, and its own loopback services when it runs without a virtual network device.
// Their connections end in the node's user-space stack and are carried on from the node's own sockets.
//
// Built with the instance (the proxied-network set is kept current from then on); start() decides from the
// configuration and the flags whether to start, and once started the proxy's two filters sit in the peer
// manager's pipelines and a pump carries the stack's packets to the peers.
//
// Threads: built and used on the instance's scheduler (a single-threaded executor or a strand).

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>

#include "api_instance.svc.hpp"
#include "tarnwick/gateway/cidr_set.hpp"
#include "tarnwick/gateway/icmp_proxy.hpp"
#include "tarnwick/gateway/stack_tcp_proxy.hpp"
#include "tarnwick/gateway/udp_proxy.hpp"
#include "tarnwick/instance/components.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::instance {

class SubnetProxyComponent final : public IpProxy {
 public:
  SubnetProxyComponent(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                       boost::asio::any_io_executor executor);
  ~SubnetProxyComponent() override;

  // Starts nothing (and succeeds) when no network is proxied and the node is neither an exit node nor without a
  // virtual device, when the system is to forward instead, and on every call after the first start.
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;

  bool started() const { return started_.load(); }
  // The running TCP proxy; none before a start that started it.
  std::shared_ptr<gateway::StackTcpProxy> tcp_proxy() const { return tcp_; }
  std::shared_ptr<gateway::UdpProxy> udp_proxy() const { return udp_; }
  std::shared_ptr<gateway::IcmpProxy> icmp_proxy() const { return icmp_; }
  // The management listing of the TCP proxy's connections; it holds the proxy weakly.
  std::shared_ptr<::api::instance::TcpProxyRpc> make_listing_service() const;

 private:
  global_ctx::GlobalCtxPtr ctx_;
  std::weak_ptr<peers::PeerManager> peer_manager_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<gateway::CidrSet> tcp_cidrs_;
  std::shared_ptr<gateway::CidrSet> udp_cidrs_;
  std::shared_ptr<gateway::CidrSet> icmp_cidrs_;
  std::atomic<bool> started_{false};
  std::shared_ptr<gateway::StackTcpProxy> tcp_;
  std::shared_ptr<gateway::UdpProxy> udp_;
  std::shared_ptr<gateway::IcmpProxy> icmp_;
  velmora::async::TaskHandle<void> cidr_refresh_;
  velmora::async::TaskHandle<void> udp_cidr_refresh_;
  velmora::async::TaskHandle<void> icmp_cidr_refresh_;
  velmora::async::TaskHandle<void> stack_to_peers_;
  velmora::async::TaskHandle<void> udp_to_peers_;
  velmora::async::TaskHandle<void> icmp_to_peers_;
};

// The answer of the TCP proxy's listing: its half-open entries, then its accepted ones; an empty answer without a
// proxy.
::api::instance::ListTcpProxyEntryResponse list_tcp_proxy_entries(const gateway::StackTcpProxy* proxy);

}  // namespace tarnwick::instance
