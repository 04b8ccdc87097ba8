// A raw peer no one here wrote (tests/oracles/raw_peer.py: Python's socket and struct, python3-protobuf, Debian's
// zstd) joins a peer manager over a TCP tunnel on loopback and sends what a faulty or hostile peer might: its
// packets naming the node as sender, a compression bomb, a bad tail, forward counter 8, an unknown type and an
// oversized frame. Each is dropped and counted; its plain data still reaches the interface and its ping is
// answered.
#include "peer_manager_test_support.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::peers {
namespace {

using namespace pm_testing;

awaitable<CommonResult<void>> accept_one(tunnel::TcpTunnelListener& listener, PeerManagerPtr pm) {
  auto waited = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(20), listener.accept());
  if (!waited || !*waited) co_return velmora::err(CommonError::Unknown{});
  co_return co_await pm->handle_tunnel(std::move(*waited).value());
}

awaitable<std::vector<std::string>> collect_nic(velmora::async::Receiver<tunnel::ZCPacket>& nic,
                                                velmora::testing::BackgroundProcess& peer) {
  std::vector<std::string> out;
  for (int i = 0; i < 400 && (peer.running() || out.empty()); ++i) {
    auto got = co_await recv_within(nic, std::chrono::milliseconds(25));
    if (!got) continue;
    auto p = got->payload();
    out.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  }
  co_return out;
}

TEST(PeerManagerRawPeer, HostilePacketsAreDroppedAndCountedAndThePeerStillServed) {
  boost::asio::io_context io;
  ManagedSpec spec;
  spec.node.peer_id = 50;
  spec.node.secure = false;
  spec.ipv4 = "10.0.0.50/24";
  auto node = make_managed(io, spec);
  tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
  ASSERT_TRUE(run_coro(io, listener.listen(), kStop));
  const auto digest = node.node.config->get_network_identity().network_secret_digest.value();
  velmora::testing::TempDir dir("raw-peer");
  const std::string out = (dir.path() / "peer.out").string();
  const std::string err = (dir.path() / "peer.err").string();
  velmora::testing::BackgroundProcess peer(
      {velmora::testing::debian_python(), (velmora::testing::component_dir() / "tests/oracles/raw_peer.py").string(),
       std::to_string(listener.local_url().port().value()),
       (velmora::testing::source_dir() / "node/tarnwick/src/proto/schema").string(), "7", "net",
       velmora::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()))},
      {}, out, err);
  auto read_file = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto admitted = run_coro(io, accept_one(listener, node.pm), kStop);
  ASSERT_TRUE(admitted) << result_text(admitted) << "\n" << read_file(err);
  auto delivered = run_coro(io, collect_nic(*node.nic, peer), kStop);
  const int status = peer.stop(std::chrono::milliseconds(100));
  ASSERT_EQ(status, 0) << read_file(err);
  const auto report = nlohmann::json::parse(read_file(out));
  EXPECT_EQ(report.at("node_id").get<std::uint32_t>(), 50u);
  EXPECT_TRUE(report.at("pong").get<bool>());
  EXPECT_TRUE(report.at("closed_after_oversized").get<bool>());
  // Only the plain data packet reached the interface (not the one naming the node as its sender).
  EXPECT_EQ(delivered, std::vector<std::string>{"still here"});
  const auto drops = node.pm->receive_drops();
  EXPECT_EQ(drops.get(ReceiveDrop::DecompressFailed), 2u);
  EXPECT_EQ(drops.get(ReceiveDrop::ForwardCounter), 1u);
  EXPECT_EQ(drops.get(ReceiveDrop::Unhandled), 1u);
}

}  // namespace
}  // namespace tarnwick::peers
