// The direct connector's per-peer task over ring listeners on the manual clock, with a peer of the test's own
// answering get_ip_list: success once a listener reaches the peer, a peer without the service blacklisted, no
// usable listener, and the back-off between passes.
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/direct_connector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "connector_test_support.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;

class FakePeerRpc final : public ::peer_rpc::DirectConnectorRpc {
 public:
  proto::RpcTask<::peer_rpc::GetIpListResponse> get_ip_list(proto::BaseController controller,
                                                            ::peer_rpc::GetIpListRequest) override {
    ++calls;
    timeouts_ms.push_back(controller.timeout_ms);
    if (failure) co_return velmora::err(*failure);
    if (missing_service) {
      proto::RpcError e;
      e.kind = proto::RpcErrorKind::InvalidServiceKey;
      e.text = "DirectConnectorRpc";
      co_return velmora::err(e);
    }
    co_return reply;
  }
  proto::RpcTask<::common::Void> send_udp_hole_punch_packet(proto::BaseController,
                                                            ::peer_rpc::SendUdpHolePunchPacketRequest) override {
    co_return ::common::Void{};
  }
  ::peer_rpc::GetIpListResponse reply;
  bool missing_service = false;
  std::optional<proto::RpcError> failure;
  int calls = 0;
  std::vector<std::int32_t> timeouts_ms;
};

class FakePeers final : public DirectConnectorPeers {
 public:
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool) override {
    auto r = co_await add_client_tunnel_with_hint(std::move(tunnel), std::nullopt);
    co_return r;
  }
  bool has_live_connection_from(const std::string&) override { return false; }
  bool has_directly_connected_conn(std::uint32_t peer_id) override { return direct.count(peer_id) != 0; }
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel_with_hint(
      tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> hint) override {
    tunnels.push_back(std::move(tunnel));
    if (hint) direct.insert(*hint);
    co_return std::pair<std::uint32_t, common::Uuid>{hint.value_or(0), common::Uuid::new_v4()};
  }
  asio::awaitable<CommonResult<void>> close_peer_conn(std::uint32_t, common::Uuid) override { co_return CommonResult<void>{}; }
  std::shared_ptr<::peer_rpc::DirectConnectorRpc> direct_connector_rpc(std::uint32_t) override { return rpc; }
  bool is_own_address(const tunnel::SocketAddr&, bool) override { return false; }

  std::shared_ptr<FakePeerRpc> rpc = std::make_shared<FakePeerRpc>();
  std::set<std::uint32_t> direct;
  std::vector<tunnel::TunnelPtr> tunnels;
};

struct ConnectorRig {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::shared_ptr<DirectConnectorData> data;
  std::optional<DirectTaskResult> result;

  ConnectorRig() {
    clock.attach(io);
    data = DirectConnectorData::create(testing::make_ctx("default", clock), peers);
  }
  ~ConnectorRig() { clock.detach(io); }
  void start(std::uint32_t peer) {
    asio::co_spawn(io, [](ConnectorRig& rig, std::uint32_t p) -> asio::awaitable<void> {
      rig.result = co_await do_try_direct_connect(rig.data, p);
    }(*this, peer), asio::detached);
    clock.run_until_idle();
  }
};

TEST(DirectConnector, AWildcardListenerOfThePeerBecomesADirectLink) {
  ConnectorRig rig;
  // The peer listens on tcp://0.0.0.0:P and reports 127.0.0.1 among its interface addresses (loopback literals
  // are never targets, but the expansion of a wildcard filters only self-connections).
  tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
  std::optional<std::uint16_t> port;
  asio::co_spawn(rig.io, [](tunnel::TcpTunnelListener& l, std::optional<std::uint16_t>& p) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await l.listen());
    p = l.local_url().port();
  }(listener, port), asio::detached);
  rig.clock.run_until_idle();
  ASSERT_TRUE(port.has_value());
  auto& reply = rig.peers->rpc->reply;
  reply.add_listeners()->set_url("ring://" + common::to_string(common::Uuid::new_v4()));
  reply.add_listeners()->set_url("tcp://0.0.0.0:" + std::to_string(*port));
  *reply.add_interface_ipv4s() = proto::ipv4_message(velmora::net::parse_ipv4_addr("127.0.0.1").value());
  velmora::log::ScopedLogCapture capture;
  rig.start(7);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!rig.result && std::chrono::steady_clock::now() < deadline) {
    rig.io.restart();
    rig.io.run_for(std::chrono::milliseconds(5));
    rig.clock.run_until_idle();
  }
  ASSERT_TRUE(rig.result.has_value());
  ASSERT_TRUE(*rig.result) << rig.result->error().message();
  EXPECT_EQ(rig.peers->tunnels.size(), 1u);
  EXPECT_EQ(rig.peers->rpc->calls, 1);
  // Each listener names the address it resolved to before its targets are spawned.
  bool named = false;
  for (const auto& r : capture.records()) {
    if (r.level != velmora::log::Level::Info || r.message != "try direct connect to peer") continue;
    named = true;
    EXPECT_EQ(r.field("listener"), "tcp://0.0.0.0:" + std::to_string(*port));
    EXPECT_EQ(r.field("listener_host"), "0.0.0.0:" + std::to_string(*port));
  }
  EXPECT_TRUE(named);
}

TEST(DirectConnector, NoUsableListenerAndTheWaitBeforeTheNextPass) {
  ConnectorRig rig;
  rig.peers->rpc->reply.add_listeners()->set_url("ring://x");
  rig.peers->rpc->reply.add_listeners()->set_url("quic://10.0.0.1");
  std::optional<DirectTaskResult> internal;
  asio::co_spawn(rig.io, [](ConnectorRig& r, std::optional<DirectTaskResult>& out) -> asio::awaitable<void> {
    out = co_await do_try_direct_connect_internal(r.data, 7, r.peers->rpc->reply);
  }(rig, internal), asio::detached);
  rig.clock.run_until_idle();
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(internal->error().message(), "peer 7 have no valid listener");
  // The task drops that result and asks again after 1 s, then 2 s.
  rig.start(7);
  EXPECT_EQ(rig.peers->rpc->calls, 1);
  rig.clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(rig.peers->rpc->calls, 1);
  rig.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.peers->rpc->calls, 2);
  rig.clock.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(rig.peers->rpc->calls, 3);
  EXPECT_FALSE(rig.result.has_value());
  // A direct link made elsewhere ends the task after its next pass.
  rig.peers->direct.insert(7);
  rig.clock.advance(std::chrono::milliseconds(2000));
  ASSERT_TRUE(rig.result.has_value());
  EXPECT_TRUE(*rig.result);
}

// A listener list is what the peer says, and no node listens on unix, http, https, txt or srv for other hosts: a
// unix listener names a path, dialled on this host, and an http one a request this node would send wherever the
// peer likes (with a wildcard listener and 127.0.0.1 among the reported addresses, to this host's own services).
// A peer listing them must not make this node connect to a local socket of its choosing. The sockets here are
// plain listening sockets; a connect would wait in their backlog.
TEST(DirectConnector, APeersListenerListNeverLeadsToALocalSocketOrAnHttpRequest) {
  velmora::testing::TempDir dir("direct-local");
  const std::string path = (dir / "local.sock").string();
  int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(unix_fd, 0);
  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  std::snprintf(unix_addr.sun_path, sizeof unix_addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<const sockaddr*>(&unix_addr), sizeof unix_addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(unix_fd, 8), 0);
  int tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp_fd, 0);
  sockaddr_in tcp_addr{};
  tcp_addr.sin_family = AF_INET;
  tcp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tcp_len = sizeof tcp_addr;
  ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<const sockaddr*>(&tcp_addr), sizeof tcp_addr), 0) << std::strerror(errno);
  ASSERT_EQ(::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&tcp_addr), &tcp_len), 0);
  ASSERT_EQ(::listen(tcp_fd, 8), 0);
  const std::string port = std::to_string(ntohs(tcp_addr.sin_port));
  struct Case {
    std::string listener;
    int fd;
  };
  const std::vector<Case> cases = {
      {"unix://10.0.0.1:1" + path, unix_fd},
      {"unix://203.0.113.5:11010" + path, unix_fd},
      {"http://0.0.0.0:" + port + "/reboot?now=1", tcp_fd},
      {"https://0.0.0.0:" + port + "/", tcp_fd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    ConnectorRig rig;
    rig.peers->rpc->reply.add_listeners()->set_url(c.listener);
    *rig.peers->rpc->reply.add_interface_ipv4s() = proto::ipv4_message(velmora::net::parse_ipv4_addr("127.0.0.1").value());
    std::optional<DirectTaskResult> internal;
    asio::co_spawn(rig.io, [](ConnectorRig& r, std::optional<DirectTaskResult>& out) -> asio::awaitable<void> {
      out = co_await do_try_direct_connect_internal(r.data, 7, r.peers->rpc->reply);
    }(rig, internal), asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!internal && std::chrono::steady_clock::now() < deadline) {
      rig.io.restart();
      rig.io.run_for(std::chrono::milliseconds(5));
      rig.clock.run_until_idle();
    }
    int accepted = ::accept(c.fd, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "the node connected to the local socket";
    if (accepted >= 0) ::close(accepted);
    ASSERT_TRUE(internal.has_value());
    ASSERT_FALSE(*internal);
    EXPECT_EQ(internal->error().message(), "peer 7 have no valid listener");
    EXPECT_TRUE(rig.peers->tunnels.empty());
  }
  ::close(unix_fd);
  ::close(tcp_fd);
}

TEST(DirectConnector, APeerWithoutTheServiceIsBlacklisted) {
  ConnectorRig rig;
  rig.peers->rpc->missing_service = true;
  rig.start(7);
  ASSERT_TRUE(rig.result.has_value());
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error().message(), "get ip list from peer 7");
  EXPECT_TRUE(rig.data->peer_blacklist->contains(7));
  rig.result.reset();
  rig.start(7);
  ASSERT_TRUE(rig.result.has_value());
  EXPECT_EQ(rig.result->error().message(), "peer 7 is blacklisted");
  EXPECT_EQ(rig.peers->rpc->calls, 1);
  rig.clock.advance(std::chrono::seconds(3601));
  EXPECT_FALSE(rig.data->peer_blacklist->contains(7));
}

// A peer that keeps answering without a usable listener is asked again after each wait of the back-off list, the
// last wait repeated; every call has 5 s.
TEST(DirectConnector, PassesWaitByTheBackOffList) {
  ConnectorRig rig;
  rig.peers->rpc->reply.add_listeners()->set_url("ring://x");
  rig.start(7);
  const std::vector<int> waits_ms = {1000, 2000, 2000, 5000, 5000, 10000, 30000, 60000, 60000, 60000};
  int calls = 1;
  for (int wait : waits_ms) {
    SCOPED_TRACE(wait);
    rig.clock.advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(rig.peers->rpc->calls, calls);
    rig.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(rig.peers->rpc->calls, ++calls);
  }
  EXPECT_FALSE(rig.result.has_value());
  EXPECT_EQ(rig.peers->rpc->timeouts_ms, std::vector<std::int32_t>(static_cast<std::size_t>(calls), 5000));
}

// A stopping instance's peer side has no peer RPC left: the task ends with an error instead of calling through
// nothing (which crashed the program on its way out).
TEST(DirectConnector, NoPeerRpcEndsTheTask) {
  ConnectorRig rig;
  rig.peers->rpc = nullptr;
  rig.start(7);
  ASSERT_TRUE(rig.result.has_value());
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error().message(), "no peer rpc for peer 7");
  EXPECT_FALSE(rig.data->peer_blacklist->contains(7));
}

// A failed get_ip_list ends the task at once; only a peer without the service is blacklisted.
TEST(DirectConnector, AFailedCallOtherThanAMissingServiceEndsTheTaskWithoutBlacklisting) {
  const std::vector<proto::RpcErrorKind> kinds = {proto::RpcErrorKind::Timeout, proto::RpcErrorKind::ExecutionError};
  for (auto kind : kinds) {
    ConnectorRig rig;
    proto::RpcError e;
    e.kind = kind;
    e.text = "refused";
    rig.peers->rpc->failure = e;
    rig.start(7);
    ASSERT_TRUE(rig.result.has_value());
    ASSERT_FALSE(*rig.result);
    EXPECT_EQ(rig.result->error().message(), "get ip list from peer 7");
    EXPECT_FALSE(rig.data->peer_blacklist->contains(7));
    EXPECT_EQ(rig.peers->rpc->calls, 1);
  }
}

}  // namespace
}  // namespace tarnwick::connector
