// The UDP proxy against Debian's python3: scapy makes the peers' packets (whole and fragmented), a kernel UDP echo
// server on loopback answers, and scapy puts the answer packets together again and checks their checksums,
// addresses and payloads. Also the filter's gates, the bounds and refusals, and the idle expiry.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tarnwick/gateway/udp_proxy.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using velmora::net::Ipv4Addr;
using namespace std::chrono_literals;

const Ipv4Addr kVirtual{{10, 144, 0, 1}};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// scapy's packets from 10.144.0.7:sport to dst:dport, cut into pieces of `frag` bytes when it is not 0.
std::vector<Bytes> request(std::size_t size, std::uint16_t sport, std::uint16_t dport, const std::string& dst,
                           int frag = 0) {
  auto r = velmora::testing::run_oracle("udp_packets.py", {"request", std::to_string(size), std::to_string(sport),
                                                           std::to_string(dport), dst, std::to_string(frag)});
  if (r.exit_code != 0) throw velmora::testing::TestSetupError("scapy request: " + r.err);
  std::vector<Bytes> out;
  for (const auto& line : lines_of(r.out)) out.push_back(from_hex(line));
  return out;
}

class UdpEcho {
 public:
  UdpEcho()
      : port_file_(dir_.path() / "port"),
        log_file_(dir_.path() / "log"),
        process_({velmora::testing::debian_python(),
                  (velmora::testing::component_dir() / "tests/oracles/udp_echo_server.py").string(),
                  port_file_.string(), log_file_.string()}) {
    for (int i = 0; i < 400 && !std::filesystem::exists(port_file_); ++i) std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(port_file_)) throw velmora::testing::TestSetupError("udp echo server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file_)));
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> log() const { return lines_of(read_file(log_file_)); }

 private:
  velmora::testing::TempDir dir_;
  std::filesystem::path port_file_, log_file_;
  velmora::testing::BackgroundProcess process_;
  std::uint16_t port_ = 0;
};

std::array<std::uint8_t, kUdpPeerHeaderSize> header_from(std::uint32_t peer, std::uint8_t flags = 0,
                                                         std::uint8_t type = 1) {
  std::array<std::uint8_t, kUdpPeerHeaderSize> h{};
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peer >> (8 * i));
  h[4] = 1;  // this node: peer 1
  h[8] = type;
  h[9] = flags;
  return h;
}

struct Rig {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<UdpProxy> proxy;
  velmora::async::Receiver<UdpReply> replies;
  UdpProxySettings settings{.enable_exit_node = false, .no_tun = true, .virtual_ipv4 = kVirtual};
  std::function<bool(const UdpEndpoint&)> deny;
  bool cidrs_empty = false;  // 10.78.0.0/16 is mapped onto 10.77.0.0/16 unless this is set

  explicit Rig(UdpProxyConfig config = {}) : replies(make(std::move(config))) {}
  velmora::async::Receiver<UdpReply> make(UdpProxyConfig config) {
    clock.attach(io);
    config.current_settings = [this](UdpProxySettings& s) { s = settings; };
    config.is_local_virtual_ip = [](Ipv4Addr a) { return a == kVirtual; };
    config.should_deny = [this](const UdpEndpoint& e) { return deny && deny(e); };
    auto contains = [](Ipv4Addr dst) -> std::optional<Ipv4Addr> {
      if (dst.octets[0] == 10 && dst.octets[1] == 78) return Ipv4Addr{{10, 77, dst.octets[2], dst.octets[3]}};
      return std::nullopt;
    };
    proxy = UdpProxy::start(io.get_executor(), std::move(config), [this] { return cidrs_empty; }, contains, clock);
    return proxy->take_replies();
  }
  ~Rig() {
    proxy.reset();
    io.restart();
    io.poll();
    clock.detach(io);
  }
  // The answer packets until `count` arrived or 10 s of real time passed.
  std::vector<UdpReply> collect(std::size_t count) {
    std::vector<UdpReply> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(20ms);
      for (;;) {
        auto got = replies.try_recv();
        if (!got) break;
        out.push_back(std::move(got).value());
      }
    }
    return out;
  }
};

std::vector<std::string> scapy_replies(const std::vector<UdpReply>& replies) {
  std::string hex;
  for (const auto& r : replies) hex += to_hex(r.ip) + "\n";
  auto result = velmora::testing::run_oracle("udp_packets.py", {"replies"}, hex);
  if (result.exit_code != 0) throw velmora::testing::TestSetupError("scapy replies: " + result.err);
  return lines_of(result.out);
}

TEST(UdpProxyTest, DatagramsToTheOwnAddressReachLoopbackAndTheAnswersComeBackWhole) {
  UdpEcho echo;
  UdpProxyConfig patient;
  patient.receive_limit = std::chrono::seconds(600);  // the idle sweep below, not the receive limit, ends the flows
  Rig rig(std::move(patient));
  const std::string port = std::to_string(echo.port());
  struct Flow {
    std::size_t size;
    std::uint16_t sport;
    int frag;                // the request in pieces of this many bytes
    std::size_t pieces;      // of the answer
  };
  const Flow flows[] = {{0, 4000, 0, 1}, {1472, 4001, 0, 2}, {1272, 4002, 0, 1}, {8000, 4003, 1480, 7}};
  for (const auto& f : flows) {
    SCOPED_TRACE(f.size);
    const auto packets = request(f.size, f.sport, echo.port(), "10.144.0.1", f.frag);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto header = header_from(7);
      // Of a fragmented datagram only the piece that completes it is taken.
      EXPECT_EQ(rig.proxy->offer_from_peer(header, packets[i]), i + 1 == packets.size()) << i;
    }
    const auto replies = rig.collect(f.pieces);
    ASSERT_EQ(replies.size(), f.pieces) << "sent " << rig.proxy->counters().sent << " failed " << rig.proxy->counters().send_failed << " log " << echo.log().size();
    for (const auto& r : replies) {
      EXPECT_EQ(r.from_peer_id, 1u);
      EXPECT_EQ(r.to_peer_id, 7u);
    }
    const auto read = scapy_replies(replies);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], "10.144.0.1:" + port + " 10.144.0.7:" + std::to_string(f.sport) + " ok ok ok " +
                           std::to_string(f.size) + " 1 " + std::to_string(f.pieces));
  }
  const auto log = echo.log();
  ASSERT_EQ(log.size(), std::size(flows));
  EXPECT_EQ(rig.proxy->entry_count(), std::size(flows));
  // A second datagram of a flow leaves from the same socket; its answer has the next identification.
  const auto again = request(10, 4000, echo.port(), "10.144.0.1");
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), again[0]));
  const auto replies = rig.collect(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(scapy_replies(replies)[0], "10.144.0.1:" + port + " 10.144.0.7:4000 ok ok ok 10 2 1");
  const auto log_after = echo.log();
  ASSERT_EQ(log_after.size(), log.size() + 1);
  EXPECT_EQ(log_after.back().substr(0, log_after.back().find(' ')), log[0].substr(0, log[0].find(' ')));

  // Another peer's packet for the same flow is not this flow's: handed on.
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(9), again[0]));
  EXPECT_EQ(rig.proxy->counters().other_peer, 1u);

  // Idle: the proxy's own sweep (every 15 s) keeps what was active under 180 s ago and removes the rest by 195 s;
  // the next datagram opens a new socket.
  rig.clock.advance(179s);
  EXPECT_EQ(rig.proxy->entry_count(), std::size(flows));
  rig.clock.advance(16s);
  EXPECT_EQ(rig.proxy->entry_count(), 0u);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), again[0]));
  ASSERT_EQ(rig.collect(1).size(), 1u);
  const auto log_new = echo.log();
  ASSERT_EQ(log_new.size(), log_after.size() + 1);
  EXPECT_NE(log_new.back().substr(0, log_new.back().find(' ')), log[0].substr(0, log[0].find(' ')));
}

// A flow whose socket hears nothing for the receive limit leaves the table at once (kept, it would send on but
// never answer again); its next datagram opens a new flow.
TEST(UdpProxyTest, AFlowWithoutAnswersLeavesWithItsReceiveTask) {
  asio::io_context quiet_io;
  asio::ip::udp::socket quiet(quiet_io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = quiet.local_endpoint().port();
  Rig rig;
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 7000, port, "10.144.0.1")[0]));
  rig.collect(0);
  rig.clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(rig.proxy->entry_count(), 1u);
  rig.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.proxy->entry_count(), 0u);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 7000, port, "10.144.0.1")[0]));
  EXPECT_EQ(rig.proxy->entry_count(), 1u);
  EXPECT_EQ(rig.proxy->counters().sent, 2u);
}

TEST(UdpProxyTest, TheGatesHandOnWhatIsNotTheProxys) {
  UdpEcho echo;
  struct Gate {
    std::string name;
    UdpProxySettings settings;
    std::uint8_t flags, type;
    std::string dst;
    bool taken;
  };
  const UdpProxySettings plain{.enable_exit_node = false, .no_tun = false, .virtual_ipv4 = kVirtual};
  const UdpProxySettings no_tun{.enable_exit_node = false, .no_tun = true, .virtual_ipv4 = kVirtual};
  const UdpProxySettings exit{.enable_exit_node = true, .no_tun = false, .virtual_ipv4 = kVirtual};
  const Gate gates[] = {
      {"nothing proxied, exit mark", plain, 4, 1, "127.0.0.1", false},
      {"an exit node, exit mark", exit, 4, 1, "127.0.0.1", true},
      {"an exit node, no mark", exit, 0, 1, "127.0.0.1", false},
      {"no virtual address", {.enable_exit_node = false, .no_tun = true, .virtual_ipv4 = std::nullopt}, 0, 1,
       "10.144.0.1", false},
      {"not data", no_tun, 0, 2, "10.144.0.1", false},
      {"the no-proxy mark", no_tun, 8, 1, "10.144.0.1", false},
      {"own address with a device", exit, 0, 1, "10.144.0.1", false},
      {"own address without", no_tun, 0, 1, "10.144.0.1", true},
      {"another address", no_tun, 0, 1, "10.144.0.2", false},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.name);
    Rig rig;
    rig.settings = g.settings;
    rig.cidrs_empty = true;
    const auto packet = request(4, 5000, echo.port(), g.dst);
    EXPECT_EQ(rig.proxy->offer_from_peer(header_from(7, g.flags, g.type), packet[0]), g.taken);
    EXPECT_EQ(rig.proxy->entry_count(), g.taken ? 1u : 0u);
  }
  // Malformed: too short, not IPv4, not UDP, a datagram under 8 bytes; none taken, none crashes.
  Rig rig;
  auto udp = request(4, 5000, echo.port(), "10.144.0.1")[0];
  Bytes v6 = udp;
  v6[0] = 0x65;
  Bytes tcp = udp;
  tcp[9] = 6;
  Bytes short_total = udp;
  short_total[2] = 0;
  short_total[3] = 27;
  for (const Bytes& bad : {Bytes(19, 0x45), v6, tcp, short_total}) {
    EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), bad));
  }
  EXPECT_EQ(rig.proxy->entry_count(), 0u);
}

TEST(UdpProxyTest, RefusalsAndTheEntryBound) {
  UdpEcho echo;
  UdpProxyConfig bounded;
  bounded.max_entries = 2;
  Rig rig(std::move(bounded));
  rig.deny = [&](const UdpEndpoint& e) { return e.port == echo.port(); };
  // A flow opened towards a refused destination stays refused, whatever it sends to later.
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6000, echo.port(), "10.144.0.1")[0]));
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6000, 9, "10.144.0.1")[0]));
  EXPECT_EQ(rig.proxy->counters().denied, 2u);
  EXPECT_EQ(rig.proxy->counters().sent, 0u);
  rig.deny = {};
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6001, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(rig.collect(1).size(), 1u);
  // The bound: a third source is handed on and counted; known sources still go.
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), request(4, 6002, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(rig.proxy->counters().entries_refused, 1u);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6001, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(rig.collect(1).size(), 1u);
  EXPECT_EQ(echo.log().size(), 2u);
  // A second on, an entry idle that long gives way to a new source; one in use keeps its place.
  rig.clock.advance(1s);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6001, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(rig.collect(1).size(), 1u);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6002, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(rig.collect(1).size(), 1u);
  EXPECT_EQ(rig.proxy->counters().entries_evicted, 1u);
  EXPECT_EQ(rig.proxy->entry_count(), 2u);
  EXPECT_FALSE(rig.proxy->offer_from_peer(header_from(7), request(4, 6003, echo.port(), "10.144.0.1")[0]))
      << "both entries were used just now";
  EXPECT_EQ(rig.proxy->counters().entries_refused, 2u);
  // The pushed-out flow (the refused one) is new again: nothing of its refusal is left.
  EXPECT_EQ(rig.proxy->counters().denied, 2u);
  EXPECT_EQ(echo.log().size(), 4u);
}

// A receive burst's datagrams wait for its end and then leave in the order they came, from their own flows'
// sockets (two flows interleaved, so a batch of one socket is cut where the other's datagram stands); a datagram
// offered without the mark sends what was held before it.
TEST(UdpProxyTest, ABurstLeavesInOrderOnceItEnds) {
  UdpEcho echo;
  Rig rig;
  const std::uint16_t sports[] = {5000, 5000, 5001, 5000, 5001};
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < std::size(sports); ++i) {
    sizes.push_back(10 + i);
    EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(10 + i, sports[i], echo.port(), "10.144.0.1")[0],
                                           true));
  }
  EXPECT_EQ(rig.proxy->counters().sent, 0u) << "held until the burst ends";
  send_held_udp_datagrams();
  EXPECT_EQ(rig.proxy->counters().sent, std::size(sports));
  ASSERT_EQ(rig.collect(std::size(sports)).size(), std::size(sports));
  const auto log = echo.log();
  ASSERT_EQ(log.size(), std::size(sports));
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].substr(log[i].find(' ') + 1), std::to_string(sizes[i]));
  // The two flows' sockets, as they sent.
  EXPECT_EQ(log[0].substr(0, log[0].find(' ')), log[1].substr(0, log[1].find(' ')));
  EXPECT_NE(log[0].substr(0, log[0].find(' ')), log[2].substr(0, log[2].find(' ')));

  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(30, 5000, echo.port(), "10.144.0.1")[0], true));
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(31, 5001, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(rig.proxy->counters().sent, std::size(sports) + 2);
  ASSERT_EQ(rig.collect(2).size(), 2u);
  const auto after = echo.log();
  ASSERT_EQ(after.size(), log.size() + 2);
  EXPECT_EQ(after[log.size()].substr(after[log.size()].find(' ') + 1), "30");
  EXPECT_EQ(after[log.size() + 1].substr(after[log.size() + 1].find(' ') + 1), "31");
  send_held_udp_datagrams();  // nothing left: sends nothing
  EXPECT_EQ(rig.proxy->counters().sent, std::size(sports) + 2);
}

// A burst's run of one flow's datagrams to one destination leaves as one send that the kernel cuts: each datagram
// still arrives on its own, whole and in order, where a shorter one ends a run and a longer one starts the next.
TEST(UdpProxyTest, ARunOfEqualDatagramsArrivesAsTheSameDatagrams) {
  UdpEcho echo;
  Rig rig;
  const std::size_t sizes[] = {1000, 1000, 1000, 600, 1000, 1000, 1100, 1100, 1, 1};
  std::map<std::size_t, Bytes> packets;
  for (const std::size_t size : sizes) {
    if (!packets.contains(size)) packets[size] = request(size, 5100, echo.port(), "10.144.0.1")[0];
  }
  for (const std::size_t size : sizes) EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), packets[size], true));
  send_held_udp_datagrams();
  EXPECT_EQ(rig.proxy->counters().sent, std::size(sizes));
  EXPECT_EQ(rig.proxy->counters().send_failed, 0u);
  const auto replies = rig.collect(std::size(sizes));
  ASSERT_EQ(replies.size(), std::size(sizes));
  const auto log = echo.log();
  ASSERT_EQ(log.size(), std::size(sizes));
  const std::string sender = log[0].substr(0, log[0].find(' '));
  const auto read = scapy_replies(replies);
  ASSERT_EQ(read.size(), std::size(sizes));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i], sender + " " + std::to_string(sizes[i]));
    EXPECT_NE(read[i].find(" ok ok ok " + std::to_string(sizes[i]) + " "), std::string::npos) << read[i];
  }
}

// A flow asks whether its destination is refused once, then again for a new destination or after deny_recheck;
// an answer changed meanwhile holds from that check on.
TEST(UdpProxyTest, AFlowKeepsItsRefusalAnswerUntilTheRecheck) {
  UdpEcho echo;
  Rig rig;
  int asked = 0;
  bool refuse = false;
  rig.deny = [&](const UdpEndpoint&) {
    ++asked;
    return refuse;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6100, echo.port(), "10.144.0.1")[0]));
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rig.proxy->counters().sent, 3u);
  refuse = true;
  rig.clock.advance(999ms);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6100, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rig.proxy->counters().sent, 4u);
  rig.clock.advance(1ms);
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6100, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(rig.proxy->counters().sent, 4u);
  EXPECT_EQ(rig.proxy->counters().denied, 1u);
  refuse = false;
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6100, echo.port(), "10.144.0.1")[0]));
  EXPECT_EQ(asked, 2) << "the refusal is kept as well";
  EXPECT_EQ(rig.proxy->counters().denied, 2u);
  // Another destination of the same flow is asked about at once.
  EXPECT_TRUE(rig.proxy->offer_from_peer(header_from(7), request(4, 6100, 9, "10.144.0.1")[0]));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(rig.proxy->counters().sent, 5u);
  rig.collect(4);
}

}  // namespace
}  // namespace tarnwick::gateway
