// The manual connector against a tarnwick-core program in a namespace: the test's own node keeps the program's
// URL connected; while the program is stopped every attempt is announced (Connecting) and fails (ConnectError),
// and once it runs again the next attempt connects, so the events come in the order Connecting, ConnectError, ...,
// Connecting, PeerConnAdded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "tarnwick/connector/manual_connector.hpp"
#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class PeerManagerSink final : public TunnelSink {
 public:
  explicit PeerManagerSink(std::weak_ptr<peers::PeerManager> pm) : pm_(std::move(pm)) {}
  asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, bool is_directly_connected) override {
    auto pm = pm_.lock();
    if (!pm) co_return velmora::err(CommonError(CommonError::NotFound{}));
    auto added = co_await pm->add_client_tunnel(std::move(tunnel), is_directly_connected);
    if (!added) co_return velmora::err(std::move(added).error());
    co_return std::pair<std::uint32_t, common::Uuid>{added->first, added->second};
  }
  bool has_live_connection_from(const std::string& url_text) override {
    auto pm = pm_.lock();
    if (!pm) return false;
    const auto alive = pm->get_peer_map()->alive_conns();
    auto it = alive.find(url_text);
    return it != alive.end() && !it->second.empty();
  }

 private:
  std::weak_ptr<peers::PeerManager> pm_;
};

TEST(ManualConnectorNetns, ARestartedProgramComesBackAfterConnectingAndConnectErrorInOrder) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  velmora::testing::TempDir dir;
  mesh_lab::MeshLab lab;
  auto& node = lab.add_node({.peer_id = 4294967000u, .virtual_cidr = "10.161.0.100/24", .secure_mode = false,
                             .hint = "mro", .make_route_factory = {}});
  auto& net = lab.net();
  auto& host = net.add_namespace("mrp");
  net.add_veth(node.ns(), "v0", host, "v1");
  net.add_address(node.ns(), "v0", "10.203.1.2/24");
  net.add_address(host, "v1", "10.203.1.1/24");
  const auto file = dir.path() / "p.toml";
  std::ofstream(file) << "instance_name = \"p\"\nhostname = \"p\"\nipv4 = \"10.161.0.1/24\"\ndhcp = false\n"
                         "stun_servers = []\nlisteners = [\"tcp://0.0.0.0:11010\"]\n"
                         "[network_identity]\nnetwork_name = \"mesh-lab\"\nnetwork_secret = \"mesh-lab-secret\"\n"
                         "[flags]\nenable_ipv6 = false\n";
  const std::string program = mesh_lab::tarnwick_core_path();
  auto start = [&](int n) {
    return std::make_unique<velmora::testing::BackgroundProcess>(
        host.wrap({program, "--config-file", file.string()}), std::map<std::string, std::string>{},
        (dir.path() / ("p" + std::to_string(n) + ".out")).string(),
        (dir.path() / ("p" + std::to_string(n) + ".err")).string());
  };

  const std::string url = "tcp://10.203.1.1:11010";
  auto events = node.global_ctx()->subscribe();
  std::vector<std::string> seen;  // Connecting / ConnectError / PeerConnAdded, in order
  auto drain = [&] {
    while (true) {
      auto e = events.try_recv();
      if (!e) {
        if (e.error().code == velmora::async::RecvErrc::lagged) continue;
        return;
      }
      if (std::holds_alternative<global_ctx::event::Connecting>(*e)) seen.push_back("Connecting");
      if (std::holds_alternative<global_ctx::event::ConnectError>(*e)) seen.push_back("ConnectError");
      if (std::holds_alternative<global_ctx::event::PeerConnAdded>(*e)) seen.push_back("PeerConnAdded");
    }
  };
  auto sink = std::make_shared<PeerManagerSink>(node.peer_manager());
  auto manager = std::make_shared<ManualConnectorManager>(node.global_ctx(), sink);
  velmora::async::TaskHandle<void> routine;
  auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(100ms);
    }
    drain();
    return done();
  };

  auto program1 = start(1);
  node.on_runtime<int>([&]() -> asio::awaitable<int> {
    routine = velmora::async::spawn(co_await asio::this_coro::executor, manager->run(), "manual connector");
    manager->add_connector(tunnel::Url::parse(url).value());
    co_return 0;
  });
  ASSERT_TRUE(wait_for([&] { return sink->has_live_connection_from(url); }, 30s));

  // Stopped: attempts keep failing, each one announced first.
  ASSERT_EQ(program1->stop(5s), 0);
  ASSERT_TRUE(wait_for([&] { return !sink->has_live_connection_from(url); }, 30s));
  seen.clear();
  ASSERT_TRUE(wait_for([&] { return std::count(seen.begin(), seen.end(), "ConnectError") >= 2; }, 30s));

  auto program2 = start(2);
  ASSERT_TRUE(wait_for([&] { return sink->has_live_connection_from(url); }, 30s));
  wait_for([&] { return !seen.empty() && seen.back() == "PeerConnAdded"; }, 5s);

  // Connecting, ConnectError pairs while it was down, then Connecting and the new connection.
  ASSERT_GE(seen.size(), 6u);
  std::size_t i = seen.front() == "ConnectError" ? 1 : 0;  // the clear may have split a pair
  for (; i + 2 < seen.size(); i += 2) {
    EXPECT_EQ(seen[i], "Connecting") << i;
    EXPECT_EQ(seen[i + 1], "ConnectError") << i;
  }
  ASSERT_EQ(seen.size() - i, 2u);
  EXPECT_EQ(seen[i], "Connecting");
  EXPECT_EQ(seen[i + 1], "PeerConnAdded");

  node.on_runtime<int>([&]() -> asio::awaitable<int> {
    routine.reset();
    co_return 0;
  });
  EXPECT_EQ(program2->stop(5s), 0);
}

}  // namespace
}  // namespace tarnwick::connector
