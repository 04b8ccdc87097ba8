// Bytes through the SOCKS5 server of the real program: curl --socks5-hostname fetches 1 GiB from nginx on node
// B's loopback through node A's SOCKS5 server (A and B are tarnwick-core processes over a TCP tunnel on one veth,
// B without a device), against Debian's danted and microsocks (no crypto) in B's namespace serving the same curl
// from A, and ssh -D in A to an sshd in B (aes128-gcm). Five alternating rounds; the medians and ranges are
// printed, the ratios are of the medians (goals: vs danted at least 0.6, vs ssh -D at least 1.25). First byte of a
// small object: the median of 300 fetches each way (time_starttransfer; vs ssh -D at most 0.7).
// Needs root (network namespaces); run under `make bench`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

// An odd count gives spread_of a true middle value. The labels in main spell out "medians of 5" as
// fixed text, so a change here has to be made there too.
constexpr int kRounds = 5;
// The large object of each round, in MiB.
constexpr int kBigMiB = 1024;
constexpr int kFirstByteRuns = 300;

// `top_level` goes before the first table header because a TOML key after a header belongs to that
// table. `tail` follows the keys of [flags], so a bare key in it would become a flag; a caller
// adding something else begins it with a header of its own, as node A does with [[peer]].
std::string node_toml(const std::string& name, const std::string& ipv4, const std::string& top_level,
                      const std::string& tail) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
         "\"\ndhcp = false\nstun_servers = []\n" + top_level +
         "[network_identity]\nnetwork_name = \"socks-bench\"\nnetwork_secret = \"socks-bench-secret\"\n"
         "[flags]\nenable_ipv6 = false\nno_tun = true\n" +
         tail;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
// Takes a copy, so sorting leaves the caller's samples in round order, which the per-round ratios
// rely on. For an even count the median is the upper of the two middle values: with 300 samples it
// is v[150], the 151st smallest. No samples give all zeros.
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

// curl's speed (bytes/s) and first byte (s), or nothing when it failed.
std::optional<std::pair<double, double>> fetch(NetNs& ns, const std::string& proxy, const std::string& url) {
  velmora::testing::ProcessOptions options;
  // Longer than curl's own 280 s limit, so a stalled transfer ends with curl's exit code and
  // message first.
  options.timeout = 300s;
  // The body goes to /dev/null, which leaves only the two numbers of the -w format on standard
  // output for the parsing below. Each call is a new curl process with a new proxy connection, so
  // the first-byte time includes connecting to the proxy and the SOCKS negotiation.
  auto r = ns.run({"curl", "-sS", "--max-time", "280", "--socks5-hostname", proxy, "-o", "/dev/null", "-w",
                   "%{speed_download} %{time_starttransfer}", url},
                  options);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "curl through %s failed: %s\n", proxy.c_str(), r.err.c_str());
    return std::nullopt;
  }
  std::istringstream in(r.out);
  double speed = 0, first = 0;
  in >> speed >> first;
  return std::make_pair(speed, first);
}

void BM_Socks5CurlThroughTheMeshAndReferences(benchmark::State& state) {
  // The program of this build: bench/ and bin/ are siblings.
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/tarnwick-core").string();
  // Locals are destroyed in reverse order, on the early returns too: declared first, the directory
  // and the namespaces outlast the process objects that use them.
  velmora::testing::TempDir dir;
  const auto d = dir.path();
  velmora::testing::NetLab net;
  NetNs& a = net.add_namespace("sba");
  NetNs& b = net.add_namespace("sbb");
  net.add_veth(a, "va", b, "vb");
  net.add_address(a, "va", "10.232.0.1/24");
  net.add_address(b, "vb", "10.232.0.2/24");
  // A new network namespace starts with its loopback down. nginx in B, and node A's SOCKS5 server
  // and ssh -D in A, all listen on 127.0.0.1.
  for (auto* ns : {&a, &b}) ns->run({"ip", "link", "set", "lo", "up"});

  std::filesystem::create_directories(d / "www");
  // Writes the large object one random MiB at a time, 1024 times for 1 GiB, so Python never holds
  // the whole of it. The random bytes leave nothing to gain from compression on any path. The
  // small object is 1000 bytes.
  velmora::testing::run_python(
      "import os,sys\nwith open(sys.argv[1],'wb') as f:\n"
      "  for _ in range(int(sys.argv[3])): f.write(os.urandom(1<<20))\n"
      "open(sys.argv[2],'wb').write(os.urandom(1000))",
      {(d / "www/big").string(), (d / "www/small").string(), std::to_string(kBigMiB)});
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nginx reads it. "daemon off" keeps nginx in the foreground as the process started here. It
  // listens on B's loopback alone, so a client in A reaches it only through something that
  // connects from within B.
  std::ofstream(d / "nginx.conf") << "daemon off;\nuser root;\nworker_processes 1;\npid " << (d / "nginx.pid").string()
                                  << ";\nerror_log " << (d / "nginx.err").string()
                                  << ";\nevents {}\nhttp {\n access_log off;\n sendfile on;\n client_body_temp_path "
                                  << (d / "t1").string() << ";\n proxy_temp_path " << (d / "t2").string()
                                  << ";\n fastcgi_temp_path " << (d / "t3").string() << ";\n uwsgi_temp_path "
                                  << (d / "t4").string() << ";\n scgi_temp_path " << (d / "t5").string()
                                  << ";\n server {\n  listen 127.0.0.1:8080;\n  root " << (d / "www").string()
                                  << ";\n }\n}\n";
  BackgroundProcess nginx(b.wrap({"nginx", "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                                  (d / "nginx.err").string()}));
  b.wait_listening(8080, NetNs::Transport::Tcp, "nginx");
  // Clients come in on the veth address and requests leave through lo, where nginx listens.
  std::ofstream(d / "danted.conf") << "logoutput: " << (d / "danted.log").string()
                                   << "\ninternal: 10.232.0.2 port = 1081\nexternal: lo\nsocksmethod: none\n"
                                      "clientmethod: none\nuser.privileged: root\nuser.unprivileged: root\n"
                                      "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                      "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  BackgroundProcess danted(b.wrap({"danted", "-f", (d / "danted.conf").string(), "-N", "1"}), {}, "/dev/null",
                           (d / "danted.err").string());
  BackgroundProcess microsocks(b.wrap({"microsocks", "-i", "10.232.0.2", "-p", "1082"}));
  b.wait_listening(1081, NetNs::Transport::Tcp, "danted");
  b.wait_listening(1082, NetNs::Transport::Tcp, "microsocks");
  // Declared outside the try block so that sshd lives on through the measurements; a failed start
  // becomes a skipped benchmark instead of an escaping exception.
  std::unique_ptr<BackgroundProcess> sshd;
  try {
    sshd = tarnwick::bench::start_sshd(b, d, "10.232.0.2");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  BackgroundProcess ssh_d(a.wrap(tarnwick::bench::ssh_command(d, "10.232.0.2", {"-D", "127.0.0.1:1083"})), {},
                          "/dev/null", (d / "ssh.err").string());
  a.wait_listening(1083, NetNs::Transport::Tcp, "ssh -D");

  std::ofstream(d / "b.toml") << node_toml("b", "10.253.27.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n", "");
  // Only A dials: it has no listeners and names B as its peer, while B has a listener and no peer
  // entry. B is therefore started and awaited first.
  std::ofstream(d / "a.toml") << node_toml("a", "10.253.27.2/24",
                                           "listeners = []\nsocks5_proxy = \"socks5://127.0.0.1:1080\"\n",
                                           "[[peer]]\nuri = \"tcp://10.232.0.2:11010\"\n");
  BackgroundProcess node_b(b.wrap({program, "--config-file", (d / "b.toml").string(), "--console-log-level", "warn"}),
                           {}, "/dev/null", (d / "b.err").string());
  b.wait_listening(11010, NetNs::Transport::Tcp, "node B");
  BackgroundProcess node_a(a.wrap({program, "--config-file", (d / "a.toml").string(), "--console-log-level", "warn"}),
                           {}, "/dev/null", (d / "a.err").string());
  a.wait_listening(1080, NetNs::Transport::Tcp, "node A's SOCKS5 server");
  const std::string mesh_small = "http://10.253.27.1:8080/small";
  bool ready = false;
  // An open SOCKS5 port does not yet mean the tunnel to B is up, so a real fetch is the test. Up
  // to 200 tries with 100 ms pauses allow at least 20 s; each try that fails prints a curl error,
  // which is normal during start-up.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = fetch(a, "127.0.0.1:1080", mesh_small).has_value();
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    state.SkipWithError("node A never reached B");
    return;
  }

  struct Kind {
    std::string name, proxy, big, small;
    std::vector<double> speeds, firsts;
  };
  std::vector<Kind> kinds = {
      {"mesh", "127.0.0.1:1080", "http://10.253.27.1:8080/big", mesh_small, {}, {}},
      {"danted", "10.232.0.2:1081", "http://127.0.0.1:8080/big", "http://127.0.0.1:8080/small", {}, {}},
      {"microsocks", "10.232.0.2:1082", "http://127.0.0.1:8080/big", "http://127.0.0.1:8080/small", {}, {}},
      {"ssh_d", "127.0.0.1:1083", "http://127.0.0.1:8080/big", "http://127.0.0.1:8080/small", {}, {}},
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (auto& k : kinds) {
        auto got = fetch(a, k.proxy, k.big);
        if (!got) {
          // SkipWithError does not leave a range-based loop by itself, hence the return. Giving up
          // here also keeps the speed lists equally long, so that index i is the same round for
          // every kind.
          state.SkipWithError(("a fetch through " + k.name + " failed").c_str());
          return;
        }
        k.speeds.push_back(got->first);
      }
    }
    for (int run = 0; run < kFirstByteRuns; ++run) {
      for (auto& k : kinds) {
        // A failed small fetch only drops its sample, so a median may rest on fewer than 300.
        if (auto got = fetch(a, k.proxy, k.small)) k.firsts.push_back(got->second);
      }
    }
  }
  for (auto& k : kinds) {
    const Spread s = spread_of(k.speeds);
    const Spread f = spread_of(k.firsts);
    std::printf("%s: %.0f Mbit/s (%.0f-%.0f) over %d rounds of %d MiB; first byte %.2f ms (%.2f-%.2f)\n",
                k.name.c_str(), s.median * 8 / 1e6, s.low * 8 / 1e6, s.high * 8 / 1e6, kRounds, kBigMiB, f.median * 1e3,
                f.low * 1e3, f.high * 1e3);
    // The name must match the strings in main, such as "mesh_bytes_per_second". The value stays in
    // bytes per second; only the printed line converts, 125,000,000 bytes/s showing as 1000
    // Mbit/s.
    state.counters[k.name + "_bytes_per_second"] = s.median;
    state.counters[k.name + "_first_byte_ms"] = f.median * 1e3;
  }
  // The mesh's speed over each reference's in the same round (the rounds alternate, so a busy spell of the machine
  // weighs on both), as a median and range of the rounds.
  for (std::size_t r = 1; r < kinds.size(); ++r) {
    // This can differ from the ratio of medians that main reports. Mesh speeds 6, 8, 10 against
    // 10, 8, 20 give 0.6, 1.0 and 0.5, median 0.6, while the medians 8 and 10 give 0.8.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < kinds[0].speeds.size() && i < kinds[r].speeds.size(); ++i) {
      if (kinds[r].speeds[i] > 0) ratios.push_back(kinds[0].speeds[i] / kinds[r].speeds[i]);
    }
    const Spread q = spread_of(ratios);
    std::printf("mesh/%s speed per round: %.2f (%.2f-%.2f) over %zu rounds\n", kinds[r].name.c_str(), q.median, q.low,
                q.high, ratios.size());
  }
  std::fflush(stdout);
}

}  // namespace

// The work happens in other processes, so wall time is what counts. The fixed single iteration
// keeps the library from calling the function again to find an iteration count, which would repeat
// the whole setup; kRounds supplies the repetition.
BENCHMARK(BM_Socks5CurlThroughTheMeshAndReferences)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::bench_support::RatioReporter reporter;
  // Has to stay the same as the registered function's name, since the measures refer to its
  // counters through it.
  const std::string bench = "BM_Socks5CurlThroughTheMeshAndReferences";
  reporter.add_ratio("curl 1 GiB through the mesh's SOCKS5 / danted (no crypto), medians of 5",
                     Measure::counter_of(bench, "mesh_bytes_per_second"),
                     Measure::counter_of(bench, "danted_bytes_per_second"), Goal::at_least(0.6));
  // Carries no goal, unlike the danted ratio above.
  reporter.add_ratio("curl 1 GiB through the mesh's SOCKS5 / microsocks (no crypto), medians of 5",
                     Measure::counter_of(bench, "mesh_bytes_per_second"),
                     Measure::counter_of(bench, "microsocks_bytes_per_second"));
  reporter.add_ratio("curl 1 GiB through the mesh's SOCKS5 / ssh -D (aes128-gcm), medians of 5",
                     Measure::counter_of(bench, "mesh_bytes_per_second"),
                     Measure::counter_of(bench, "ssh_d_bytes_per_second"), Goal::at_least(1.25));
  // Lower is better here, so the goal is an upper bound: 1.2 ms against 2.0 ms gives 0.6 and meets
  // it.
  reporter.add_ratio("first byte of a small object, mesh / ssh -D, medians of 300",
                     Measure::counter_of(bench, "mesh_first_byte_ms"),
                     Measure::counter_of(bench, "ssh_d_first_byte_ms"),
                     Goal::at_most(0.7));
  reporter.add_ratio("first byte of a small object, mesh / danted, medians of 300",
                     Measure::counter_of(bench, "mesh_first_byte_ms"),
                     Measure::counter_of(bench, "danted_first_byte_ms"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
