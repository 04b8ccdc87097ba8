#include "tarnwick/mesh_lab/routed_mesh.hpp"

#include <deque>
#include <thread>

#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/rpc/client.hpp"
#include "tarnwick/rpc/controller.hpp"
#include "tarnwick/rpc/server.hpp"
#include "velmora/testing/setup_error.hpp"

namespace tarnwick::mesh_lab {

namespace asio = boost::asio;
using velmora::testing::TestSetupError;

std::unique_ptr<RoutedMesh> make_routed_mesh(Topology topology, std::size_t n, std::uint32_t first_peer_id,
                                             bool secure_mode) {
  if (n < 3 || n > 250) throw TestSetupError("a routed mesh has 3 to 250 nodes");
  auto mesh = std::make_unique<RoutedMesh>();
  for (std::size_t i = 0; i < n; ++i) {
    NodeOptions o;
    o.peer_id = first_peer_id + static_cast<std::uint32_t>(i);
    o.virtual_cidr = "10.150.0." + std::to_string(i + 1) + "/24";
    o.secure_mode = secure_mode;
    o.hint = "lr";
    o.make_route_factory = [](asio::any_io_executor ex) { return peers::peer_ospf_route_factory(std::move(ex)); };
    mesh->nodes.push_back(&mesh->lab.add_node(std::move(o)));
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (topology == Topology::ring) {
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i, (i + 1) % n);
  } else {
    pairs.emplace_back(0, 1);
    for (std::size_t i = 2; i < n; ++i) pairs.emplace_back(i, i % 2);
  }
  for (auto [a, b] : pairs) {
    RoutedMesh::Edge edge;
    edge.a = a;
    edge.b = b;
    edge.link = mesh->lab.link(*mesh->nodes[a], *mesh->nodes[b]);
    mesh->edges.push_back(std::move(edge));
  }
  for (const auto& edge : mesh->edges) mesh->lab.connect(*mesh->nodes[edge.a], *mesh->nodes[edge.b], Transport::udp);
  return mesh;
}

std::map<std::uint32_t, std::uint32_t> listed_next_hops(MeshNode& node) {
  return node.on_runtime<std::map<std::uint32_t, std::uint32_t>>(
      [&]() -> asio::awaitable<std::map<std::uint32_t, std::uint32_t>> {
        std::map<std::uint32_t, std::uint32_t> hops;
        for (const auto& route : co_await node.peer_manager()->list_routes()) {
          hops[route.peer_id()] = route.next_hop_peer_id();
        }
        co_return hops;
      });
}

std::string missing_routes(RoutedMesh& mesh) {
  for (MeshNode* node : mesh.nodes) {
    const auto hops = listed_next_hops(*node);
    for (MeshNode* other : mesh.nodes) {
      if (other == node) continue;
      auto it = hops.find(other->peer_id());
      if (it == hops.end() || it->second == 0) {
        return "node " + std::to_string(node->peer_id()) + " has no next hop for " + std::to_string(other->peer_id());
      }
    }
  }
  return {};
}

namespace {

// Hop distances from `from` over the uncut edges.
std::vector<int> distances(const RoutedMesh& mesh, std::size_t from) {
  std::vector<int> d(mesh.nodes.size(), -1);
  std::deque<std::size_t> queue{from};
  d[from] = 0;
  while (!queue.empty()) {
    const std::size_t at = queue.front();
    queue.pop_front();
    for (const auto& e : mesh.edges) {
      if (e.cut || (e.a != at && e.b != at)) continue;
      const std::size_t next = e.a == at ? e.b : e.a;
      if (d[next] < 0) {
        d[next] = d[at] + 1;
        queue.push_back(next);
      }
    }
  }
  return d;
}

bool linked(const RoutedMesh& mesh, std::size_t a, std::size_t b) {
  for (const auto& e : mesh.edges) {
    if (!e.cut && ((e.a == a && e.b == b) || (e.a == b && e.b == a))) return true;
  }
  return false;
}

}  // namespace

std::string next_hop_offence(RoutedMesh& mesh) {
  std::map<std::uint32_t, std::size_t> index;
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) index[mesh.nodes[i]->peer_id()] = i;
  std::vector<std::vector<int>> d;
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) d.push_back(distances(mesh, i));
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) {
    for (auto [peer, hop] : listed_next_hops(*mesh.nodes[i])) {
      const std::string where = "node " + std::to_string(mesh.nodes[i]->peer_id()) + " reaches " +
                                std::to_string(peer) + " through " + std::to_string(hop);
      if (!index.contains(peer) || !index.contains(hop)) return where + ": not a node of the mesh";
      const std::size_t dst = index[peer], via = index[hop];
      if (!linked(mesh, i, via)) return where + ": not a neighbour over a live link";
      if (d[via][dst] != d[i][dst] - 1) return where + ": not on a shortest path";
    }
  }
  return {};
}

namespace {

template <class Check>
std::optional<std::chrono::steady_clock::duration> wait_for(Check check, std::chrono::steady_clock::duration limit,
                                                            std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (check()) return std::chrono::steady_clock::now() - start;
    if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> wait_fully_routed(RoutedMesh& mesh,
                                                                     std::chrono::steady_clock::duration limit,
                                                                     std::chrono::milliseconds poll) {
  return wait_for([&] { return missing_routes(mesh).empty(); }, limit, poll);
}

std::optional<std::chrono::steady_clock::duration> wait_routed_on_shortest_paths(
    RoutedMesh& mesh, std::chrono::steady_clock::duration limit, std::chrono::milliseconds poll) {
  return wait_for([&] { return missing_routes(mesh).empty() && next_hop_offence(mesh).empty(); }, limit, poll);
}

void cut_edge(RoutedMesh& mesh, std::size_t index, CutKind kind) {
  RoutedMesh::Edge& edge = mesh.edges.at(index);
  const std::pair<MeshNode*, std::string> ends[] = {{mesh.nodes[edge.a], edge.link.a_if},
                                                   {mesh.nodes[edge.b], edge.link.b_if}};
  for (const auto& [node, ifname] : ends) {
    if (kind == CutKind::link_down) {
      const auto r = node->run({"ip", "link", "set", "dev", ifname, "down"});
      if (r.exit_code != 0) throw TestSetupError("setting " + ifname + " down failed: " + r.err);
      continue;
    }
    const std::string script = "table inet mlcut {\n"
                               "  chain in { type filter hook input priority 0; policy accept; iifname \"" + ifname +
                               "\" drop; }\n"
                               "  chain out { type filter hook output priority 0; policy accept; oifname \"" + ifname +
                               "\" drop; }\n"
                               "}\n";
    velmora::testing::ProcessOptions options;
    options.stdin_text = script;
    const auto r = node->run({"nft", "-f", "-"}, options);
    if (r.exit_code != 0) throw TestSetupError("nft cut of " + ifname + " failed: " + r.err);
  }
  edge.cut = true;
}

bool directly_connected(MeshNode& node, std::uint32_t peer_id) {
  return node.on_runtime<bool>([&]() -> asio::awaitable<bool> {
    const auto map = node.peer_manager()->get_peer_map();
    co_return map && map->has_peer(peer_id);
  });
}

std::optional<std::chrono::steady_clock::duration> wait_edge_disconnected(RoutedMesh& mesh, std::size_t index,
                                                                          std::chrono::steady_clock::duration limit,
                                                                          std::chrono::milliseconds poll) {
  const RoutedMesh::Edge& edge = mesh.edges.at(index);
  MeshNode& a = *mesh.nodes[edge.a];
  MeshNode& b = *mesh.nodes[edge.b];
  return wait_for([&] { return !directly_connected(a, b.peer_id()) && !directly_connected(b, a.peer_id()); }, limit,
                  poll);
}

const proto::ServiceInfo& EchoService::service_info() const {
  static const proto::MethodInfo methods[] = {
      {1, "Echo", "echo", &::common::Url::default_instance(), &::common::Url::default_instance()},
  };
  static const proto::ServiceInfo info{"MeshLabEcho", "MeshLabEcho", methods};
  return info;
}

proto::RpcTask<std::unique_ptr<google::protobuf::Message>> EchoService::call_method(
    std::uint8_t, rpc::BaseController, std::unique_ptr<google::protobuf::Message> request) {
  co_return std::unique_ptr<google::protobuf::Message>(
      std::make_unique<::common::Url>(static_cast<const ::common::Url&>(*request)));
}

std::string echo_call(MeshNode& from, MeshNode& to, const std::string& text) {
  to.on_runtime<void>([&]() -> asio::awaitable<void> {
    to.peer_manager()->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<EchoService>(),
                                                                                 to.options().network_name);
    co_return;
  });
  return from.on_runtime<std::string>([&]() -> asio::awaitable<std::string> {
    ::common::Url request;
    request.set_url(text);
    rpc::BaseController controller;
    controller.timeout_ms = 5000;
    auto scoped = from.peer_manager()->get_peer_rpc_mgr()->client().scoped(from.peer_id(), to.peer_id(),
                                                                             from.options().network_name);
    auto r = co_await scoped.call(controller, "MeshLabEcho", "echo", 1, request.SerializeAsString());
    if (!r) co_return "error: " + r.error().message();
    ::common::Url answer;
    co_return answer.ParseFromString(*r) ? answer.url() : "<not a Url>";
  });
}

}  // namespace tarnwick::mesh_lab
