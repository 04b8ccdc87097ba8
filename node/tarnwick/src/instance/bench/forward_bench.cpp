// A TCP port forward of the real program against ssh -L: node A forwards 127.0.0.1 ports to node B's loopback
// (A and B are tarnwick-core processes over a TCP tunnel on one veth, B without a device); OpenSSH's client in A
// forwards the same ports to the same servers through an sshd in B's namespace (aes128-gcm, temporary keys).
// Measured in alternating rounds: iperf3 (one stream and -P 4), the CPU both ends spend per Gbit/s of the one
// stream (the two nodes; ssh and sshd with its session processes, from /proc), 64-byte request/response on one
// connection (median of 5,000) and connect + one echo on fresh connections (median of 300), by Python's clock. A
// second lab: the highest rate of 1200-byte iperf3 -u datagrams under 1 % loss through a UDP forward vs direct.
// Needs root (network namespaces, a private mount namespace for sshd's run directory); run under `make bench`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ios>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh_reference.hpp"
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

constexpr int kRounds = 5;
const std::string kBench = "BM_TcpForwardAgainstSshL";

std::string node_toml(const std::string& name, const std::string& ipv4, const std::string& top_level,
                      const std::string& tail) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
         "\"\ndhcp = false\nstun_servers = []\n" + top_level +
         "[network_identity]\nnetwork_name = \"forward-bench\"\nnetwork_secret = \"forward-bench-secret\"\n"
         "[flags]\nenable_ipv6 = false\nno_tun = true\n" +
         tail;
}

std::string forward(const std::string& bind, const std::string& to, const std::string& proto = "tcp") {
  return "[[port_forward]]\nbind_addr = \"" + bind + "\"\ndst_addr = \"" + to + "\"\nproto = \"" + proto + "\"\n";
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(25ms);
  return read_file(path);
}

// CPU seconds (user and system) used so far by the processes `roots` and their living descendants.
double cpu_seconds_of_trees(const std::vector<pid_t>& roots) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> used;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (libstdc++'s file buffer throws, "No such process"): it
    // is gone, and its time with it.
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command's closing parenthesis: state, ppid, ... utime and stime are the 12th and 13th fields.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w && f.size() < 13;) f.push_back(w);
    if (f.size() < 13) continue;
    const pid_t pid = std::stoi(name);
    parent[pid] = std::stoi(f[1]);
    used[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  double total = 0;
  for (const auto& [pid, seconds] : used) {
    for (pid_t p = pid; p > 1;) {
      if (std::find(roots.begin(), roots.end(), p) != roots.end()) {
        total += seconds;
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return total;
}

// iperf3's received bits per second, or nothing when it failed.
std::optional<double> iperf(NetNs& ns, const std::string& port, int streams) {
  velmora::testing::ProcessOptions options;
  options.timeout = 60s;
  auto r = ns.run({"iperf3", "-c", "127.0.0.1", "-p", port, "-t", "3", "-P", std::to_string(streams), "-J"},
                  options);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "iperf3 to port %s failed: %s %s\n", port.c_str(), r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  auto parsed = velmora::testing::run_python(
      "import json,sys\nprint(json.load(sys.stdin)['end']['sum_received']['bits_per_second'])", {}, r.out);
  if (parsed.exit_code != 0) return std::nullopt;
  return std::stod(parsed.out);
}

// The echo script's median in microseconds, or nothing when it failed.
std::optional<double> echo_timing(NetNs& ns, const std::string& script, const std::string& mode,
                                  const std::string& port, int count, bool quiet = false) {
  velmora::testing::ProcessOptions options;
  options.timeout = 120s;
  auto r = ns.run({velmora::testing::debian_python(), script, mode, "127.0.0.1", port, std::to_string(count)},
                  options);
  if (r.exit_code != 0) {
    if (!quiet) std::fprintf(stderr, "%s through port %s failed: %s\n", mode.c_str(), port.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return std::stod(r.out);
}

void BM_TcpForwardAgainstSshL(benchmark::State& state) {
  // The program of this build: bench/ and bin/ are siblings.
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/tarnwick-core").string();
  const std::string script = ECHO_TIMING_SCRIPT;
  velmora::testing::TempDir dir;
  const auto d = dir.path();
  velmora::testing::NetLab net;
  NetNs& a = net.add_namespace("fba");
  NetNs& b = net.add_namespace("fbb");
  net.add_veth(a, "va", b, "vb");
  net.add_address(a, "va", "10.232.0.1/24");
  net.add_address(b, "vb", "10.232.0.2/24");
  for (auto* ns : {&a, &b}) ns->run({"ip", "link", "set", "lo", "up"});

  BackgroundProcess iperf_server(b.wrap({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"}), {}, "/dev/null",
                                 (d / "iperf.err").string());
  BackgroundProcess echo_server(
      b.wrap({velmora::testing::debian_python(), script, "server", "127.0.0.1", (d / "echo.port").string()}), {},
      "/dev/null", (d / "echo.err").string());
  b.wait_listening(5201, NetNs::Transport::Tcp, "iperf3 server");
  const std::string echo_port = wait_for_file(d / "echo.port");
  if (echo_port.empty()) {
    state.SkipWithError(("echo server did not start: " + read_file(d / "echo.err")).c_str());
    return;
  }

  std::unique_ptr<BackgroundProcess> sshd;
  try {
    sshd = tarnwick::bench::start_sshd(b, d, "10.232.0.2");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  BackgroundProcess ssh(a.wrap(tarnwick::bench::ssh_command(
                            d, "10.232.0.2",
                            {"-L", "127.0.0.1:9100:127.0.0.1:5201", "-L", "127.0.0.1:9101:127.0.0.1:" + echo_port})),
                        {}, "/dev/null", (d / "ssh.err").string());
  a.wait_listening(9101, NetNs::Transport::Tcp, "ssh -L");

  std::ofstream(d / "b.toml") << node_toml("b", "10.253.27.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n", "");
  std::ofstream(d / "a.toml") << node_toml("a", "10.253.27.2/24", "listeners = []\n",
                                           "[[peer]]\nuri = \"tcp://10.232.0.2:11010\"\n" +
                                               forward("127.0.0.1:9000", "10.253.27.1:5201") +
                                               forward("127.0.0.1:9001", "10.253.27.1:" + echo_port));
  BackgroundProcess node_b(b.wrap({program, "--config-file", (d / "b.toml").string(), "--console-log-level", "warn"}),
                           {}, "/dev/null", (d / "b.err").string());
  b.wait_listening(11010, NetNs::Transport::Tcp, "node B");
  BackgroundProcess node_a(a.wrap({program, "--config-file", (d / "a.toml").string(), "--console-log-level", "warn"}),
                           {}, "/dev/null", (d / "a.err").string());
  a.wait_listening(9001, NetNs::Transport::Tcp, "node A's port forward");
  // Until A's route knows B's address, the forward connects through the host, which has no way there.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = echo_timing(a, script, "rr", "9001", 1, true).has_value();
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    state.SkipWithError("node A never reached B");
    return;
  }

  struct Kind {
    std::string name, iperf_port, echo_port;
    std::vector<pid_t> processes;  // whose CPU the forwarding costs (both ends)
    std::map<std::string, std::vector<double>> figures;
  };
  std::vector<Kind> kinds = {{"mesh", "9000", "9001", {node_a.pid(), node_b.pid()}, {}},
                             {"ssh", "9100", "9101", {ssh.pid(), sshd->pid()}, {}}};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (auto& k : kinds) {
        const double cpu_before = cpu_seconds_of_trees(k.processes);
        const auto wall_before = std::chrono::steady_clock::now();
        auto one = iperf(a, k.iperf_port, 1);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        const double cores = (cpu_seconds_of_trees(k.processes) - cpu_before) / wall;
        auto four = iperf(a, k.iperf_port, 4);
        auto rr = echo_timing(a, script, "rr", k.echo_port, 5000);
        auto connect = echo_timing(a, script, "connect", k.echo_port, 300);
        if (!one || !four || !rr || !connect) {
          state.SkipWithError(("a measure through " + k.name + " failed").c_str());
          return;
        }
        k.figures["iperf1_bits_per_second"].push_back(*one);
        // Cores busy for one Gbit/s of the single stream (iperf3's own start and end inside the wall time).
        k.figures["cores_per_gbit"].push_back(*one > 0 ? cores / (*one / 1e9) : 0);
        k.figures["iperf4_bits_per_second"].push_back(*four);
        k.figures["rr_us"].push_back(*rr);
        k.figures["connect_us"].push_back(*connect);
      }
    }
  }
  for (auto& k : kinds) {
    for (const auto& [name, values] : k.figures) {
      const Spread s = spread_of(values);
      const bool rate = name.find("bits") != std::string::npos;
      const double scale = rate ? 1e-6 : 1;
      const char* unit = rate ? "Mbit/s" : name == "cores_per_gbit" ? "cores per Gbit/s" : "us";
      std::printf("%s %s: %.2f (%.2f-%.2f) %s over %d rounds\n", k.name.c_str(), name.c_str(), s.median * scale,
                  s.low * scale, s.high * scale, unit, kRounds);
      state.counters[k.name + "_" + name] = s.median;
    }
  }
  // The same round's mesh figure over ssh's, as a median and range of the rounds.
  for (const auto& [name, values] : kinds[0].figures) {
    const auto& reference = kinds[1].figures[name];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < values.size() && i < reference.size(); ++i) {
      if (reference[i] > 0) ratios.push_back(values[i] / reference[i]);
    }
    const Spread r = spread_of(ratios);
    std::printf("mesh/ssh %s per round: %.2f (%.2f-%.2f)\n", name.c_str(), r.median, r.low, r.high);
  }
  std::fflush(stdout);
}

// iperf3 -u of 1200-byte datagrams at `mbits` to `host`:`port` for 2 s: the loss the receiver counted, in percent,
// or nothing when it failed.
std::optional<double> udp_loss(NetNs& ns, const std::string& host, const std::string& port, double mbits) {
  velmora::testing::ProcessOptions options;
  options.timeout = 60s;
  auto r = ns.run({"iperf3", "-u", "-c", host, "-p", port, "-l", "1200", "-t", "2", "-b",
                   std::to_string(static_cast<long>(mbits * 1e6)), "-J"},
                  options);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "iperf3 -u to %s:%s failed: %s %s\n", host.c_str(), port.c_str(), r.out.c_str(),
                 r.err.c_str());
    return std::nullopt;
  }
  auto parsed = velmora::testing::run_python(
      "import json,sys\ns=json.load(sys.stdin)['end']['sum']\nprint(s['lost_percent'] if s['packets'] else 100)", {},
      r.out);
  if (parsed.exit_code != 0) return std::nullopt;
  return std::stod(parsed.out);
}

// The highest rate (Mbit/s) found under 1 % loss: a bisection on a log scale between 5 Mbit/s and 4 Gbit/s in seven
// steps (within 10 % of the edge). 0 when even 5 Mbit/s loses more; nothing when iperf3 failed.
std::optional<double> highest_udp_rate(NetNs& ns, const std::string& host, const std::string& port) {
  double low = 5, high = 4000;
  auto first = udp_loss(ns, host, port, low);
  if (!first) return std::nullopt;
  if (*first >= 1.0) return 0.0;
  for (int step = 0; step < 7; ++step) {
    const double middle = std::sqrt(low * high);
    auto loss = udp_loss(ns, host, port, middle);
    if (!loss) return std::nullopt;
    (*loss < 1.0 ? low : high) = middle;
  }
  return low;
}

// A UDP forward (with a TCP forward on the same port for iperf3's control connection) through two tarnwick-core
// processes against the same iperf3 -u straight over the veth.
void BM_UdpForwardAgainstDirect(benchmark::State& state) {
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/tarnwick-core").string();
  velmora::testing::TempDir dir;
  const auto d = dir.path();
  velmora::testing::NetLab net;
  NetNs& a = net.add_namespace("fua");
  NetNs& b = net.add_namespace("fub");
  net.add_veth(a, "va", b, "vb");
  net.add_address(a, "va", "10.232.1.1/24");
  net.add_address(b, "vb", "10.232.1.2/24");
  for (auto* ns : {&a, &b}) ns->run({"ip", "link", "set", "lo", "up"});
  BackgroundProcess loopback_server(b.wrap({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5203"}), {}, "/dev/null",
                                    (d / "iperf_lo.err").string());
  BackgroundProcess direct_server(b.wrap({"iperf3", "-s", "-B", "10.232.1.2", "-p", "5204"}), {}, "/dev/null",
                                  (d / "iperf_direct.err").string());
  b.wait_listening(5203, NetNs::Transport::Tcp, "iperf3 server on B's loopback");
  b.wait_listening(5204, NetNs::Transport::Tcp, "iperf3 server on B's veth");
  std::ofstream(d / "b.toml") << node_toml("b", "10.253.27.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n", "");
  std::ofstream(d / "a.toml") << node_toml(
      "a", "10.253.27.2/24", "listeners = []\n",
      "[[peer]]\nuri = \"tcp://10.232.1.2:11010\"\n" + forward("127.0.0.1:9002", "10.253.27.1:5203") +
          forward("127.0.0.1:9002", "10.253.27.1:5203", "udp"));
  BackgroundProcess node_b(b.wrap({program, "--config-file", (d / "b.toml").string(), "--console-log-level", "warn"}),
                           {}, "/dev/null", (d / "b.err").string());
  b.wait_listening(11010, NetNs::Transport::Tcp, "node B");
  BackgroundProcess node_a(a.wrap({program, "--config-file", (d / "a.toml").string(), "--console-log-level", "warn"}),
                           {}, "/dev/null", (d / "a.err").string());
  a.wait_listening(9002, NetNs::Transport::Tcp, "node A's port forward");
  // Until A's route knows B's address, the forward connects through the host, which has no way there.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    auto r = a.run({velmora::testing::debian_python(), "-c",
                    "import socket\nsocket.create_connection(('127.0.0.1',9002),timeout=2).close()\n"});
    ready = r.exit_code == 0 && udp_loss(a, "127.0.0.1", "9002", 1).has_value();
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    state.SkipWithError("node A never reached B");
    return;
  }
  std::vector<double> mesh, direct;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto through = highest_udp_rate(a, "127.0.0.1", "9002");
      auto straight = highest_udp_rate(a, "10.232.1.2", "5204");
      if (!through || !straight) {
        state.SkipWithError("an iperf3 -u run failed");
        return;
      }
      mesh.push_back(*through);
      direct.push_back(*straight);
    }
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    if (direct[i] > 0) ratios.push_back(mesh[i] / direct[i]);
  }
  const Spread m = spread_of(mesh), s = spread_of(direct), r = spread_of(ratios);
  std::printf("mesh highest UDP rate under 1%% loss: %.1f (%.1f-%.1f) Mbit/s over %d rounds\n", m.median, m.low,
              m.high, kRounds);
  std::printf("direct highest UDP rate under 1%% loss: %.1f (%.1f-%.1f) Mbit/s over %d rounds\n", s.median, s.low,
              s.high, kRounds);
  std::printf("mesh/direct UDP rate per round: %.2f (%.2f-%.2f)\n", r.median, r.low, r.high);
  std::fflush(stdout);
  state.counters["mesh_udp_mbits"] = m.median;
  state.counters["direct_udp_mbits"] = s.median;
}

}  // namespace

BENCHMARK(BM_TcpForwardAgainstSshL)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpForwardAgainstDirect)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("iperf3 through a TCP forward / ssh -L (aes128-gcm), medians of 5",
                     Measure::counter_of(kBench, "mesh_iperf1_bits_per_second"),
                     Measure::counter_of(kBench, "ssh_iperf1_bits_per_second"), Goal::at_least(1.0));
  reporter.add_ratio("iperf3 -P 4 through a TCP forward / ssh -L, medians of 5",
                     Measure::counter_of(kBench, "mesh_iperf4_bits_per_second"),
                     Measure::counter_of(kBench, "ssh_iperf4_bits_per_second"), Goal::at_least(1.5));
  reporter.add_ratio("cores per Gbit/s of one iperf3 stream, both nodes / ssh + sshd, medians of 5",
                     Measure::counter_of(kBench, "mesh_cores_per_gbit"),
                     Measure::counter_of(kBench, "ssh_cores_per_gbit"),
                     Goal::at_most(1.0));
  reporter.add_ratio("64-byte request/response through a TCP forward / ssh -L, medians of 5,000",
                     Measure::counter_of(kBench, "mesh_rr_us"), Measure::counter_of(kBench, "ssh_rr_us"),
                     Goal::at_most(0.8));
  reporter.add_ratio("connect + echo through a TCP forward / ssh -L, medians of 300",
                     Measure::counter_of(kBench, "mesh_connect_us"), Measure::counter_of(kBench, "ssh_connect_us"),
                     Goal::at_most(0.7));
  reporter.add_ratio("highest 1200-byte UDP rate under 1 % loss through a UDP forward / direct, medians of 5",
                     Measure::counter_of("BM_UdpForwardAgainstDirect", "mesh_udp_mbits"),
                     Measure::counter_of("BM_UdpForwardAgainstDirect", "direct_udp_mbits"), Goal::at_least(0.5));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
