// The listener's STUN answer on the wire: captured by tcpdump on the loopback of a namespace of the test and read
// by tshark's STUN dissector.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "udp_test_support.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace testing;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UdpStunCapture, TsharkReadsTheAnswer) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("usc");
  velmora::testing::TempDir dir;
  asio::io_context io;

  auto bound = [&](const std::string& ip) {
    return ns.in([&] {
      auto s = bind_udp_socket(io.get_executor(), UdpEndpoint(asio::ip::make_address(ip), 0),
                               DeviceChoice::automatic(), true);
      if (!s) throw std::runtime_error("bind: " + s.error().message());
      return std::make_shared<UdpSocket>(std::move(s).value());
    });
  };
  UdpTunnelListener listener(Url::parse("udp://127.0.0.1:0").value());
  listener.set_socket(bound("127.0.0.1"));
  auto listened = start(io, listener.listen());
  settle(io);
  ASSERT_TRUE(listened.done() && listened.take());
  const auto port = listener.socket()->local_endpoint().port();
  auto client = bound("127.0.0.1");
  const auto client_port = client->local_endpoint().port();

  const auto capture = dir / "stun.pcap";
  const auto tcpdump_log = dir / "tcpdump.err";
  velmora::testing::BackgroundProcess tcpdump(
      // -Z root: as root, Debian's tcpdump would change to its own user and could not write into the test's folder.
      // --immediate-mode: packets reach the file at once, not when a capture block fills or times out.
      ns.wrap({"tcpdump", "-Z", "root", "--immediate-mode", "-i", "lo", "-n", "-U", "-w", capture.string(), "udp",
               "port", std::to_string(port)}),
      {},
      "/dev/null", tcpdump_log.string());
  // tcpdump says when it is capturing; waiting for a child process is where real time is the point.
  for (int i = 0; i < 1000 && read_file(tcpdump_log).find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(read_file(tcpdump_log).find("listening on"), std::string::npos) << read_file(tcpdump_log);

  stun::StunMessage request;
  request.transaction_id = stun::make_marked_transaction_id(0x0a0b0c0d);
  auto bytes = stun::encode_stun_message(request);
  ASSERT_FALSE(try_send_to(*client, *bytes, listener.socket()->local_endpoint()));
  settle(io);
  std::array<std::uint8_t, 256> answer;
  ASSERT_GT(::recv(client->native_handle(), answer.data(), answer.size(), MSG_DONTWAIT), 0);
  // Both datagrams are in the file before tcpdump is stopped (a stop would lose what it has not read yet): the
  // pcap header (24 bytes), then per packet a 16-byte record header and its frame (request 62, answer 74 bytes).
  constexpr std::uintmax_t kBothPackets = 24 + (16 + 62) + (16 + 74);
  for (int i = 0; i < 1000 && (!std::filesystem::exists(capture) || std::filesystem::file_size(capture) < kBothPackets);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(capture), kBothPackets);
  tcpdump.stop();

  auto r = velmora::testing::run_process({"tshark", "-r", capture.string(), "-n", "-d",
                                          "udp.port==" + std::to_string(port) + ",stun", "-V", "-Y",
                                          "stun.type == 0x0101"});
  ASSERT_EQ(r.exit_code, 0) << "tshark: " << r.err;
  ASSERT_FALSE(r.out.empty()) << "nothing captured: " << read_file(tcpdump_log);
  EXPECT_NE(r.out.find("Binding Success Response"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("XOR-MAPPED-ADDRESS: 127.0.0.1:" + std::to_string(client_port)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("74776e6b000000000a0b0c0d"), std::string::npos) << r.out;  // the transaction id
  EXPECT_EQ(r.out.find("Malformed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnwick::tunnel
