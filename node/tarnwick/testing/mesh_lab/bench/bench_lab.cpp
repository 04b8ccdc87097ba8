#include "bench_lab.hpp"

#include <chrono>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "velmora/testing/netns.hpp"

namespace tarnwick::mesh_lab {

using velmora::testing::NetLab;
using velmora::testing::NetNs;

namespace {

constexpr std::chrono::seconds kIperfTime{3};
constexpr int kPings = 200;

// `pids`: the processes that carry the traffic; `with_self`: this process too (the mesh nodes are its threads).
PathFigures measure_between(const NetNs& a, const NetNs& b, const std::string& b_ip, const std::vector<int>& pids,
                            bool with_self = false) {
  PathFigures f;
  const auto cpu_now = [&] {
    std::chrono::nanoseconds t{0};
    for (int pid : pids) t += process_cpu_time(pid);
    if (with_self) t += own_cpu_time();
    return t;
  };
  const auto ping_cpu_before = cpu_now();
  const auto steal_before = stolen_time_of_own_cpus();
  const PingResult ping = run_ping(a, b_ip, kPings, std::chrono::milliseconds(10), std::chrono::seconds(1));
  f.rtt_median_ms = ping.median_ms();
  f.cpu_us_per_ping = std::chrono::duration<double, std::micro>(cpu_now() - ping_cpu_before).count() / kPings;
  f.cpu_steal_ms_during_ping = std::chrono::duration<double, std::milli>(stolen_time_of_own_cpus() - steal_before).count();
  const auto cpu_before = cpu_now();
  IperfOptions options;
  options.duration = kIperfTime;
  const IperfResult r = run_iperf3(b, a, b_ip, options);
  const auto cpu_after = cpu_now();
  f.seconds = static_cast<double>(kIperfTime.count());
  f.bits_per_second = r.received_bits_per_second;
  f.retransmits = static_cast<double>(r.retransmits);
  f.cpu_seconds = std::chrono::duration<double>(cpu_after - cpu_before).count();
  return f;
}

}  // namespace

PathFigures measure_mesh(Transport transport) {
  MeshLab lab;
  NodeOptions oa, ob;
  oa.peer_id = 1;
  oa.virtual_cidr = "10.144.0.1/24";
  oa.hint = "bma";
  ob.peer_id = 2;
  ob.virtual_cidr = "10.144.0.2/24";
  ob.hint = "bmb";
  oa.mtu = ob.mtu = kInnerMtu;
  oa.secure_mode = ob.secure_mode = true;
  MeshNode& a = lab.add_node(oa);
  MeshNode& b = lab.add_node(ob);
  lab.connect(a, b, transport);
  lab.add_route(a, b);
  lab.add_route(b, a);
  auto f = measure_between(a.ns(), b.ns(), b.virtual_ip(), {}, true);
  return f;
}

PathFigures measure_path(PathKind kind) {
  if (kind == PathKind::mesh_udp) return measure_mesh(Transport::udp);
  if (kind == PathKind::mesh_tcp) return measure_mesh(Transport::tcp);
  NetLab lab;
  NetNs& a = lab.add_namespace("bna");
  NetNs& b = lab.add_namespace("bnb");
  lab.add_veth(a, "veth-a", b, "veth-b");
  lab.add_address(a, "veth-a", "10.88.0.1/24");
  lab.add_address(b, "veth-b", "10.88.0.2/24");
  switch (kind) {
    case PathKind::raw_veth: {
      plain_veth(a, "veth-a", kInnerMtu);
      plain_veth(b, "veth-b", kInnerMtu);
      // No process carries the traffic but the kernel: the figure is the iperf3 pair's own share, not counted.
      return measure_between(a, b, "10.88.0.2", {});
    }
    case PathKind::wireguard_go: {
      WireguardGoLink wg({&a, "10.88.0.1", "10.89.0.1/24"}, {&b, "10.88.0.2", "10.89.0.2/24"}, kInnerMtu);
      return measure_between(a, b, "10.89.0.2", {wg.pid_a(), wg.pid_b()});
    }
    case PathKind::minimal_forwarder: {
      MinimalForwarderLink link({&a, "10.88.0.1", "10.91.0.1/24"}, {&b, "10.88.0.2", "10.91.0.2/24"}, kInnerMtu);
      // Its two threads are this process's.
      return measure_between(a, b, "10.91.0.2", {}, true);
    }
    case PathKind::mesh_udp:
    case PathKind::mesh_tcp:
      break;
  }
  throw std::runtime_error("path not built yet");
}

}  // namespace tarnwick::mesh_lab
