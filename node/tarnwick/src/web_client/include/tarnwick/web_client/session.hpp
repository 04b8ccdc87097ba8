#pragma once
// One live link between the node and its configuration server over one tunnel (plain or secure): an RPC endpoint
// that serves the server the node's management services and calls the server's WebServerService, and the
// heartbeat task that reports the node once a second.
//
// A session ends when its endpoint ends (the tunnel closed or failed) or its heartbeat task ends (a heartbeat
// failed, or the context went away); the connection loop then discards it. Dropping a session aborts its tasks
// and closes its tunnel.
//
// Threads: a session is made, driven and dropped on the node's (single-threaded) executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/rpc_service/instance_manage.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/web_client/config_server_start.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "web.pb.h"

namespace tarnwick::web_client {

inline constexpr std::chrono::seconds kHeartbeatPeriod{1};

// What every session of one web client shares, read-only.
struct WebClientContext {
  std::string user_token;
  std::string hostname;
  DeviceOsInfo device_os;
  std::shared_ptr<instance_manager::NetworkInstanceManager> instance_manager;
  rpc_service::WebClientHooks hooks;
  common::Uuid machine_id;
  std::string version;                  // the node's version text, reported in every heartbeat
  boost::asio::any_io_executor executor;  // runs the sessions and the instances the server starts
  velmora::async::Clock* clock = &velmora::async::real_clock();
};

// The local wall-clock time in RFC 3339 with the zone's offset (never "Z"), a fraction of 3, 6 or 9 digits only
// when the nanoseconds are not zero; under the process's time zone.
std::string report_time(velmora::async::WallTime when);
// The same for a given UTC offset in seconds (rounded to whole minutes), for tests.
std::string report_time(velmora::async::WallTime when, long utc_offset_seconds);

// The request of one beat; the instance list and time are taken by the caller.
::web::HeartbeatRequest build_heartbeat_request(const WebClientContext& context, const common::Uuid& inst_id,
                                                const std::vector<common::Uuid>& running, std::string report_time);

class WebSession {
 public:
  // Runs the endpoint over `tunnel` at once. With `serve_services` the management services are registered now;
  // otherwise no service answers until serve_services() is called.
  WebSession(tunnel::TunnelPtr tunnel, std::shared_ptr<const WebClientContext> context, bool serve_services = true);
  ~WebSession();
  WebSession(const WebSession&) = delete;
  WebSession& operator=(const WebSession&) = delete;

  // Registers the management services (once; later calls do nothing).
  void serve_services();
  // Starts the heartbeat task; only the first call does. Completes once the task is spawned.
  boost::asio::awaitable<void> start_heartbeat();
  // Completes when the endpoint or the heartbeat task has ended; at once when no heartbeat was started.
  boost::asio::awaitable<void> wait();

  // The RPC client bound to the server's WebServerService address (peer ids 1 and 1, empty domain).
  std::shared_ptr<proto::RpcClient> server_client();
  const common::Uuid& inst_id() const { return inst_id_; }

 private:
  std::shared_ptr<const WebClientContext> context_;
  std::unique_ptr<rpc::BidirectRpcManager> rpc_;
  std::atomic<bool> services_registered_{false};
  std::atomic<bool> heartbeat_started_{false};
  common::Uuid inst_id_{};
  velmora::async::TaskHandle<void> heartbeat_;
};

}  // namespace tarnwick::web_client
