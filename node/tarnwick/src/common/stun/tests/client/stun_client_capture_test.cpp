// The UDP client's requests on the wire when no answer comes back: coturn answers in a namespace of the test, an
// nftables rule of the namespace drops its answers, tcpdump captures the namespace's loopback and tshark reads the
// capture. A request whose answers are lost is sent twice with two numbers and never a third time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using velmora::testing::NetNs;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StunClientCapture, LostAnswersLeaveTwoRequestsWithTwoNumbers) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("scp");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess coturn(ns.wrap(
      {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-L", "127.0.0.2",
       "--listening-port", "3478", "--alt-listening-port", "3479", "--relay-threads", "1", "--no-stdout-log",
       "--log-file=" + (dir / "turn.log").string(), "--simple-log", "--pidfile=" + (dir / "turn.pid").string()}));
  ns.wait_listening(3478, NetNs::Transport::Udp, "coturn (turnserver)");
  // The namespace's own ruleset (it goes with the namespace): coturn's answers never leave it.
  const std::string table = "natcap" + std::to_string(::getpid());
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "ip", table},
           {"nft", "add", "chain", "ip", table, "out", "{ type filter hook output priority 0 ; }"},
           {"nft", "add", "rule", "ip", table, "out", "udp", "sport", "3478", "drop"}}) {
    const auto r = ns.run(command);
    ASSERT_EQ(r.exit_code, 0) << ns.command(command) << ": " << r.err;
  }

  const auto capture = dir / "requests.pcap";
  const auto tcpdump_log = dir / "tcpdump.err";
  velmora::testing::BackgroundProcess tcpdump(
      // -Z root: as root, Debian's tcpdump would change to its own user and could not write into the test's folder.
      ns.wrap({"tcpdump", "-Z", "root", "--immediate-mode", "-i", "lo", "-n", "-U", "-w", capture.string(), "udp",
               "port", "3478"}),
      {}, "/dev/null", tcpdump_log.string());
  // tcpdump says when it is capturing; waiting for a child process is where real time is the point.
  for (int i = 0; i < 1000 && read_file(tcpdump_log).find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(read_file(tcpdump_log).find("listening on"), std::string::npos) << read_file(tcpdump_log);

  std::uint16_t local_port = 0;
  ns.in([&] {
    asio::io_context io;
    velmora::async::ManualClock clock;
    auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    local_port = socket->local_endpoint().port();
    StunSocketHub hub(socket, clock);
    auto client = hub.new_client(SocketAddr(asio::ip::make_address("127.0.0.1"), 3478));
    auto got = velmora::testing::run_coro(io, client.bind_request(false, false),
                                          {.after_done = velmora::testing::AfterDone::Stop,
                                           .when_idle = velmora::testing::advance_when_idle(clock)});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().get<common::CommonError::Timeout>(), nullptr) << got.error().debug();
  });
  // Both requests are in the file before tcpdump is stopped: the pcap header (24 bytes), then per packet a 16-byte
  // record header and its 70-byte frame (Ethernet 14, IPv4 20, UDP 8, STUN 20 and CHANGE-REQUEST 8).
  constexpr std::uintmax_t kTwoPackets = 24 + 2 * (16 + 70);
  for (int i = 0; i < 1000 && (!std::filesystem::exists(capture) || std::filesystem::file_size(capture) < kTwoPackets);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(capture), kTwoPackets);
  tcpdump.stop();

  auto r = velmora::testing::run_process({"tshark", "-r", capture.string(), "-n", "-d", "udp.port==3478,stun", "-T",
                                          "fields", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "stun.type",
                                          "-e", "stun.id"});
  ASSERT_EQ(r.exit_code, 0) << "tshark: " << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::set<std::string> ids;
  int packets = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++packets;
    std::istringstream fields(line);
    std::string source, destination, type, id;
    fields >> source >> destination >> type >> id;
    EXPECT_EQ(source, std::to_string(local_port)) << line;
    EXPECT_EQ(destination, "3478") << line;
    EXPECT_EQ(type, "0x0001") << line;  // Binding request
    EXPECT_EQ(id.substr(0, 16), "74776e6b00000000") << line;  // the node's marker, four zero bytes
    ids.insert(id);
  }
  EXPECT_EQ(packets, 2) << r.out;  // no answer captured, no third copy
  EXPECT_EQ(ids.size(), 2u) << r.out;
}

}  // namespace
}  // namespace tarnwick::stun_client
