// The program's subnet proxy against WireGuard with the gateway routing: a peer in namespace A (a node of the
// bench's own, its TUN carrying the kernel's connections) reaches a host in namespace C, a network behind
// namespace B; the proxy path is the mesh from A to a tarnwick-core in B (no device, C's network proxied), the
// reference is Debian's wireguard-go and wireguard-tools between A and B on the same veth with B forwarding to C.
// Alternating rounds, A's route to C switched between the two paths: iperf3 (one stream), connect + one 64-byte echo
// on fresh connections (median of 200, Python's clock), ping (median of 50 round trips) and the highest rate of
// 1200-byte iperf3 -u datagrams under 1 % loss (a seven-step bisection on a log scale).
// Needs root (network namespaces); run under `make bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "tarnwick/mesh_lab/reference_links.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;
using velmora::testing::BackgroundProcess;
using velmora::testing::NetNs;
namespace asio = boost::asio;

constexpr int kRounds = 5;
constexpr int kInnerMtu = 1280;
const std::string kBench = "BM_SubnetProxyAgainstWireguard";
// The transmit queue of every TUN device on the path, ours and the reference's alike.
constexpr int kTunTxQueueLength = 4096;
const std::string kHost = "10.77.0.1";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<double> iperf(NetNs& ns) {
  velmora::testing::ProcessOptions options;
  options.timeout = 60s;
  auto r = ns.run({"iperf3", "-c", kHost, "-p", "5201", "-t", "3", "-J"}, options);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "iperf3 failed: %s %s\n", r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  auto parsed = velmora::testing::run_python(
      "import json,sys\nprint(json.load(sys.stdin)['end']['sum_received']['bits_per_second'])", {}, r.out);
  if (parsed.exit_code != 0) return std::nullopt;
  return std::stod(parsed.out);
}

std::optional<double> connect_echo(NetNs& ns, const std::string& port) {
  velmora::testing::ProcessOptions options;
  options.timeout = 120s;
  auto r = ns.run({velmora::testing::debian_python(), ECHO_TIMING_SCRIPT, "connect", kHost, port, "200"}, options);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "connect + echo failed: %s\n", r.err.c_str());
    return std::nullopt;
  }
  return std::stod(r.out);
}

// iperf3 -u of 1200-byte datagrams at `mbits` for 2 s: the loss the receiver counted, in percent.
std::optional<double> udp_loss(NetNs& ns, double mbits) {
  velmora::testing::ProcessOptions options;
  options.timeout = 60s;
  auto r = ns.run({"iperf3", "-u", "-c", kHost, "-p", "5201", "-l", "1200", "-t", "2", "-b",
                   std::to_string(static_cast<long>(mbits * 1e6)), "-J"},
                  options);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "iperf3 -u failed: %s %s\n", r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  auto parsed = velmora::testing::run_python(
      "import json,sys\ns=json.load(sys.stdin)['end']['sum']\nprint(s['lost_percent'] if s['packets'] else 100)", {},
      r.out);
  if (parsed.exit_code != 0) return std::nullopt;
  return std::stod(parsed.out);
}

// The highest rate (Mbit/s) under 1 % loss: a bisection on a log scale between 5 Mbit/s and 4 Gbit/s in seven
// steps. 0 when even 5 Mbit/s loses more.
std::optional<double> highest_udp_rate(NetNs& ns) {
  double low = 5, high = 4000;
  auto first = udp_loss(ns, low);
  if (!first) return std::nullopt;
  if (*first >= 1.0) return 0.0;
  for (int step = 0; step < 7; ++step) {
    const double middle = std::sqrt(low * high);
    auto loss = udp_loss(ns, middle);
    if (!loss) return std::nullopt;
    (*loss < 1.0 ? low : high) = middle;
  }
  return low;
}

// The median of ping's round trips in microseconds.
std::optional<double> ping(NetNs& ns) {
  auto r = ns.run({"ping", "-n", "-c", "50", "-i", "0.02", "-W", "2", kHost});
  if (r.exit_code != 0) {
    std::fprintf(stderr, "ping failed: %s %s\n", r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  std::vector<double> times;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("time=");
    if (at != std::string::npos) times.push_back(std::stod(line.substr(at + 5)) * 1000.0);
  }
  if (times.empty()) return std::nullopt;
  return median_of(times);
}

void BM_SubnetProxyAgainstWireguard(benchmark::State& state) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/tarnwick-core").string();
  velmora::testing::TempDir dir;
  const auto d = dir.path();

  tarnwick::mesh_lab::MeshLab lab;
  auto& peer = lab.add_node({.peer_id = 4294967011u,
                             .virtual_cidr = "10.162.0.9/24",
                             .secure_mode = false,
                             // The datagram steps' bursts outlast the kernel's 500 packets while the node's reader
                             // is off the CPU (the device dropped 100-1,200 a step); wireguard-go's devices get the
                             // same queue below, so both sides buffer alike.
                             .tun_tx_queue_length = kTunTxQueueLength,
                             .hint = "pa",
                             .make_route_factory = [](asio::any_io_executor ex) {
                               return tarnwick::peers::peer_ospf_route_factory(ex);
                             }});
  auto& net = lab.net();
  NetNs& a = peer.ns();
  NetNs& b = net.add_namespace("pb");
  NetNs& c = net.add_namespace("pc");
  net.add_veth(b, "va", a, "vb");
  net.add_address(b, "va", "10.203.0.1/24");
  net.add_address(a, "vb", "10.203.0.2/24");
  net.add_veth(b, "vc", c, "vb");
  net.add_address(b, "vc", "10.77.0.254/24");
  net.add_address(c, "vb", "10.77.0.1/24");
  for (auto* ns : {&b, &c}) ns->run({"ip", "link", "set", "lo", "up"});
  // The reference's way: B forwards between the tunnel and C, and C answers the tunnel's addresses through B.
  b.run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  c.run({"ip", "route", "add", "10.90.0.0/24", "via", "10.77.0.254"});

  BackgroundProcess iperf_server(c.wrap({"iperf3", "-s", "-B", kHost, "-p", "5201"}), {}, "/dev/null",
                                 (d / "iperf.err").string());
  BackgroundProcess echo_server(
      c.wrap({velmora::testing::debian_python(), ECHO_TIMING_SCRIPT, "server", kHost, (d / "echo.port").string()}),
      {}, "/dev/null", (d / "echo.err").string());
  c.wait_listening(5201, NetNs::Transport::Tcp, "iperf3 server");
  for (int i = 0; i < 400 && !std::filesystem::exists(d / "echo.port"); ++i) std::this_thread::sleep_for(25ms);
  const std::string echo_port = read_file(d / "echo.port");
  if (echo_port.empty()) {
    state.SkipWithError("echo server did not start");
    return;
  }

  std::ofstream(d / "gw.toml") << tarnwick::mesh_lab::program_node_toml("gw", "10.162.0.2/24", "")
                               << "no_tun = true\n[[proxy_network]]\ncidr = \"10.77.0.0/24\"\n";
  BackgroundProcess gw(b.wrap({program, "--config-file", (d / "gw.toml").string(), "--console-log-level", "warn"}),
                       {}, "/dev/null", (d / "gw.err").string());
  b.wait_listening(11010, NetNs::Transport::Tcp, "the gateway node");
  bool dialled = false;
  for (int attempt = 0; attempt < 100 && !dialled; ++attempt) {
    dialled = static_cast<bool>(peer.dial("tcp://10.203.0.1:11010"));
    if (!dialled) std::this_thread::sleep_for(100ms);
  }
  bool known = false;
  for (int i = 0; dialled && i < 300 && !known; ++i) {
    known = peer.on_runtime<bool>([&]() -> asio::awaitable<bool> {
      auto cidrs = co_await peer.peer_manager()->get_route()->list_proxy_cidrs();
      for (const auto& cidr : cidrs) {
        if (velmora::net::to_string(cidr) == "10.77.0.0/24") co_return true;
      }
      co_return false;
    });
    if (!known) std::this_thread::sleep_for(100ms);
  }
  if (!known) {
    state.SkipWithError(("the peer never learned the proxied network: " + read_file(d / "gw.err")).c_str());
    return;
  }
  tarnwick::mesh_lab::WireguardGoLink wg({&a, "10.203.0.2", "10.90.0.1/24"}, {&b, "10.203.0.1", "10.90.0.2/24"},
                                         kInnerMtu);
  for (auto [ns, ifname] : {std::pair{&a, wg.ifname_a()}, std::pair{&b, wg.ifname_b()}}) {
    const auto queued = ns->run({"ip", "link", "set", ifname, "txqueuelen", std::to_string(kTunTxQueueLength)});
    if (queued.exit_code != 0) {
      state.SkipWithError(("ip link set txqueuelen: " + queued.err).c_str());
      return;
    }
  }
  // A's side sends C's network to B through the tunnel too.
  const std::string b_key = a.command({"wg", "show", wg.ifname_a(), "peers"});
  const auto set = a.run({"wg", "set", wg.ifname_a(), "peer", b_key.substr(0, b_key.find('\n')), "allowed-ips",
                          "10.90.0.2/32,10.77.0.0/24"});
  if (set.exit_code != 0) {
    state.SkipWithError(("wg set: " + set.err).c_str());
    return;
  }

  std::vector<double> proxy_bits, wg_bits, proxy_connect, wg_connect, proxy_ping, wg_ping, proxy_udp, wg_udp;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (const bool through_proxy : {true, false}) {
        const std::string device = through_proxy ? peer.tun_name() : wg.ifname_a();
        a.run({"ip", "route", "replace", "10.77.0.0/24", "dev", device});
        auto bits = iperf(a);
        auto connect = connect_echo(a, echo_port);
        auto rtt = ping(a);
        auto udp = highest_udp_rate(a);
        if (!bits || !connect || !rtt || !udp) {
          state.SkipWithError(through_proxy ? "a run through the proxy failed" : "a run through WireGuard failed");
          return;
        }
        (through_proxy ? proxy_bits : wg_bits).push_back(*bits);
        (through_proxy ? proxy_connect : wg_connect).push_back(*connect);
        (through_proxy ? proxy_ping : wg_ping).push_back(*rtt);
        (through_proxy ? proxy_udp : wg_udp).push_back(*udp);
      }
    }
  }
  auto ratios = [](const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
      if (reference[i] > 0) out.push_back(ours[i] / reference[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto bits_ratios = ratios(proxy_bits, wg_bits);
  const auto connect_ratios = ratios(proxy_connect, wg_connect);
  const auto ping_ratios = ratios(proxy_ping, wg_ping);
  const auto udp_ratios = ratios(proxy_udp, wg_udp);
  state.counters["proxy_iperf_bits_per_second"] = median_of(proxy_bits);
  state.counters["wg_iperf_bits_per_second"] = median_of(wg_bits);
  state.counters["proxy_connect_us"] = median_of(proxy_connect);
  state.counters["wg_connect_us"] = median_of(wg_connect);
  state.counters["proxy_ping_us"] = median_of(proxy_ping);
  state.counters["wg_ping_us"] = median_of(wg_ping);
  state.counters["proxy_udp_mbits"] = median_of(proxy_udp);
  state.counters["wg_udp_mbits"] = median_of(wg_udp);
  std::fprintf(stderr,
               "per-round ratios (median, range over %d rounds): iperf3 %.2f (%.2f-%.2f), connect + echo %.2f "
               "(%.2f-%.2f), ping %.2f (%.2f-%.2f), UDP rate %.2f (%.2f-%.2f)\n",
               kRounds, median_of(bits_ratios), bits_ratios.front(), bits_ratios.back(), median_of(connect_ratios),
               connect_ratios.front(), connect_ratios.back(), median_of(ping_ratios), ping_ratios.front(),
               ping_ratios.back(), median_of(udp_ratios), udp_ratios.empty() ? 0.0 : udp_ratios.front(),
               udp_ratios.empty() ? 0.0 : udp_ratios.back());
}

}  // namespace

BENCHMARK(BM_SubnetProxyAgainstWireguard)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("iperf3 through the subnet proxy / wireguard-go with the gateway routing, medians of 5",
                     Measure::counter_of(kBench, "proxy_iperf_bits_per_second"),
                     Measure::counter_of(kBench, "wg_iperf_bits_per_second"), Goal::at_least(2.0));
  reporter.add_ratio("connect + echo through the subnet proxy / wireguard-go, medians of 5 x 200",
                     Measure::counter_of(kBench, "proxy_connect_us"), Measure::counter_of(kBench, "wg_connect_us"),
                     Goal::at_most(0.5));
  reporter.add_ratio("ping through the subnet proxy / wireguard-go, medians of 5 x 50",
                     Measure::counter_of(kBench, "proxy_ping_us"), Measure::counter_of(kBench, "wg_ping_us"),
                     Goal::at_most(0.5));
  reporter.add_ratio("highest 1200-byte UDP rate under 1 % loss through the subnet proxy / wireguard-go, medians of 5",
                     Measure::counter_of(kBench, "proxy_udp_mbits"), Measure::counter_of(kBench, "wg_udp_mbits"),
                     Goal::at_least(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
