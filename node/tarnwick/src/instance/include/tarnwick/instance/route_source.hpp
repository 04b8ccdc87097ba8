#pragma once
// What the instance's own background tasks (automatic IPv4 address, proxied-network monitor) read of the peer
// layer: the route list, the time of the route's last change and the networks peers announce as proxied. The
// instance hands each task a weak reference; a task ends once the source is gone.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::instance {

class RouteSource {
 public:
  virtual ~RouteSource() = default;
  virtual boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() = 0;
  // Equal readings mean the route information did not change in between.
  virtual boost::asio::awaitable<std::chrono::steady_clock::time_point> route_update_stamp() = 0;
  virtual boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() = 0;
};

}  // namespace tarnwick::instance
