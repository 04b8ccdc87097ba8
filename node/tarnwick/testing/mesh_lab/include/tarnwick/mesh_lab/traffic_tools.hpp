#pragma once
// Debian's traffic tools run between namespaces, with their results read back: iperf3 (its JSON report), ping (the
// time of every reply), ip -s link (an interface's counters), and the CPU time of processes and of this one. Used
// by the namespace tests and the throughput benchmark; the figures come from programs no one here wrote.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/testing/netns.hpp"

namespace tarnwick::mesh_lab {

struct IperfOptions {
  std::chrono::seconds duration{2};
  std::uint16_t port = 5201;
  int streams = 1;
  // Zero-copy sends make iperf3 lighter, so the path under test is what is measured.
  bool zerocopy = true;
  // CPUs (a taskset list such as "0-3") that both iperf3 ends run on; empty: any.
  std::string cpus;
};

struct IperfResult {
  double sent_bits_per_second = 0;
  double received_bits_per_second = 0;
  std::uint64_t sent_bytes = 0;      // what the client's TCP stack accepted
  std::uint64_t received_bytes = 0;  // what the server read
  std::uint64_t retransmits = 0;
  std::string report;                // the whole JSON report, for failure messages
};

// Starts a one-shot iperf3 server in `server` on `server_ip`, runs the client in `client` against it (TCP) and
// returns the client's report. Throws TestSetupError when iperf3 cannot run or reports an error.
IperfResult run_iperf3(const velmora::testing::NetNs& server, const velmora::testing::NetNs& client,
                       const std::string& server_ip, const IperfOptions& options = {});

// A stream of `bytes` pseudo-random bytes over TCP from `client` to a Python server in `server` on `server_ip`
// (Debian's python3, its socket and hashlib): what the receiver counted and hashed against what was sent.
struct TransferResult {
  std::uint64_t sent_bytes = 0, received_bytes = 0;
  std::string sent_sha256, received_sha256;
};
TransferResult transfer_checked(const velmora::testing::NetNs& server, const velmora::testing::NetNs& client,
                                const std::string& server_ip, std::uint64_t bytes, std::uint16_t port = 5301);

struct PingResult {
  int sent = 0;
  int received = 0;
  std::vector<double> rtt_ms;  // one per reply, in order
  std::string output;
  double median_ms() const;
};

// `count` pings `interval` apart (ping -i, as root down to 2 ms) from `from` to `ip`; never throws for lost
// replies (the test decides), only when ping cannot run.
PingResult run_ping(const velmora::testing::NetNs& from, const std::string& ip, int count = 3,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(200),
                    std::chrono::seconds wait_each = std::chrono::seconds(2));

struct LinkCounters {
  std::uint64_t rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
};
// The kernel's counters of `ifname` in `ns`, read with `ip -s -j link show`.
LinkCounters link_counters(const velmora::testing::NetNs& ns, const std::string& ifname);

// User plus system CPU time: of one process (from /proc), and of this whole process.
std::chrono::nanoseconds process_cpu_time(int pid);
std::chrono::nanoseconds own_cpu_time();
// The CPU time of one thread of this process, to the nanosecond (the scheduler's own count, /proc/self/task/<tid>/
// schedstat); zero once the thread is gone.
std::chrono::nanoseconds thread_cpu_time(int tid);

// Time the hypervisor ran something else while these CPUs of a virtual machine had work: the steal column of
// each "cpuN" line of a /proc/stat text, summed over `cpus` (ticks of `ticks_per_second`). Zero on bare metal. A
// round trip through threads asleep on idle virtual CPUs waits for them to be scheduled again, so the latency
// figures of a run mean little without it.
std::chrono::nanoseconds stolen_time_in(std::string_view proc_stat, const std::vector<int>& cpus, long ticks_per_second);
// The same, read now, over the CPUs this process may run on.
std::chrono::nanoseconds stolen_time_of_own_cpus();

}  // namespace tarnwick::mesh_lab
