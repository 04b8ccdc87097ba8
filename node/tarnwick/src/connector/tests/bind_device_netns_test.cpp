// bind_device in namespaces of the test's own: a node with two physical interfaces dials a tcp peer from both of
// its interface addresses at once and the peer (a Python listener) sees the address of the interface that leads
// there; a loopback peer is dialled unbound; with the flag off nothing is bound.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "connector_test_support.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {

using velmora::testing::BackgroundProcess;

std::shared_ptr<global_ctx::GlobalCtx> make_ctx(bool bind_device) {
  auto loaded = config::TomlConfigLoader::new_from_str(std::string("[network_identity]\nnetwork_name = \"bd\"\n") +
                                                       "[flags]\nbind_device = " + (bind_device ? "true" : "false") +
                                                       "\n");
  return global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()),
                                       velmora::async::real_clock());
}

// Accepts connections and writes each peer's address on a line of its own.
std::unique_ptr<BackgroundProcess> peer_listener(velmora::testing::NetNs& ns, const std::string& host, int port,
                                                 const std::string& out_path) {
  auto p = std::make_unique<BackgroundProcess>(
      ns.wrap({velmora::testing::debian_python(), "-c",
               "import socket, sys\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind((sys.argv[1], int(sys.argv[2])))\n"
               "s.listen()\n"
               "while True:\n"
               "    c, a = s.accept()\n"
               "    print(a[0], flush=True)\n"
               "    c.close()\n",
               host, std::to_string(port)}),
      std::map<std::string, std::string>{}, out_path);
  ns.wait_listening(port, velmora::testing::NetNs::Transport::Tcp, "the python listener");
  return p;
}

using testing::read_file;

boost::asio::awaitable<bool> connect_with_ctx(std::string url, std::shared_ptr<global_ctx::GlobalCtx> ctx) {
  auto connector = co_await create_connector_by_url(std::move(url), std::move(ctx), IpVersion::Both);
  if (!connector) co_return false;
  auto tunnel = co_await (*connector)->connect();
  co_return static_cast<bool>(tunnel);
}

// Builds the connector for `url` on a thread inside `ns` and connects; true when connected.
bool dial(velmora::testing::NetNs& ns, const std::string& url, bool bind_device) {
  return ns.in([&] {
    return velmora::testing::run_coro(connect_with_ctx(url, make_ctx(bind_device)), {.limit = std::chrono::seconds(20)});
  });
}

TEST(BindDeviceNetns, DialsFromEveryPhysicalInterfaceAndLoopbackUnbound) {
  velmora::testing::NetLab lab;
  velmora::testing::TempDir dir;
  auto& node = lab.add_namespace("bdn");
  auto& left = lab.add_namespace("bdl");
  auto& right = lab.add_namespace("bdr");
  lab.add_veth(node, "a1", left, "b1");
  lab.add_address(node, "a1", "10.10.1.1/24");
  lab.add_address(left, "b1", "10.10.1.2/24");
  lab.add_veth(node, "a2", right, "c1");
  lab.add_address(node, "a2", "10.10.2.1/24");
  lab.add_address(right, "c1", "10.10.2.2/24");
  const auto far_log = dir.path() / "far.txt";
  const auto loop_log = dir.path() / "loop.txt";
  auto far = peer_listener(right, "10.10.2.2", 7000, far_log.string());
  auto loop = peer_listener(node, "127.0.0.1", 7001, loop_log.string());

  {
    velmora::log::ScopedLogCapture capture;
    ASSERT_TRUE(dial(node, "tcp://10.10.2.2:7000", true));
    std::vector<std::string> bound;
    for (const auto& r : capture.records()) {
      if (r.message != "bind addr") continue;
      for (const auto& field : r.fields) {
        if (field.name == "bind_addr") bound.push_back(field.value);
      }
    }
    EXPECT_EQ(bound, (std::vector<std::string>{"10.10.1.1:0", "10.10.2.1:0"}));
  }
  {
    velmora::log::ScopedLogCapture capture;
    ASSERT_TRUE(dial(node, "tcp://127.0.0.1:7001", true));  // a pinned socket would wait forever here
    EXPECT_EQ(capture.count("bind addr"), 0u);
    EXPECT_EQ(capture.count("connect tcp start, bind addrs: []"), 1u);
  }
  {
    velmora::log::ScopedLogCapture capture;
    ASSERT_TRUE(dial(node, "tcp://10.10.2.2:7000", false));
    EXPECT_EQ(capture.count("bind addr"), 0u);
  }
  // Python saw the first and third connection come from the interface towards it, the second from loopback.
  // The listeners print after accept returns, which may be after our connect did: wait for both files.
  for (int i = 0; i < 250 && (read_file(far_log) != "10.10.2.1\n10.10.2.1\n" || read_file(loop_log) != "127.0.0.1\n");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(far_log), "10.10.2.1\n10.10.2.1\n");
  EXPECT_EQ(read_file(loop_log), "127.0.0.1\n");
}

}  // namespace
}  // namespace tarnwick::connector
