#pragma once
// Meshes of nodes running the link-state route (peers::PeerRoute) in namespaces of their own, linked in a ring or
// a two-hub star over UDP tunnels, with the checks the routing tests and the convergence benchmark share: does every
// node list every other with a next hop, is every next hop a neighbour on a shortest path of the links that are up,
// and a cut of one link (a packet filter that drops everything at both veth ends, or both ends set down).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/proto/service.hpp"

namespace tarnwick::mesh_lab {

enum class Topology {
  ring,          // node i linked to node i+1, the last to the first
  two_hub_star,  // nodes 0 and 1 are hubs linked to each other; every other node is linked to one hub, in turn
};

struct RoutedMesh {
  struct Edge {
    std::size_t a = 0, b = 0;  // indexes into nodes; a dialled b
    MeshLab::Link link;
    bool cut = false;
  };
  MeshLab lab;
  std::vector<MeshNode*> nodes;
  std::vector<Edge> edges;
};

// n nodes (peer ids first_peer_id, first_peer_id + 1, ...; virtual addresses 10.150.0.<i+1>/24), every link made
// and its UDP tunnel connected when this returns.
std::unique_ptr<RoutedMesh> make_routed_mesh(Topology topology, std::size_t n, std::uint32_t first_peer_id = 1000,
                                             bool secure_mode = true);

// Peer id -> next hop id as the node's route lists it (list_routes).
std::map<std::uint32_t, std::uint32_t> listed_next_hops(MeshNode& node);

// Empty when every node lists every other with a nonzero next hop; else the first node and peer missing.
std::string missing_routes(RoutedMesh& mesh);
// Empty when every listed next hop is a neighbour over an uncut edge that lies on a shortest path of the uncut
// edges towards its destination; else the first offence.
std::string next_hop_offence(RoutedMesh& mesh);

// Polls missing_routes every `poll` until it is empty (the time it took) or `limit` passes (nullopt).
std::optional<std::chrono::steady_clock::duration> wait_fully_routed(
    RoutedMesh& mesh, std::chrono::steady_clock::duration limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(10));
// Polls until every node lists every other with a next hop on a shortest path of the uncut edges.
std::optional<std::chrono::steady_clock::duration> wait_routed_on_shortest_paths(
    RoutedMesh& mesh, std::chrono::steady_clock::duration limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// How a link dies.
enum class CutKind {
  // Both veth ends drop everything in and out (an nftables table "mlcut" in each namespace). A refused send is
  // a datagram lost, as to a filter that refuses only some: the ends learn of the cut from their pings alone.
  filtered,
  // Both veth ends are set down, as when a cable is pulled or an interface removed: the routes through them go, so
  // each end's next send on the link finds no route and ends its connection.
  link_down,
};
// Cuts edge `index` the given way.
void cut_edge(RoutedMesh& mesh, std::size_t index, CutKind kind = CutKind::filtered);

// Whether `node`'s peer map holds a direct connection to `peer_id`.
bool directly_connected(MeshNode& node, std::uint32_t peer_id);
// Polls until neither end of edge `index` holds a direct connection to the other (the time it took), or nullopt.
std::optional<std::chrono::steady_clock::duration> wait_edge_disconnected(
    RoutedMesh& mesh, std::size_t index, std::chrono::steady_clock::duration limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// Gives the request (a common.Url) back: a peer RPC target for reachability checks.
class EchoService final : public proto::Service {
 public:
  const proto::ServiceInfo& service_info() const override;
  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t method, rpc::BaseController controller, std::unique_ptr<google::protobuf::Message> request) override;
};

// Registers an EchoService at `to` and calls it from `from` with `text`; the echoed text or "error: ...".
std::string echo_call(MeshNode& from, MeshNode& to, const std::string& text);

}  // namespace tarnwick::mesh_lab
