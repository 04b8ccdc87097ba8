#pragma once
// One measurement of one path between two fresh namespaces: iperf3 TCP rate, ping round trips, CPU time.
#include <string>

#include "tarnwick/mesh_lab/reference_links.hpp"
#include "tarnwick/mesh_lab/traffic_tools.hpp"

namespace tarnwick::mesh_lab {

enum class PathKind { mesh_udp, mesh_tcp, wireguard_go, raw_veth, minimal_forwarder };

struct PathFigures {
  double seconds = 0;           // the iperf3 run's length
  double bits_per_second = 0;   // received, as iperf3's server counted it
  double rtt_median_ms = 0;     // of 200 pings 10 ms apart
  double retransmits = 0;       // TCP segments iperf3's sender sent again
  double cpu_seconds = 0;       // of the processes (or threads) carrying the traffic, during the iperf3 run
  // Of the same processes during the pings (100 a second), per ping: what the wake-ups and the spin after each
  // burst cost when traffic is sparse. Zero for the bare veth (only the kernel carries it).
  double cpu_us_per_ping = 0;
  // Steal time of the CPUs the bench may run on during the pings, in ms (of the 2 s x CPUs): a run whose round
  // trips are slow for the machine, not for the code, shows it here.
  double cpu_steal_ms_during_ping = 0;
  double cores_per_gbit() const {
    return bits_per_second > 0 ? (cpu_seconds / seconds) / (bits_per_second / 1e9) : 0;
  }
};

inline constexpr int kInnerMtu = 1380;

PathFigures measure_path(PathKind kind);

}  // namespace tarnwick::mesh_lab
