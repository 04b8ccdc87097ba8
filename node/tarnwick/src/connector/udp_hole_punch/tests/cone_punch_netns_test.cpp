// Two tarnwick-core programs behind NATs of the lab (cone pairs, and a symmetric NAT with a cone one) (nftables masquerade in router namespaces), each configured
// with a public relay only and without listeners of their own, so nothing but the UDP hole puncher can link them
// directly. Python's sockets first show that the pair of NATs lets a cone punch through; then the programs must
// hold a direct UDP connection to each other, read from their portals by Python's json, made by a punch task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "velmora/testing/nat_lab.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::LabHost;
using velmora::testing::NatKind;

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !std::filesystem::exists(v)) {
    throw std::runtime_error(std::string(name) + " does not name a built program");
  }
  return v;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both hosts send to each other's public address from port 41000 until each has heard the other (10 s at most).
void expect_python_pair_punches(const LabHost& a, const LabHost& b, const std::filesystem::path& dir) {
  const std::string python = velmora::testing::debian_python();
  const std::string script =
      "import socket, sys, time\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind(('0.0.0.0', 41000))\ns.settimeout(0.05)\n"
      "peer = (sys.argv[1], 41000)\nheard = False\nend = time.monotonic() + 10\n"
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
      "open(sys.argv[2], 'w').write('heard' if heard else 'silent')\n";
  velmora::testing::BackgroundProcess pa(a.ns.wrap({python, "-c", script, b.public_address, (dir / "a.txt").string()}));
  velmora::testing::BackgroundProcess pb(b.ns.wrap({python, "-c", script, a.public_address, (dir / "b.txt").string()}));
  for (int i = 0; i < 150 && (pa.running() || pb.running()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(dir / "a.txt"), "heard") << "python pair: a never heard b";
  EXPECT_EQ(read_file(dir / "b.txt"), "heard") << "python pair: b never heard a";
}

struct Program {
  std::string name;
  const LabHost* host = nullptr;
  std::unique_ptr<velmora::testing::BackgroundProcess> process;
};

struct ConePair {
  NatKind a;
  NatKind b;
  std::chrono::seconds limit;
  bool tcp = false;  // TCP simultaneous open instead of UDP punching
  bool punched = true;  // false: a pair no method punches (no task may start, no direct link may form)
};

bool is_cone(NatKind kind) {
  return kind == NatKind::FullCone || kind == NatKind::FullConeTranslating || kind == NatKind::Restricted ||
         kind == NatKind::PortRestricted;
}

class ConePunchNetns : public ::testing::TestWithParam<ConePair> {};

TEST_P(ConePunchNetns, ProgramsBehindConeNatsGetADirectUdpConnectionByPunching) {
  const std::string core = required_env("TARNWICK_CORE");
  const std::string probe = required_env("TARNWICK_PORTAL_PROBE");
  const std::string oracle = std::string(TARNWICK_HP_ORACLES) + "/direct_peers.py";
  const std::string python = velmora::testing::debian_python();
  velmora::testing::TempDir dir;
  velmora::testing::NatLab lab("hp");
  LabHost& relay = lab.add_public_host("p");
  LabHost& a = lab.add_nat_host("a", GetParam().a);
  LabHost& b = lab.add_nat_host("b", GetParam().b);

  // A fixed port pair crosses two cone NATs only (a symmetric NAT gives the pair's socket a port of its own).
  const bool tcp = GetParam().tcp;
  if (!tcp && is_cone(GetParam().a) && is_cone(GetParam().b)) expect_python_pair_punches(a, b, dir.path());

  std::string stun = "stun_servers = [";
  for (const auto& s : lab.stun_servers()) stun += "\"" + s + "\", ";
  stun += "]\n";
  auto toml = [&](const std::string& name, const std::string& ipv4, const std::string& extra) {
    return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
           "\"\ndhcp = false\n" + stun + extra +
           "[network_identity]\nnetwork_name = \"hp-lab\"\nnetwork_secret = \"hp-lab-secret\"\n"
           "[flags]\nenable_ipv6 = false\n" +
           (tcp ? "disable_udp_hole_punching = true\n" : "disable_tcp_hole_punching = true\n");
  };
  std::vector<Program> programs;
  auto start = [&](const LabHost& host, const std::string& name, const std::string& text) {
    const auto file = dir.path() / (name + ".toml");
    std::ofstream(file) << text;
    Program p{name, &host, nullptr};
    std::vector<std::string> argv =
        host.ns.wrap({core, "--config-file", file.string(), "-r", "127.0.0.1:15888", "--console-log-level", "info"});
    if (tcp) {
      // The program's TCP STUN servers are its built-in names (no configuration key): in a mount namespace of
      // the program's own they resolve to the lab's first STUN server.
      const auto hosts = dir.path() / "hosts";
      auto ip_of = [](const std::string& server) { return server.substr(0, server.find(':')); };
      std::ofstream(hosts) << "127.0.0.1 localhost\n"
                           << ip_of(lab.stun_servers()[0])
                           << " stun.cloudflare.com stun.sipgate.net stun.stunprotocol.org stun.radiojar.com\n"
                           << ip_of(lab.stun_servers()[1])
                           << " stun.nextcloud.com stun.freeswitch.org stun.voip.blackberry.com\n";
      std::vector<std::string> wrapped = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                          "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()};
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = std::move(wrapped);
    }
    p.process = std::make_unique<velmora::testing::BackgroundProcess>(
        argv,
        std::map<std::string, std::string>{}, (dir.path() / (name + ".out")).string(),
        (dir.path() / (name + ".err")).string());
    programs.push_back(std::move(p));
  };
  const std::string relay_url = "tcp://" + relay.address + ":11010";
  start(relay, "p", toml("p", "10.171.0.1/24", "listeners = [\"" + relay_url + "\"]\n"));
  start(a, "a", toml("a", "10.171.0.2/24", "listeners = []\n[[peer]]\nuri = \"" + relay_url + "\"\n"));
  start(b, "b", toml("b", "10.171.0.3/24", "listeners = []\n[[peer]]\nuri = \"" + relay_url + "\"\n"));
  auto logs = [&] {
    std::string text;
    for (const auto& p : programs) {
      for (const std::string stream : {".out", ".err"}) {
        // The punching lines of every stream (a debug log is long), at most 60000 characters of them.
        std::string kept;
        std::istringstream lines(read_file(dir.path() / (p.name + stream)));
        for (std::string line; std::getline(lines, line) && kept.size() < 60000;) {
          if (line.find("punch") != std::string::npos || line.find("PANIC") != std::string::npos) kept += line + "\n";
        }
        text += "--- " + p.name + stream + "\n" + kept;
      }
    }
    return text;
  };

  // The direct link: each portal lists the other among its peers with a UDP connection to the other's public address
  // (the relay's routes alone never put a peer there).
  std::string seen_a, seen_b;
  bool met = false;
  const auto deadline = std::chrono::steady_clock::now() + GetParam().limit;
  while (!met && std::chrono::steady_clock::now() < deadline) {
    const auto ra = a.ns.run({python, oracle, probe, "tcp://127.0.0.1:15888"});
    const auto rb = b.ns.run({python, oracle, probe, "tcp://127.0.0.1:15888"});
    seen_a = ra.out;
    seen_b = rb.out;
    // A short check in Python: b's peer id (from a's routes) among a's direct peers, and the other way round.
    auto both = lab.internet().run(
        {python, "-c",
         "import json, sys\n"
         "a, b = json.loads(sys.argv[1] or 'null'), json.loads(sys.argv[2] or 'null')\n"
         "def linked(me, other, public):\n"
         "    urls = me['direct'].get(str(me['routes'].get(other)), [])\n"
         "    return any(u.startswith(sys.argv[5] + '://' + public + ':') for u in urls)\n"
         "ok = bool(a and b and (linked(a, 'b', sys.argv[4]) or linked(b, 'a', sys.argv[3])) and\n"
         "          str(a['routes'].get('b')) in a['direct'] and str(b['routes'].get('a')) in b['direct'])\n"
         "sys.exit(0 if ok else 1)\n",
         ra.exit_code == 0 ? ra.out : "", rb.exit_code == 0 ? rb.out : "", a.public_address, b.public_address,
         tcp ? "tcp" : "udp"});
    met = both.exit_code == 0;
    if (!met) std::this_thread::sleep_for(1s);
  }
  const std::string text = logs();
  if (!GetParam().punched) {
    EXPECT_FALSE(met) << text;
    EXPECT_EQ(text.find("found peer to do hole punching"), std::string::npos) << text;
    EXPECT_EQ(text.find("start hole punching"), std::string::npos) << text;
    for (auto& p : programs) EXPECT_EQ(p.process->stop(5s), 0) << p.name;
    return;
  }
  RecordProperty("a_peers", seen_a);
  RecordProperty("b_peers", seen_b);
  EXPECT_TRUE(met) << "a: " << seen_a << "\nb: " << seen_b << "\n" << text;
  if (tcp) {
    EXPECT_NE(text.find("tcp hole punch server connected and added tunnel"), std::string::npos) << text;
    // The routers tracked the crossed flows: a's router a TCP flow to b's public address.
    const auto tracked = a.router->run({"conntrack", "-L", "-p", "tcp"});
    EXPECT_NE(tracked.out.find("dst=" + b.public_address), std::string::npos) << tracked.out << tracked.err;
    RecordProperty("conntrack_a", tracked.out);
  } else {
    // The link was made by a punch task, and a punch listener took the other end.
    EXPECT_NE(text.find("hole punching get tunnel success"), std::string::npos) << text;
    EXPECT_NE(text.find("udp hole punching listener got peer connection"), std::string::npos) << text;
  }
  if (GetParam().a == NatKind::SymmetricEasyInc && GetParam().b == NatKind::SymmetricEasyDec) {
    EXPECT_NE(text.find("got punched socket in both easy sym"), std::string::npos) << text;
  }
  for (auto& p : programs) EXPECT_EQ(p.process->stop(5s), 0) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConePunchNetns,
                         ::testing::Values(ConePair{NatKind::PortRestricted, NatKind::PortRestricted, 60s},
                                           ConePair{NatKind::FullCone, NatKind::Restricted, 60s},
                                           // Symmetric to cone: the symmetric end punches (random, then easy ports).
                                           ConePair{NatKind::Symmetric, NatKind::PortRestricted, 180s},
                                           ConePair{NatKind::SymmetricEasyInc, NatKind::FullCone, 120s},
                                           // Both easy symmetric: predicted ports from both ends.
                                           ConePair{NatKind::SymmetricEasyInc, NatKind::SymmetricEasyDec, 120s},
                                           // TCP simultaneous open through two masquerading routers.
                                           ConePair{NatKind::PortRestricted, NatKind::PortRestricted, 90s, true},
                                           // Hard with hard: no method; 30 s of collections start nothing.
                                           ConePair{NatKind::Symmetric, NatKind::Symmetric, 30s, false, false}),
                         [](const auto& pair) {
                           return std::string(pair.param.tcp ? "Tcp_" : "") + (pair.param.punched ? "" : "None_") +
                                  std::string(velmora::testing::nat_kind_name(pair.param.a)) + "_" +
                                  std::string(velmora::testing::nat_kind_name(pair.param.b));
                         });

}  // namespace
