// Full nodes as the program runs them: three tarnwick-core processes, each in a namespace of its own and started
// from a TOML file that lists the one before it as a peer (p2 dials p1 over TCP, p3 dials p2 over UDP), and an
// observer node of the test's own with the link-state route dialled into p3. The observer's route listing, read by
// Python's json, learns all three programs with the hop counts of the chain (their route records come through
// p3 and p2); a peer-center call from the observer crosses the programs to each of them and the center's map
// lists the three reporters; SIGTERM stops every program cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/mesh_lab/program_nodes.hpp"
#include "tarnwick/peer_center/service.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/proto/json.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh_lab::MeshNode;

// Far above any id the programs draw, so that one of them is the peer center (the smallest id) and not the
// observer, which serves none.
constexpr std::uint32_t kObserverId = 4294967000u;

// hostname:cost:next-hop-is-p3 of every route of a ListRouteResponse JSON text, as Python reads it.
std::string python_routes(const std::string& json, std::uint32_t p3_id) {
  auto r = velmora::testing::run_python(
      "import sys, json\n"
      "v = json.load(sys.stdin)\n"
      "out = []\n"
      "for route in v.get('routes', []):\n"
      "    out.append('%s:%d:%s' % (route.get('hostname', ''), route.get('cost', 0),\n"
      "               'via-p3' if route.get('next_hop_peer_id') == int(sys.argv[1]) else 'other'))\n"
      "print(' '.join(sorted(out)))\n",
      {std::to_string(p3_id)}, json);
  EXPECT_EQ(r.exit_code, 0) << r.err << json;
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

std::string list_route_json(MeshNode& node) {
  return node.on_runtime<std::string>([&]() -> asio::awaitable<std::string> {
    peers::PeerManagerRpcService service(node.peer_manager(), "test");
    auto r = co_await service.list_route({}, {});
    if (!r) co_return "error: " + r.error().message();
    co_return proto::to_json(*r).value().dump();
  });
}

// The reporters in the global peer map `to` answers with (its center server's view), or the call's error.
velmora::Result<std::set<std::uint32_t>, std::string> global_map_of(MeshNode& from, std::uint32_t to) {
  return from.on_runtime<velmora::Result<std::set<std::uint32_t>, std::string>>(
      [&]() -> asio::awaitable<velmora::Result<std::set<std::uint32_t>, std::string>> {
        auto stub = peer_center::make_peer_center_stub(from.peer_manager()->get_peer_rpc_mgr()->client(),
                                                       from.peer_id(), to, from.options().network_name);
        proto::BaseController controller;
        peer_rpc::GetGlobalPeerMapRequest request;
        auto r = co_await stub->get_global_peer_map(controller, std::move(request));
        if (!r) co_return velmora::err(r.error().message());
        std::set<std::uint32_t> reporters;
        for (const auto& [id, info] : r->global_peer_map()) reporters.insert(id);
        co_return reporters;
      });
}

std::set<std::uint32_t> listed_peers(MeshNode& node) {
  return node.on_runtime<std::set<std::uint32_t>>([&]() -> asio::awaitable<std::set<std::uint32_t>> {
    std::set<std::uint32_t> ids;
    for (const auto& route : co_await node.peer_manager()->list_routes()) ids.insert(route.peer_id());
    co_return ids;
  });
}

TEST(FullNodeNetns, ThreeProgramsFromTomlFilesRouteAndServeTheirPeerCenters) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  const std::string program = mesh_lab::tarnwick_core_path();
  velmora::testing::TempDir dir;

  mesh_lab::MeshLab lab;
  MeshNode& observer = lab.add_node({.peer_id = kObserverId,
                                     .virtual_cidr = "10.161.0.9/24",
                                     .secure_mode = false,
                                     .hint = "fo",
                                     .make_route_factory = [](asio::any_io_executor ex) {
                                       return peers::peer_ospf_route_factory(ex);
                                     }});
  auto& net = lab.net();
  auto& p1 = net.add_namespace("fp1");
  auto& p2 = net.add_namespace("fp2");
  auto& p3 = net.add_namespace("fp3");
  net.add_veth(p1, "v21", p2, "v12");
  net.add_address(p1, "v21", "10.202.1.1/24");
  net.add_address(p2, "v12", "10.202.1.2/24");
  net.add_veth(p2, "v32", p3, "v23");
  net.add_address(p2, "v32", "10.202.2.1/24");
  net.add_address(p3, "v23", "10.202.2.2/24");
  net.add_veth(p3, "vo", observer.ns(), "v3");
  net.add_address(p3, "vo", "10.202.3.1/24");
  net.add_address(observer.ns(), "v3", "10.202.3.2/24");

  struct Program {
    velmora::testing::NetNs* ns;
    std::string name, ipv4, peer;
    std::shared_ptr<velmora::testing::BackgroundProcess> process;
  };
  std::vector<Program> programs = {{&p1, "p1", "10.161.0.1/24", "", nullptr},
                                   {&p2, "p2", "10.161.0.2/24", "tcp://10.202.1.1:11010", nullptr},
                                   {&p3, "p3", "10.161.0.3/24", "udp://10.202.2.1:11010", nullptr}};
  for (auto& p : programs) {
    const auto file = dir.path() / (p.name + ".toml");
    std::ofstream(file) << mesh_lab::program_node_toml(p.name, p.ipv4, p.peer);
    p.process = std::make_shared<velmora::testing::BackgroundProcess>(
        p.ns->wrap({program, "--config-file", file.string(), "--console-log-level", "info"}),
        std::map<std::string, std::string>{}, (dir.path() / (p.name + ".out")).string(),
        (dir.path() / (p.name + ".err")).string());
  }
  auto logs = [&] {
    std::string text;
    for (const auto& p : programs) {
      for (const std::string stream : {".out", ".err"}) {
        std::ifstream in(dir.path() / (p.name + stream));
        text += "--- " + p.name + stream + "\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
    }
    return text;
  };

  // The observer dials p3 once p3's listener is up.
  peers::CommonResult<std::uint32_t> dialled = velmora::err(common::CommonError(common::CommonError::NotFound{}));
  for (int attempt = 0; attempt < 100 && !dialled; ++attempt) {
    dialled = observer.dial("tcp://10.202.3.1:11010");
    if (!dialled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dialled) << dialled.error().debug() << logs();
  const std::uint32_t p3_id = *dialled;

  const std::string want = "p1:3:via-p3 p2:2:via-p3 p3:1:via-p3";
  std::string seen;
  for (int i = 0; i < 300 && seen != want; ++i) {
    seen = python_routes(list_route_json(observer), p3_id);
    if (seen != want) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(seen, want) << logs();

  // Every program answers a peer-center call from the observer (p1's crosses p3 and p2). The center, the
  // smallest id of the three, ends up holding the reports of all three.
  std::set<std::uint32_t> program_ids = listed_peers(observer);
  program_ids.erase(kObserverId);
  ASSERT_EQ(program_ids.size(), 3u);
  const std::uint32_t center = *program_ids.begin();
  for (std::uint32_t id : program_ids) {
    auto answered = global_map_of(observer, id);
    EXPECT_TRUE(answered) << id << ": " << (answered ? "" : answered.error());
  }
  std::set<std::uint32_t> reporters;
  for (int i = 0; i < 150 && reporters != program_ids; ++i) {
    auto answered = global_map_of(observer, center);
    if (answered) reporters = *answered;
    if (reporters != program_ids) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(reporters, program_ids) << logs();

  for (auto& p : programs) {
    EXPECT_TRUE(p.process->running()) << p.name;
    EXPECT_EQ(p.process->stop(5s), 0) << p.name << "\n" << logs();
  }
}

}  // namespace
}  // namespace tarnwick::instance
