#pragma once
// UDP port mappings on the local gateway for the node's UDP hole-punch listeners: UPnP IGD first (any port, then
// the same port after a request failure), NAT-PMP after a UPnP failure, a renewal task that keeps the mapping
// alive while the caller holds its lease and deletes it when the lease is released, and the listener's public
// address from the STUN collector, announced with the mapping as ListenerPortMappingEstablished.
//
// Threads: the coroutines run on the caller's executor. With a namespace name in the global context each gateway
// job runs on a worker thread with its own io_context, and the renewal on a thread of its own; without one the jobs
// run in the caller's task and the renewal is a task on the caller's executor. A lease may be released on any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/common/error.hpp"
#include "tarnwick/upnp/igd_client.hpp"
#include "tarnwick/upnp/natpmp_refusals.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::global_ctx {
class GlobalCtx;
}

namespace tarnwick::upnp {

using Error = common::Error;
template <class T>
using Outcome = velmora::Result<T, Error>;

inline constexpr std::uint32_t kMappingLeaseSeconds = 300;
inline constexpr std::string_view kMappingDescription = "Tarnwick udp hole punch";
inline constexpr std::chrono::seconds kRenewalInterval{240};

struct IgdBackend {
  IgdGateway gateway;
};
struct NatPmpBackend {
  boost::asio::ip::address_v4 gateway;
};
using PortMappingBackend = std::variant<IgdBackend, NatPmpBackend>;
// "igd" or "nat-pmp".
std::string_view backend_text(const PortMappingBackend& backend);

// One established mapping; owned by its renewal task.
struct UdpPortMapping {
  velmora::net::Url local_listener;
  PortMappingBackend backend;
  boost::asio::ip::udp::endpoint local_addr;
  std::uint16_t gateway_external_port = 0;
  // The lifetime a NAT-PMP gateway granted last (the renewal comes sooner when it is short); none for UPnP.
  std::optional<std::uint32_t> granted_lifetime;
};

// Asks the gateway to extend the mapping for 300 s (UPnP AddPortMapping, NAT-PMP request for the same port); a
// NAT-PMP renewal updates `granted_lifetime`.
boost::asio::awaitable<Outcome<void>> renew_mapping(velmora::async::Clock& clock, UdpPortMapping& mapping);
// Deletes the mapping on the gateway (UPnP DeletePortMapping, NAT-PMP lifetime 0).
boost::asio::awaitable<Outcome<void>> remove_mapping(velmora::async::Clock& clock, const UdpPortMapping& mapping);
// When the next renewal is due after one: 240 s, sooner for a NAT-PMP mapping granted a short lifetime (half of
// it, at least 2 s).
velmora::async::Duration renewal_interval(const UdpPortMapping& mapping);

// The renewal task: renews every interval until `stop` fires (a value sent or its sender released), then deletes
// the mapping and ends.
boost::asio::awaitable<void> run_port_mapping_renewal(velmora::async::Clock& clock, UdpPortMapping mapping,
                                                      velmora::async::OneshotReceiver<std::monostate> stop);

// The caller's hold on a mapping: releasing it (release() or destruction) stops the renewal, which then deletes the
// mapping on the gateway.
class UdpPortMappingLease {
 public:
  UdpPortMappingLease(velmora::async::OneshotSender<std::monostate> stop, std::string_view backend,
                      std::uint16_t gateway_external_port)
      : stop_(std::move(stop)), backend_(backend), gateway_external_port_(gateway_external_port) {}
  UdpPortMappingLease(UdpPortMappingLease&&) = default;
  UdpPortMappingLease& operator=(UdpPortMappingLease&&) = default;

  std::string_view backend() const { return backend_; }
  std::uint16_t gateway_external_port() const { return gateway_external_port_; }
  // Fires the stop signal once; later calls do nothing.
  void release();
  // "UdpPortMappingLease { backend: \"igd\", gateway_external_port: 51234 }".
  std::string debug_text() const;

 private:
  std::optional<velmora::async::OneshotSender<std::monostate>> stop_;
  std::string_view backend_;
  std::uint16_t gateway_external_port_;
};

// The four gateway jobs. `discover_*` give the gateway and the local address the mapping points at. The NAT-PMP
// mapping job's two exchanges share `refusals` (see natpmp_refusals.hpp) when given.
boost::asio::awaitable<Outcome<std::pair<IgdGateway, boost::asio::ip::udp::endpoint>>> discover_igd_gateway(
    velmora::net::Url listener, IgdSearchSettings search = {});
boost::asio::awaitable<Outcome<UdpPortMapping>> establish_igd_mapping(velmora::net::Url listener, IgdGateway gateway,
                                                                      boost::asio::ip::udp::endpoint local_addr);
boost::asio::awaitable<Outcome<std::pair<boost::asio::ip::address_v4, boost::asio::ip::udp::endpoint>>>
discover_natpmp_gateway(velmora::net::Url listener);
boost::asio::awaitable<Outcome<UdpPortMapping>> establish_natpmp_mapping(velmora::async::Clock& clock,
                                                                         boost::asio::ip::udp::endpoint local_addr,
                                                                         velmora::net::Url listener,
                                                                         boost::asio::ip::address_v4 gateway,
                                                                         std::shared_ptr<NatPmpRefusals> refusals = nullptr);

// Whether a listener URL may get a mapping: scheme udp, a dotted IPv4 host that is 0.0.0.0 or private
// (10/8, 172.16/12, 192.168/16, 169.254/16).
bool listener_eligible(const velmora::net::Url& listener);

// Tuning of the orchestration that tests change (the search times, worker faults); the programs keep the defaults.
enum class WorkerFault : std::uint8_t { None, BuildFails, Dies };
struct PortMappingSettings {
  IgdSearchSettings search;
  // Asked by each worker (by its name, e.g. "igd_discovery_worker") before it builds its io_context: a fault to
  // play. Tests only; empty in the programs.
  std::function<WorkerFault(std::string_view worker)> worker_fault;
  // How long an instance whose search found neither an IGD nor a NAT-PMP gateway (behind the same default route)
  // skips the attempts; 0 searches every time.
  velmora::async::Duration no_gateway_memory = std::chrono::seconds(60);
};
void set_port_mapping_settings(PortMappingSettings settings);
PortMappingSettings port_mapping_settings();

// The mapping attempts in their fall-back order; no lease when the listener is not eligible or `disable_upnp` is
// set. The error names every attempt that failed. After a search of the instance found no gateway at all, the
// attempts are skipped (an error at once) for `no_gateway_memory` while the default gateway stays the same.
boost::asio::awaitable<Outcome<std::optional<UdpPortMappingLease>>> establish_udp_port_mapping(
    std::shared_ptr<global_ctx::GlobalCtx> ctx, velmora::net::Url listener);

using UdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;
// The public address of a hole-punch listener's socket, with a lease on a gateway mapping when one was made. Fails
// only when the STUN query fails (a lease made is released then).
boost::asio::awaitable<Outcome<std::pair<boost::asio::ip::udp::endpoint, std::optional<UdpPortMappingLease>>>>
resolve_udp_public_addr(std::shared_ptr<global_ctx::GlobalCtx> ctx, velmora::net::Url listener, UdpSocketPtr socket);

}  // namespace tarnwick::upnp
