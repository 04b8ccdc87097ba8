#include "tarnwick/mesh_lab/credential_mesh.hpp"

#include <thread>

#include "tarnwick/peers/credential_manage_service.hpp"
#include "tarnwick/peers/peer_ospf_route.hpp"
#include "velmora/testing/setup_error.hpp"

namespace tarnwick::mesh_lab {

namespace asio = boost::asio;
using velmora::testing::TestSetupError;

MintedCredential mint_credential(MeshNode& admin, bool reusable, std::int64_t ttl_seconds) {
  return admin.on_runtime<MintedCredential>([&]() -> asio::awaitable<MintedCredential> {
    peers::CredentialManageService service(admin.global_ctx());
    api::instance::GenerateCredentialRequest request;
    request.set_ttl_seconds(ttl_seconds);
    request.set_reusable(reusable);
    auto minted = co_await service.generate_credential({}, std::move(request));
    if (!minted) throw TestSetupError("minting a credential: " + minted.error().message());
    MintedCredential out;
    out.id = minted->credential_id();
    out.keys.private_key_base64 = minted->credential_secret();
    out.keys.public_key_base64 = admin.global_ctx()->credential_manager()->read(
        [&](const credential_manager::CredentialMap& m) { return m.at(out.id).pubkey; });
    co_return out;
  });
}

bool revoke_credential(MeshNode& admin, const std::string& id) {
  return admin.on_runtime<bool>([&]() -> asio::awaitable<bool> {
    peers::CredentialManageService service(admin.global_ctx());
    api::instance::RevokeCredentialRequest request;
    request.set_credential_id(id);
    auto revoked = co_await service.revoke_credential({}, std::move(request));
    if (!revoked) throw TestSetupError("revoking a credential: " + revoked.error().message());
    co_return revoked->success();
  });
}

std::size_t connect_with_retry(RoutedMesh& mesh, std::size_t from, std::size_t to, std::chrono::seconds limit) {
  RoutedMesh::Edge edge;
  edge.a = from;
  edge.b = to;
  edge.link = mesh.lab.link(*mesh.nodes[from], *mesh.nodes[to]);
  const std::string url = "udp://" + edge.link.b_ip + ":" + std::to_string(mesh.nodes[to]->options().listen_port);
  const auto start = std::chrono::steady_clock::now();
  std::string last;
  for (;;) {
    auto dialled = mesh.nodes[from]->dial(url);
    if (dialled) break;
    last = dialled.error().message();
    if (std::chrono::steady_clock::now() - start > limit) throw TestSetupError("dial " + url + ": " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  mesh.edges.push_back(std::move(edge));
  return mesh.edges.size() - 1;
}

MeshNode& add_credential_node(RoutedMesh& mesh, std::uint32_t peer_id, const CredentialKeys& keys,
                              std::size_t attach_to, std::chrono::seconds limit) {
  NodeOptions o;
  o.peer_id = peer_id;
  o.virtual_cidr = "10.150.0." + std::to_string(mesh.nodes.size() + 1) + "/24";
  o.hint = "lc";
  o.credential = keys;
  o.network_name = mesh.nodes.at(attach_to)->options().network_name;
  o.make_route_factory = [](asio::any_io_executor ex) { return peers::peer_ospf_route_factory(std::move(ex)); };
  mesh.nodes.push_back(&mesh.lab.add_node(std::move(o)));
  connect_with_retry(mesh, mesh.nodes.size() - 1, attach_to, limit);
  return *mesh.nodes.back();
}

bool lists_peer(MeshNode& node, std::uint32_t peer_id) { return listed_next_hops(node).contains(peer_id); }

}  // namespace tarnwick::mesh_lab
