// Two tarnwick-core programs behind NATs of the lab (cone pairs, a symmetric NAT with a cone one, two easy symmetric
// NATs, TCP through two masquerading routers), each configured with a public relay only and without listeners of
// their own, so nothing but a hole puncher can link them directly. Python's sockets first show that a pair of cone
// NATs lets a fixed port pair through; then the programs must hold a direct connection to each other, read from
// their portals by Python's json, made by a punch task. Pairs no method supports must start no task.
// The wire is read by tools no one here wrote: tcpdump captures decoded by Python's standard library (the punch
// datagrams on the internet, the relay idle while traffic flows), and a third host that forges the punch datagrams
// it overhears (python3-scapy) gets no connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "punch_lab.hpp"
#include "tarnwick/common/secret_digest.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::PunchLab;
using tarnwick::testing::PunchPrograms;
using velmora::testing::NatKind;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

PunchPrograms programs() { return PunchPrograms::from_env(TARNWICK_HP_ORACLES); }

// tcpdump in `ns` writing `file`, started and seen capturing ("listening on" on its standard error) before the
// caller goes on; ended by its pid.
class Capture {
 public:
  Capture(const velmora::testing::NetNs& ns, const std::string& iface, const std::filesystem::path& file,
          const std::string& filter, const std::string& snaplen = "200")
      : err_(file.string() + ".err"),
        process_(ns.wrap({"tcpdump", "-n", "-U", "--immediate-mode", "-s", snaplen, "-i", iface, "-w", file.string(), filter}), {},
                 "/dev/null", err_) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(err_).find("listening on") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !process_.running()) {
        throw std::runtime_error("tcpdump on " + iface + " never started: " + read_file(err_));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Ends tcpdump (which flushes its file on SIGTERM).
  void stop() { process_.stop(5s); }

 private:
  std::string err_;
  velmora::testing::BackgroundProcess process_;
};

std::string decode_capture(const PunchPrograms& programs, const std::filesystem::path& file) {
  const auto out = velmora::testing::run_process(
      {velmora::testing::debian_python(), programs.oracles + "/punch_capture.py", file.string()});
  if (out.exit_code != 0) throw std::runtime_error("capture not decoded: " + out.err);
  return out.out;
}

struct PunchPair {
  PunchLab::End a;
  PunchLab::End b;
  std::chrono::seconds limit;
  bool tcp = false;      // TCP simultaneous open instead of UDP punching
  bool punched = true;   // false: a pair no method punches (no task may start, no direct link may form)
  bool wire = false;     // also read the internet's wire and the relay's while the link carries traffic
};

// A fixed port pair crosses two cone NATs only (a symmetric NAT gives the pair's socket a port of its own).
bool both_cone(const PunchPair& pair) {
  return tarnwick::testing::is_cone(pair.a) && tarnwick::testing::is_cone(pair.b);
}

// The punch datagrams on the internet carry the transaction id a cone request named, between the two NATs'
// public addresses, each 24 bytes of type 5 with the 16-byte length.
void expect_wan_punches(PunchLab& lab, const std::string& decoded) {
  const std::string python = velmora::testing::debian_python();
  std::set<std::string> tids;
  const std::string logs = lab.log_of("a") + lab.log_of("b");
  const std::regex tid_re("transaction_id: ([0-9]+)");
  for (auto it = std::sregex_iterator(logs.begin(), logs.end(), tid_re); it != std::sregex_iterator(); ++it) {
    tids.insert((*it)[1].str());
  }
  ASSERT_FALSE(tids.empty()) << "no cone request was served:\n" << lab.punch_logs();
  std::string tid_list;
  for (const auto& t : tids) tid_list += (tid_list.empty() ? "" : ",") + t;
  const auto check = velmora::testing::run_process(
      {python, "-c",
       "import json, sys\n"
       "d = json.loads(sys.argv[1]); tids = {int(t) for t in sys.argv[2].split(',')}\n"
       "ends = {sys.argv[3], sys.argv[4]}\n"
       "bad = [p for p in d['punches'] if p['len'] != 16]\n"
       "served = [p for p in d['punches'] if p['tid'] in tids and {p['src'], p['dst']} == ends]\n"
       "print(len(served), len(bad))\n"
       "sys.exit(0 if served and not bad else 1)\n",
       decoded, tid_list, lab.a().public_address, lab.b().public_address});
  EXPECT_EQ(check.exit_code, 0) << "tids " << tid_list << " not on the wire between the NATs (served, bad: "
                                << check.out << check.err << ")\n" << decoded.substr(0, 4000);
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The relay's frames between a and b, decoded from its capture: before the direct link the punch requests crossed
// it (the decoder sees relayed frames), in a window after it none, while the direct link carried a's and b's
// datagrams through a's router (also captured) in that window.
void expect_relay_idle(PunchLab& lab, const PunchLab::Outcome& outcome, const std::filesystem::path& relay_pcap,
                       const std::filesystem::path& wan_pcap, double started, double window_start,
                       double window_end) {
  const std::string python = velmora::testing::debian_python();
  const auto ids = velmora::testing::run_process(
      {python, "-c",
       "import json, sys\nprint(json.loads(sys.argv[1])['routes']['b'], json.loads(sys.argv[2])['routes']['a'])\n",
       outcome.a_peers, outcome.b_peers});
  ASSERT_EQ(ids.exit_code, 0) << ids.err;
  std::istringstream words(ids.out);
  std::string id_b, id_a;
  words >> id_b >> id_a;
  const auto frames = velmora::testing::run_process(
      {python, lab.programs().oracles + "/relay_frames.py", relay_pcap.string(), id_a, id_b, std::to_string(started)});
  ASSERT_EQ(frames.exit_code, 0) << frames.err;
  const std::string wan = decode_capture(lab.programs(), wan_pcap);
  const auto check = velmora::testing::run_process(
      {python, "-c",
       "import json, sys\n"
       "f, w = json.loads(sys.argv[1]), json.loads(sys.argv[2])\n"
       "t0, met, lo, hi = (float(x) for x in sys.argv[3:7])\n"
       "ends = {sys.argv[7], sys.argv[8]}\n"
       "before = [r for r in f['relayed'] if r['t'] < met - t0]\n"
       "inside = [r for r in f['relayed'] if lo - t0 <= r['t'] <= hi - t0]\n"
       "direct = [d for d in w['udp'] if lo <= d[0] <= hi and {d[1], d[2]} == ends]\n"
       "print(json.dumps({'frames': f['frames'], 'relayed_before': len(before), 'relayed_in_window': inside,\n"
       "                  'direct_in_window': len(direct)}))\n"
       "sys.exit(0 if before and not inside and direct else 1)\n",
       frames.out, wan, std::to_string(started), std::to_string(started + outcome.seconds), std::to_string(window_start),
       std::to_string(window_end), lab.a().public_address, lab.b().public_address});
  ::testing::Test::RecordProperty("relay", check.out);
  EXPECT_EQ(check.exit_code, 0) << "relay frames between a and b (before the link, in the window after it), "
                                   "direct datagrams in the window: "
                                << check.out << check.err;
}

class PunchNetns : public ::testing::TestWithParam<PunchPair> {};

TEST_P(PunchNetns, ProgramsGetADirectConnectionByPunching) {
  const PunchPair& pair = GetParam();
  PunchLab lab("hp", pair.a, pair.b, pair.tcp ? PunchLab::Mode::Tcp : PunchLab::Mode::Udp, programs());
  if (!pair.tcp && both_cone(pair)) {
    std::string detail;
    EXPECT_TRUE(lab.python_pair_punches(&detail)) << "python pair: " << detail;
  }
  std::unique_ptr<Capture> wan, at_relay;
  // a's router's internet side (a bridge's own interface sees only what the bridge floods), and the relay's.
  if (pair.wire) {
    wan = std::make_unique<Capture>(*lab.a().router, "wan", lab.dir() / "wan.pcap", "udp");
    at_relay = std::make_unique<Capture>(lab.relay().ns, "wan", lab.dir() / "relay.pcap", "tcp", "0");
  }
  const double started = epoch_now();
  lab.start();
  const auto outcome = lab.wait_direct(pair.limit);
  const std::string text = lab.punch_logs();
  if (!pair.punched) {
    EXPECT_FALSE(outcome.met) << text;
    EXPECT_EQ(text.find("found peer to do hole punching"), std::string::npos) << text;
    EXPECT_EQ(text.find("start hole punching"), std::string::npos) << text;
    for (int code : lab.stop()) EXPECT_EQ(code, 0);
    return;
  }
  RecordProperty("a_peers", outcome.a_peers);
  RecordProperty("b_peers", outcome.b_peers);
  RecordProperty("seconds", std::to_string(outcome.seconds));
  ASSERT_TRUE(outcome.met) << "a: " << outcome.a_peers << "\nb: " << outcome.b_peers << "\n" << text;
  if (pair.tcp) {
    EXPECT_NE(text.find("tcp hole punch server connected and added tunnel"), std::string::npos) << text;
    // The routers tracked the crossed flows: a's router a TCP flow to b's public address.
    const auto tracked = lab.a().router->run({"conntrack", "-L", "-p", "tcp"});
    EXPECT_NE(tracked.out.find("dst=" + lab.b().public_address), std::string::npos) << tracked.out << tracked.err;
    RecordProperty("conntrack_a", tracked.out);
  } else {
    // The link was made by a punch task, and a punch listener took the other end.
    EXPECT_NE(text.find("hole punching get tunnel success"), std::string::npos) << text;
    EXPECT_NE(text.find("udp hole punching listener got peer connection"), std::string::npos) << text;
  }
  if (pair.a == NatKind::SymmetricEasyInc && pair.b == NatKind::SymmetricEasyDec) {
    EXPECT_NE(text.find("got punched socket in both easy sym"), std::string::npos) << text;
  }
  if (pair.wire) {
    // Settle 3 s (frames on their way when the link came), then watch 8 s of the linked programs.
    std::this_thread::sleep_for(3s);
    const double window_start = epoch_now();
    std::this_thread::sleep_for(8s);
    const double window_end = epoch_now();
    wan->stop();
    at_relay->stop();
    expect_wan_punches(lab, decode_capture(lab.programs(), lab.dir() / "wan.pcap"));
    expect_relay_idle(lab, outcome, lab.dir() / "relay.pcap", lab.dir() / "wan.pcap", started, window_start,
                      window_end);
  }
  for (int code : lab.stop()) EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PunchNetns,
    ::testing::Values(PunchPair{NatKind::PortRestricted, NatKind::PortRestricted, 60s, false, true, true},
                      PunchPair{NatKind::FullConeTranslating, NatKind::Restricted, 60s},
                      // Symmetric to cone: the symmetric end punches (random, then easy ports).
                      PunchPair{NatKind::Symmetric, NatKind::PortRestricted, 180s},
                      PunchPair{NatKind::SymmetricEasyInc, NatKind::FullCone, 120s},
                      // Both easy symmetric: predicted ports from both ends.
                      PunchPair{NatKind::SymmetricEasyInc, NatKind::SymmetricEasyDec, 120s},
                      // TCP simultaneous open through two masquerading routers.
                      PunchPair{NatKind::PortRestricted, NatKind::PortRestricted, 90s, true},
                      // Hard with hard, and hard with easy: no method; 30 s of collections start nothing.
                      PunchPair{NatKind::Symmetric, NatKind::Symmetric, 30s, false, false},
                      PunchPair{NatKind::Symmetric, NatKind::SymmetricEasyInc, 30s, false, false}),
    [](const auto& pair) {
      return std::string(pair.param.tcp ? "Tcp_" : "") + (pair.param.punched ? "" : "None_") +
             tarnwick::testing::end_name(pair.param.a) + "_" + tarnwick::testing::end_name(pair.param.b);
    });

// A host on the internet overhears every punch datagram (the lab's bridge floods every frame, as a shared segment
// would) and sends copies of each, same transaction id, to the same address and port from its own address. Both
// programs stand behind full-cone NATs, so the copies reach their punch sockets; the programs still link to each
// other, list nothing at the forger's address and send it not one datagram.
TEST(PunchSpoofNetns, ForgedPunchDatagramsWithAnOverheardIdJoinNothing) {
  PunchLab lab("hs", NatKind::FullCone, NatKind::FullCone, PunchLab::Mode::Udp, programs());
  auto& forger = lab.lab().add_public_host("m");
  lab.lab().internet().command({"ip", "link", "set", "inet0", "type", "bridge", "ageing_time", "0"});
  const auto at_a = lab.dir() / "a.pcap";
  Capture capture_a(lab.a().ns, "eth0", at_a, "udp");
  // What reaches the forger's address from either program: a program that took a punched datagram's sender for
  // its peer would send its connection request there.
  const auto at_m = lab.dir() / "m.pcap";
  Capture capture_m(forger.ns, "wan", at_m, "udp and dst host " + forger.address);
  const auto forged_out = lab.dir() / "forger.json";
  velmora::testing::BackgroundProcess spoofer(
      forger.ns.wrap({velmora::testing::debian_python(), lab.programs().oracles + "/spoof_punches.py", "wan",
                      forger.address, "40"}),
      {}, forged_out.string(), (lab.dir() / "forger.err").string());
  lab.start();
  const auto outcome = lab.wait_direct(60s);
  ASSERT_TRUE(outcome.met) << "a: " << outcome.a_peers << "\nb: " << outcome.b_peers << "\n" << lab.punch_logs();
  // The forger's window (40 s from its start) covers every punch of the attempt; wait for it to report.
  for (int i = 0; i < 600 && spoofer.running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(spoofer.running()) << "the forger never finished";
  // The capture's control: one datagram of 7 bytes from a's host to the forger must show in it.
  lab.a().ns.run({velmora::testing::debian_python(), "-c",
                  "import socket, sys\nsocket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'control', "
                  "(sys.argv[1], 9))\n",
                  forger.address});
  capture_a.stop();
  capture_m.stop();
  const std::string forged = read_file(forged_out);
  const std::string at_a_decoded = decode_capture(lab.programs(), at_a);
  const std::string at_m_decoded = decode_capture(lab.programs(), at_m);
  // The forger sent copies, some reached a's host, and neither portal lists a connection to the forger's address.
  const auto check = velmora::testing::run_process(
      {velmora::testing::debian_python(), "-c",
       "import json, sys\n"
       "f = json.loads(sys.argv[1]); at_a = json.loads(sys.argv[2]); m = sys.argv[5]\n"
       "reached = [p for p in at_a['punches'] if p['src'] == m]\n"
       "peers = [json.loads(x) for x in (sys.argv[3], sys.argv[4])]\n"
       "joined = [u for p in peers for urls in p['direct'].values() for u in urls if '://' + m + ':' in u]\n"
       "at_m = json.loads(sys.argv[6]); ends = {sys.argv[7], sys.argv[8]}\n"
       "answered = [d for d in at_m['udp'] if d[1] in ends and d[3] != 7]\n"
       "control = [d for d in at_m['udp'] if d[1] == sys.argv[7] and d[3] == 7]\n"
       "print(json.dumps({'sent': f['sent'], 'reached': len(reached), 'joined': joined, 'answered': answered,\n"
       "                  'control': len(control)}))\n"
       "sys.exit(0 if f['sent'] > 0 and reached and not joined and not answered and control else 1)\n",
       forged, at_a_decoded, outcome.a_peers, outcome.b_peers, forger.address, at_m_decoded, lab.a().public_address,
       lab.b().public_address});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << "\nforger: " << forged << read_file(lab.dir() / "forger.err")
                                << "\n" << lab.punch_logs();
  RecordProperty("forged", check.out);
  // Nothing at the forger's address appears in either program's view of its peers after the attempts either.
  const std::string logs = lab.log_of("a") + lab.log_of("b");
  EXPECT_EQ(logs.find("udp://" + forger.address + ":"), std::string::npos) << lab.punch_logs();
  for (int code : lab.stop()) EXPECT_EQ(code, 0);
}

}  // namespace

namespace {

std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

long rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A member on b's host (the raw Python peer: dissononce, python3-protobuf) asks b's punchers, over the wire, to aim
// datagrams and connects at loopback, the unspecified address, multicast, broadcast, b's overlay address, port 0,
// and with over-limit counts: each request gets its error, and nft counters in b's namespace count no packet to
// any of those targets. Then it floods select requests at 200 a second for 10 s: they are served at the bucket's
// rate, b's open files and memory stay bounded, and a (another member) still punches through to b.
TEST(PunchHostileMemberNetns, RefusedRequestsSendNothingAndAFloodIsServedAtTheBucketsRate) {
  PunchLab lab("hh", NatKind::PortRestricted, NatKind::PortRestricted, PunchLab::Mode::Udp, programs());
  // Both punchers serve; the network runs without data encryption (the member speaks clear peer packets).
  lab.set_punch_flags("enable_encryption = false\n");
  // a punches by UDP only, so that its link shows b's UDP puncher still serving after the flood (a TCP link, which
  // now often comes first, would bypass it; b's own TCP task finds no TCP service at a and leaves a alone).
  lab.set_a_flags("disable_tcp_hole_punching = true\n");
  lab.set_tcp_stun(true);
  lab.set_b_extra("listeners = [\"tcp://127.0.0.1:11011\"]\n");
  const std::string table = "hp3punch" + std::to_string(::getpid());
  const auto rules = lab.dir() / "counters.nft";
  std::ofstream(rules) << "table inet " << table << " {\n  chain out {\n    type filter hook output priority 0;\n"
                       << "    ip daddr 127.0.0.0/8 udp dport != 53 counter\n"
                       << "    ip daddr 0.0.0.0 counter\n"
                       // (the gateway search's own SSDP datagrams go to a multicast group on port 1900)
                       << "    ip daddr 224.0.0.0/4 udp dport != 1900 counter\n"
                       << "    ip daddr 255.255.255.255 counter\n"
                       << "    ip daddr " << PunchLab::kOverlayB << " counter\n"
                       << "    ip daddr 198.51.100.250 counter\n"
                       << "    tcp dport 22 counter\n"
                       << "    udp dport 0 counter\n  }\n}\n";
  lab.b().ns.command({"nft", "-f", rules.string()});
  lab.start();
  lab.b().ns.wait_listening(11011, velmora::testing::NetNs::Transport::Tcp, "b's loopback listener");
  const pid_t b = lab.pid_of("b");
  const std::size_t fds_before = open_fds(b);
  const long rss_before = rss_kib(b);

  const auto digest = tarnwick::common::network_secret_digest("hp-lab", "hp-lab-secret");
  const char* schema = std::getenv("TARNWICK_SCHEMA_SET");
  ASSERT_NE(schema, nullptr) << "TARNWICK_SCHEMA_SET is not set";
  velmora::testing::ProcessOptions options;
  options.timeout = 120s;
  const auto member = lab.b().ns.run(
      {velmora::testing::debian_python(), lab.programs().oracles + "/hostile_member.py", "127.0.0.1", "11011", schema,
       TARNWICK_PYTHON_LIB, "hp-lab",
       velmora::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size())), PunchLab::kOverlayB, "10",
       "200"},
      options);
  const std::string b_log = lab.log_of("b");
  ASSERT_EQ(member.exit_code, 0) << member.out << member.err << "\n--- b\n"
                                 << b_log.substr(b_log.size() > 8000 ? b_log.size() - 8000 : 0);
  RecordProperty("member", member.out);
  const std::size_t fds_after = open_fds(b);
  const long rss_after = rss_kib(b);

  const auto check = velmora::testing::run_process(
      {velmora::testing::debian_python(), "-c",
       "import json, sys\n"
       "r = json.loads(sys.argv[1]); f = r['flood']\n"
       "wrong = [c for c in r['cases'] if not c['as_expected']]\n"
       "# The bucket: 8 at once, then one a second; the cases before left it about empty.\n"
       "served_ok = 1 <= f['served'] <= 8 + f['seconds'] + 2\n"
       "ok = (not wrong and f['answered'] == f['sent'] and f['sent'] >= 1500 and served_ok and\n"
       "      f['rate_limited'] == f['sent'] - f['served'] and not f['other'] and r['encrypted_replies'] == 0)\n"
       "print(json.dumps({'wrong': wrong, 'flood': f}))\n"
       "sys.exit(0 if ok else 1)\n",
       member.out});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

  const auto counters = lab.b().ns.run({"nft", "list", "table", "inet", table});
  std::size_t rules_seen = 0;
  const std::regex packets_re("packets ([0-9]+)");
  for (auto it = std::sregex_iterator(counters.out.begin(), counters.out.end(), packets_re);
       it != std::sregex_iterator(); ++it) {
    ++rules_seen;
    EXPECT_EQ((*it)[1].str(), "0") << "a refused target got packets:\n" << counters.out;
  }
  EXPECT_EQ(rules_seen, 8u) << counters.out << counters.err;
  lab.b().ns.run({"nft", "delete", "table", "inet", table});

  // Four punch listeners at most, a connection and its tasks: a few tens of descriptors, not one per request.
  EXPECT_LE(fds_after, fds_before + 32) << "fds " << fds_before << " -> " << fds_after;
  EXPECT_LE(rss_after, rss_before + 64 * 1024) << "rss KiB " << rss_before << " -> " << rss_after;
  RecordProperty("fds", std::to_string(fds_before) + " -> " + std::to_string(fds_after));
  RecordProperty("rss_kib", std::to_string(rss_before) + " -> " + std::to_string(rss_after));

  // a, another member, still punches through to b.
  const auto outcome = lab.wait_direct(120s);
  EXPECT_TRUE(outcome.met) << "a: " << outcome.a_peers << "\nb: " << outcome.b_peers << "\n" << lab.punch_logs();
  for (int code : lab.stop()) EXPECT_EQ(code, 0);
}

}  // namespace
