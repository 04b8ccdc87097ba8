#include "punch_lab.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/setup_error.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;
using velmora::testing::LabHost;
using velmora::testing::NatKind;

namespace {

std::string required_program(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !std::filesystem::exists(v)) {
    throw velmora::testing::TestSetupError(std::string(name) + " does not name a built program");
  }
  return v;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a punch task starting, in both kinds of puncher.
bool is_task_start(const std::string& text) {
  return text.find("start hole punching") != std::string::npos ||
         text.find("found peer to do hole punching") != std::string::npos ||
         text.find("tcp hole punch task collect add peer") != std::string::npos;
}

// The stamp a program's log line starts with ("2026-12-31T03:05:53.474465Z"), as a point of the system clock.
std::optional<std::chrono::system_clock::time_point> line_stamp(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// The first stamped line of `text` holding one of `needles` (from `after` on), in seconds from `start`.
std::optional<double> first_line_with(const std::string& text, const std::vector<std::string>& needles,
                                      std::chrono::system_clock::time_point start, double after = -1e9) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool hit = false;
    for (const auto& n : needles) hit = hit || line.find(n) != std::string::npos;
    if (!hit) continue;
    const auto stamp = line_stamp(line);
    if (!stamp) continue;
    const double at = std::chrono::duration<double>(*stamp - start).count();
    if (at >= after) return at;
  }
  return std::nullopt;
}

std::optional<double> earliest(std::optional<double> x, std::optional<double> y) {
  if (!x) return y;
  if (!y) return x;
  return std::min(*x, *y);
}

// When a program's UDP NAT class was first stored: its detection round's result, or for a symmetric class the extra
// bind test that follows it in the same round.
std::optional<double> class_known(const std::string& log, std::chrono::system_clock::time_point start) {
  const auto result = first_line_with(log, {"got udp nat type detect result"}, start);
  if (!result) return std::nullopt;
  const auto extra = first_line_with(log, {"start get extra bind result"}, start, *result);
  const auto next_round = first_line_with(log, {"finish udp nat type detect udp_ret"}, start, *result + 1e-6);
  if (!extra || (next_round && *next_round < *extra)) return result;
  return first_line_with(log, {"finish udp nat type detect with another port"}, start, *extra).value_or(*extra);
}

constexpr const char* kLinkedCheck =
    "import json, sys\n"
    "a, b = json.loads(sys.argv[1] or 'null'), json.loads(sys.argv[2] or 'null')\n"
    "def linked(me, other, public):\n"
    "    urls = me['direct'].get(str(me['routes'].get(other)), [])\n"
    "    return any(u.startswith(sys.argv[5] + '://' + public + ':') for u in urls)\n"
    "ok = bool(a and b and (linked(a, 'b', sys.argv[4]) or linked(b, 'a', sys.argv[3])) and\n"
    "          str(a['routes'].get('b')) in a['direct'] and str(b['routes'].get('a')) in b['direct'])\n"
    "sys.exit(0 if ok else 1)\n";

}  // namespace

struct PunchLab::Program {
  std::string name;
  std::unique_ptr<velmora::testing::BackgroundProcess> process;
};

PunchPrograms PunchPrograms::from_env(const std::string& oracles) {
  return PunchPrograms{required_program("TARNWICK_CORE"), required_program("TARNWICK_PORTAL_PROBE"), oracles};
}

bool is_cone(const PunchLab::End& end) {
  return !end || *end == NatKind::FullCone || *end == NatKind::FullConeTranslating || *end == NatKind::Restricted ||
         *end == NatKind::PortRestricted;
}

std::string end_name(const PunchLab::End& end) {
  return end ? std::string(velmora::testing::nat_kind_name(*end)) : std::string("Public");
}

PunchLab::PunchLab(const std::string& hint, End a, End b, Mode mode, PunchPrograms programs)
    : mode_(mode), a_end_(a), b_end_(b), programs_(std::move(programs)), lab_(std::make_unique<velmora::testing::NatLab>(hint)) {
  relay_ = &lab_->add_public_host("p");
  a_ = a ? &lab_->add_nat_host("a", *a) : &lab_->add_public_host("a");
  b_ = b ? &lab_->add_nat_host("b", *b) : &lab_->add_public_host("b");
}

PunchLab::~PunchLab() { stop(); }

bool PunchLab::python_pair_punches(std::string* detail) {
  const std::string python = velmora::testing::debian_python();
  const std::string script =
      "import socket, sys, time\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind(('0.0.0.0', 40050))\ns.settimeout(0.05)\n"
      "peer = (sys.argv[1], int(sys.argv[2]))\nheard = False\nend = time.monotonic() + 10\n"
      "while time.monotonic() < end:\n"
      "    s.sendto(b'heard' if heard else b'punch', peer)\n"
      "    try:\n"
      "        data, src = s.recvfrom(100)\n"
      "        if src == peer:\n"
      "            if data == b'heard' and heard:\n"
      "                break\n"
      "            heard = True\n"
      "    except socket.timeout:\n"
      "        pass\n"
      "for _ in range(5): s.sendto(b'heard', peer)\n"
      "print('heard' if heard else 'silent')\n";
  // A translating full cone moves the port 10000 up on its way out.
  auto public_port = [](const End& end) {
    return std::to_string(end && *end == NatKind::FullConeTranslating ? 50050 : 40050);
  };
  velmora::testing::ProcessResult ra, rb;
  std::thread other([&] { rb = b_->ns.run({python, "-c", script, a_->public_address, public_port(a_end_)}); });
  ra = a_->ns.run({python, "-c", script, b_->public_address, public_port(b_end_)});
  other.join();
  if (detail != nullptr) *detail = "a: " + ra.out + ra.err + " b: " + rb.out + rb.err;
  return ra.out == "heard\n" && rb.out == "heard\n";
}

void PunchLab::start_program(const LabHost& host, const std::string& name, const std::string& toml) {
  const auto file = dir() / (name + ".toml");
  std::ofstream(file) << toml;
  std::vector<std::string> argv = host.ns.wrap(
      {programs_.core, "--config-file", file.string(), "-r", "127.0.0.1:15888", "--console-log-level", "info"});
  if (mode_ == Mode::Tcp || mode_ == Mode::DirectTcp || tcp_stun_) {
    // The program's TCP STUN servers are its built-in names (no configuration key): in a mount namespace of the
    // program's own they resolve to the lab's two STUN servers.
    const auto hosts = dir() / "hosts";
    auto ip_of = [](const std::string& server) { return server.substr(0, server.find(':')); };
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                         << ip_of(lab_->stun_servers()[0])
                         << " stun.cloudflare.com stun.sipgate.net stun.stunprotocol.org stun.radiojar.com\n"
                         << ip_of(lab_->stun_servers()[1])
                         << " stun.nextcloud.com stun.freeswitch.org stun.voip.blackberry.com\n";
    std::vector<std::string> wrapped = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  }
  auto program = std::make_unique<Program>();
  program->name = name;
  std::map<std::string, std::string> env;
  // The detection's rounds and the gateway searches' ends (debug lines of their own) go into the logs too.
  if (step_logging_) env["TARNWICK_LOG"] = "info,tarnwick::common::stun=debug,tarnwick::common::upnp=debug";
  program->process = std::make_unique<velmora::testing::BackgroundProcess>(
      argv, env, (dir() / (name + ".out")).string(),
      (dir() / (name + ".err")).string());
  running_.push_back(std::move(program));
}

void PunchLab::wait_relay_listening() const {
  // The relay's socket table, read in its namespace: nothing is sent to the relay.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto listening = relay_->ns.run({"ss", "-H", "-l", "-t", "-n", "sport = :11010"});
    if (listening.exit_code == 0 && !listening.out.empty()) return;
    std::this_thread::sleep_for(10ms);
  }
  throw velmora::testing::TestSetupError("the relay did not listen on tcp port 11010 within 10 s");
}

void PunchLab::start() {
  std::string stun = "stun_servers = [";
  for (const auto& s : lab_->stun_servers()) stun += "\"" + s + "\", ";
  stun += "]\n";
  const bool direct = mode_ == Mode::DirectUdp || mode_ == Mode::DirectTcp;
  std::string flags = "[flags]\nenable_ipv6 = false\n";
  if (punch_flags_) {
    flags += *punch_flags_;
  } else if (direct) {
    flags += "disable_udp_hole_punching = true\ndisable_tcp_hole_punching = true\n";
  } else {
    flags += mode_ == Mode::Tcp ? "disable_udp_hole_punching = true\n" : "disable_tcp_hole_punching = true\n";
  }
  auto toml = [&](const std::string& name, const std::string& ipv4, const std::string& extra) {
    return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
           "\"\ndhcp = false\n" + stun + extra +
           "[network_identity]\nnetwork_name = \"hp-lab\"\nnetwork_secret = \"hp-lab-secret\"\n" + flags +
           (name == "a" ? a_flags_ : std::string());
  };
  const std::string relay_url = "tcp://" + relay_->address + ":11010";
  const std::string relay_peer = "[[peer]]\nuri = \"" + relay_url + "\"\n";
  // The relay is the lab's own infrastructure, like the STUN servers: A and B start once it listens, and their
  // times count from then. Started together, a program whose first connection came before the relay's listener
  // waited out the connector's 1 s reconnect interval, in some tries and not in others.
  start_program(*relay_, "p", toml("p", "10.171.0.1/24", "listeners = [\"" + relay_url + "\"]\n"));
  wait_relay_listening();
  started_ = std::chrono::steady_clock::now();
  started_wall_ = std::chrono::system_clock::now();
  if (direct) {
    const std::string scheme = mode_ == Mode::DirectUdp ? "udp" : "tcp";
    start_program(*a_, "a",
                  toml("a", std::string(kOverlayA) + "/24", "listeners = [\"" + scheme + "://0.0.0.0:11010\"]\n" +
                                                                relay_peer));
    start_program(*b_, "b",
                  toml("b", std::string(kOverlayB) + "/24",
                       "listeners = []\n" + relay_peer + "[[peer]]\nuri = \"" + scheme + "://" + a_->public_address +
                           ":11010\"\n"));
  } else {
    start_program(*a_, "a", toml("a", std::string(kOverlayA) + "/24", "listeners = []\n" + relay_peer));
    start_program(*b_, "b",
                  toml("b", std::string(kOverlayB) + "/24", (b_extra_.empty() ? "listeners = []\n" : b_extra_) + relay_peer));
  }
}

PunchLab::Outcome PunchLab::wait_direct(std::chrono::seconds limit) {
  const std::string python = velmora::testing::debian_python();
  const std::string oracle = programs_.oracles + "/direct_peers.py";
  const std::string scheme = (mode_ == Mode::Tcp || mode_ == Mode::DirectTcp) ? "tcp" : "udp";
  Outcome outcome;
  const auto deadline = started_ + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!outcome.task_started) {
      for (const auto& p : running_) {
        if (is_task_start(log_of(p->name))) {
          outcome.task_started = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        }
      }
    }
    velmora::testing::ProcessResult ra, rb;
    std::thread other([&] { rb = b_->ns.run({python, oracle, programs_.probe, "tcp://127.0.0.1:15888"}); });
    ra = a_->ns.run({python, oracle, programs_.probe, "tcp://127.0.0.1:15888"});
    other.join();
    const auto seen = std::chrono::steady_clock::now();
    outcome.a_peers = ra.out;
    outcome.b_peers = rb.out;
    const auto both = lab_->internet().run({python, "-c", kLinkedCheck, ra.exit_code == 0 ? ra.out : "",
                                            rb.exit_code == 0 ? rb.out : "", a_->public_address, b_->public_address,
                                            scheme});
    if (both.exit_code == 0) {
      outcome.met = true;
      outcome.seconds = std::chrono::duration<double>(seen - started_).count();
      return outcome;
    }
    // A short pause: a link made just after a look is seen at the next one, and the time measured is that look's.
    // One look (three Python processes) takes about as long again.
    std::this_thread::sleep_for(50ms);
  }
  return outcome;
}

pid_t PunchLab::pid_of(const std::string& program) const {
  for (const auto& p : running_) {
    if (p->name == program) return p->process->pid();
  }
  return -1;
}

std::string PunchLab::log_of(const std::string& program) const {
  return read_file(dir() / (program + ".out")) + read_file(dir() / (program + ".err"));
}

std::optional<double> PunchLab::Steps::both_classes() const {
  if (!a_class || !b_class) return std::nullopt;
  return std::max(*a_class, *b_class);
}

PunchLab::Steps PunchLab::steps() const {
  const std::string a = log_of("a");
  const std::string b = log_of("b");
  const auto start = started_wall_;
  auto both = [&](const std::vector<std::string>& needles) {
    return earliest(first_line_with(a, needles, start), first_line_with(b, needles, start));
  };
  Steps steps;
  if (mode_ == Mode::Tcp || mode_ == Mode::DirectTcp) {
    steps.a_class = first_line_with(a, {"finish tcp nat type detect tcp_ret=Ok("}, start);
    steps.b_class = first_line_with(b, {"finish tcp nat type detect tcp_ret=Ok("}, start);
  } else {
    steps.a_class = class_known(a, start);
    steps.b_class = class_known(b, start);
  }
  steps.task = both({"start hole punching", "found peer to do hole punching", "tcp hole punch task collect add peer"});
  steps.first_punch = both({"sending hole punching packet", "send_punch_packet_easy_sym start",
                            "try_punch_symmetric start", "send_punch_packet_both_easy_sym start",
                            "tcp hole punch server start connect loop",
                            "tcp hole punch rpc responding with listener mapped addr"});
  if (mode_ == Mode::DirectUdp || mode_ == Mode::DirectTcp) {
    const std::string scheme = mode_ == Mode::DirectUdp ? "udp://" : "tcp://";
    // Only the connection to A's listener, not the relay's.
    std::istringstream lines(b);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("reconnect succ: ") == std::string::npos ||
          line.find(scheme + a_->public_address) == std::string::npos) {
        continue;
      }
      if (const auto stamp = line_stamp(line)) {
        steps.handshake = std::chrono::duration<double>(*stamp - start).count();
        break;
      }
    }
  } else {
    steps.handshake = both({"hole punching get tunnel success", "add tunnel as server done",
                            "tcp hole punch server connected and added tunnel",
                            "tcp hole punch initiator accepted and added server tunnel"});
  }
  return steps;
}

std::string PunchLab::punch_logs() const {
  std::string text;
  for (const std::string name : {"p", "a", "b"}) {
    for (const std::string stream : {".out", ".err"}) {
      std::string kept;
      std::istringstream lines(read_file(dir() / (name + stream)));
      for (std::string line; std::getline(lines, line) && kept.size() < 60000;) {
        if (line.find("punch") != std::string::npos || line.find("PANIC") != std::string::npos) kept += line + "\n";
      }
      text += "--- " + name + stream + "\n" + kept;
    }
  }
  return text;
}

std::vector<int> PunchLab::stop() {
  std::vector<int> codes;
  for (auto& p : running_) codes.push_back(p->process->stop(5s));
  running_.clear();
  return codes;
}

}  // namespace tarnwick::testing
