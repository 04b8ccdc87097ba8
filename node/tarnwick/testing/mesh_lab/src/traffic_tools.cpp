#include "tarnwick/mesh_lab/traffic_tools.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::mesh_lab {

using velmora::testing::NetNs;
using velmora::testing::ProcessOptions;
using velmora::testing::TestSetupError;

IperfResult run_iperf3(const NetNs& server, const NetNs& client, const std::string& server_ip,
                       const IperfOptions& options) {
  const std::string port = std::to_string(options.port);
  velmora::testing::TempDir dir;
  const std::string server_log = (dir.path() / "iperf3-server.txt").string();
  std::vector<std::string> pinned;
  if (!options.cpus.empty()) pinned = {"taskset", "-c", options.cpus};
  std::vector<std::string> server_argv = pinned;
  for (const char* a : {"iperf3", "-s", "-1", "--forceflush", "-B"}) server_argv.emplace_back(a);
  server_argv.insert(server_argv.end(), {server_ip, "-p", port});
  velmora::testing::BackgroundProcess daemon(server.wrap(server_argv), {}, server_log, server_log);
  // Wait until the server listens (it says so), then run the client once.
  for (int i = 0; i < 500; ++i) {
    std::ifstream log(server_log);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.find("Server listening") != std::string::npos) break;
    if (!daemon.running()) throw TestSetupError("iperf3 server ended at once: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> argv = pinned;
  argv.insert(argv.end(), {"iperf3", "-c", server_ip, "-p", port, "-t", std::to_string(options.duration.count()),
                           "-P", std::to_string(options.streams), "-J"});
  if (options.zerocopy) argv.push_back("-Z");
  ProcessOptions run;
  run.timeout = options.duration + std::chrono::seconds(30);
  const velmora::testing::ProcessResult result = client.run(argv, run);
  if (result.exit_code != 0) {
    throw TestSetupError("iperf3 to " + server_ip + " failed (" + std::to_string(result.exit_code) + "): " + result.out +
                         result.err);
  }
  daemon.stop();
  IperfResult out;
  out.report = result.out;
  const auto report = nlohmann::json::parse(result.out, nullptr, false);
  try {
    if (report.contains("error")) throw TestSetupError("iperf3 reported: " + report["error"].get<std::string>());
    const auto& sent = report.at("end").at("sum_sent");
    const auto& received = report.at("end").at("sum_received");
    out.sent_bits_per_second = sent.at("bits_per_second").get<double>();
    out.received_bits_per_second = received.at("bits_per_second").get<double>();
    out.sent_bytes = sent.at("bytes").get<std::uint64_t>();
    out.received_bytes = received.at("bytes").get<std::uint64_t>();
    if (sent.contains("retransmits")) out.retransmits = sent["retransmits"].get<std::uint64_t>();
  } catch (const nlohmann::json::exception& e) {
    throw TestSetupError(std::string("iperf3's report could not be read (") + e.what() + "): " + result.out);
  }
  return out;
}

namespace {

constexpr const char* kReceiver = R"(
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("listening", flush=True)
c, _ = s.accept(); h = hashlib.sha256(); n = 0
while True:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest(), flush=True)
)";

constexpr const char* kSender = R"(
import hashlib, random, socket, sys
data = random.Random(15).randbytes(int(sys.argv[3]))
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
c.sendall(data); c.shutdown(socket.SHUT_WR)
c.recv(1)
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
)";

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TransferResult transfer_checked(const NetNs& server, const NetNs& client, const std::string& server_ip,
                                std::uint64_t bytes, std::uint16_t port) {
  velmora::testing::TempDir dir;
  const std::string out = (dir.path() / "receiver.txt").string();
  velmora::testing::BackgroundProcess receiver(
      server.wrap({"python3", "-c", kReceiver, server_ip, std::to_string(port)}), {}, out, out);
  for (int i = 0; i < 500 && read_all(out).find("listening") == std::string::npos; ++i) {
    if (!receiver.running()) throw TestSetupError("python receiver ended: " + read_all(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProcessOptions run;
  run.timeout = std::chrono::seconds(90);
  const auto sent = client.run({"python3", "-c", kSender, server_ip, std::to_string(port), std::to_string(bytes)}, run);
  if (sent.exit_code != 0) throw TestSetupError("python sender failed: " + sent.err);
  for (int i = 0; i < 1000 && receiver.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  TransferResult r;
  std::istringstream sent_line(sent.out);
  sent_line >> r.sent_bytes >> r.sent_sha256;
  std::istringstream received(read_all(out));
  std::string word;
  received >> word >> r.received_bytes >> r.received_sha256;
  return r;
}

double PingResult::median_ms() const {
  if (rtt_ms.empty()) return 0;
  std::vector<double> sorted = rtt_ms;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

PingResult run_ping(const NetNs& from, const std::string& ip, int count, std::chrono::milliseconds interval,
                    std::chrono::seconds wait_each) {
  std::ostringstream interval_text;
  interval_text << interval.count() / 1000.0;
  ProcessOptions run;
  run.timeout = interval * count + wait_each + std::chrono::seconds(10);
  const auto result = from.run({"ping", "-n", "-c", std::to_string(count), "-i", interval_text.str(), "-W",
                                std::to_string(wait_each.count()), ip},
                               run);
  if (result.exit_code != 0 && result.exit_code != 1) {
    throw TestSetupError("ping " + ip + " could not run (" + std::to_string(result.exit_code) + "): " + result.err);
  }
  PingResult out;
  out.output = result.out + result.err;
  static const std::regex reply(R"(time=([0-9.]+) ms)");
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), reply), end; it != end; ++it) {
    out.rtt_ms.push_back(std::stod((*it)[1].str()));
  }
  static const std::regex summary(R"((\d+) packets transmitted, (\d+) received)");
  std::smatch m;
  if (std::regex_search(result.out, m, summary)) {
    out.sent = std::stoi(m[1].str());
    out.received = std::stoi(m[2].str());
  }
  return out;
}

LinkCounters link_counters(const NetNs& ns, const std::string& ifname) {
  const std::string text = ns.command({"ip", "-s", "-j", "link", "show", "dev", ifname});
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty() || !parsed[0].contains("stats64")) {
    throw TestSetupError("ip -s -j link show " + ifname + " gave: " + text);
  }
  const auto& stats = parsed[0]["stats64"];
  LinkCounters c;
  c.rx_bytes = stats["rx"].value("bytes", std::uint64_t{0});
  c.rx_packets = stats["rx"].value("packets", std::uint64_t{0});
  c.tx_bytes = stats["tx"].value("bytes", std::uint64_t{0});
  c.tx_packets = stats["tx"].value("packets", std::uint64_t{0});
  return c;
}

std::chrono::nanoseconds process_cpu_time(int pid) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces: the fields after it start behind its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000ull / static_cast<std::uint64_t>(ticks));
}

std::chrono::nanoseconds thread_cpu_time(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t on_cpu_ns = 0;
  if (!(stat >> on_cpu_ns)) return {};
  return std::chrono::nanoseconds(on_cpu_ns);
}

std::chrono::nanoseconds stolen_time_in(std::string_view proc_stat, const std::vector<int>& cpus, long ticks_per_second) {
  if (ticks_per_second <= 0) return {};
  std::uint64_t ticks = 0;
  std::istringstream lines{std::string(proc_stat)};
  std::string line;
  while (std::getline(lines, line)) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the summary line "cpu" carries no number.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    std::uint64_t value = 0, steal = 0;
    if (!(fields >> cpu)) continue;
    int column = 0;
    for (; column < 8 && fields >> value; ++column) steal = value;
    // Kernels before the steal column have fewer fields: nothing stolen to count.
    if (column < 8) continue;
    if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) ticks += steal;
  }
  return std::chrono::nanoseconds(ticks * 1'000'000'000ull / static_cast<std::uint64_t>(ticks_per_second));
}

std::chrono::nanoseconds stolen_time_of_own_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return stolen_time_in(read_all("/proc/stat"), cpus, ::sysconf(_SC_CLK_TCK));
}

std::chrono::nanoseconds own_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto to_ns = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to_ns(usage.ru_utime) + to_ns(usage.ru_stime));
}

}  // namespace tarnwick::mesh_lab
