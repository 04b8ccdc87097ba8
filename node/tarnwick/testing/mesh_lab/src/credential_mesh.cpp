#include "tarnwick/mesh_lab/credential_mesh.hpp"

#include <algorithm>
#include <span>
#include <thread>

#include "tarnwick/peers/credential_manage_service.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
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

namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds (true) or `deadline` passes (false).
template <class Done>
bool poll_until(Done done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether `node` accepts `key` in a handshake of its own network: from its credential store or from the trusted
// keys its route derived from the admins' records.
bool trusts_key(MeshNode& node, const std::string& key) {
  return node.on_runtime<bool>([&]() -> asio::awaitable<bool> {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    co_return node.global_ctx()->is_credential_pubkey_trusted(std::span(bytes, key.size()),
                                                              node.options().network_name);
  });
}

void close_direct_peer(MeshNode& node, std::uint32_t peer_id) {
  node.on_runtime<bool>([&]() -> asio::awaitable<bool> {
    if (const auto map = node.peer_manager()->get_peer_map()) map->close_peer(peer_id);
    co_return true;
  });
}

// The server's verdict comes after the client's last handshake message; an admitted connection reaches the
// server's peer map well within this.
constexpr auto kAdmissionWait = std::chrono::seconds(5);

}  // namespace

std::size_t connect_with_retry(RoutedMesh& mesh, std::size_t from, std::size_t to, std::chrono::seconds limit) {
  MeshNode& client = *mesh.nodes[from];
  MeshNode& server = *mesh.nodes[to];
  RoutedMesh::Edge edge;
  edge.a = from;
  edge.b = to;
  edge.link = mesh.lab.link(client, server);
  const std::string url = "udp://" + edge.link.b_ip + ":" + std::to_string(server.options().listen_port);
  const auto deadline = Clock::now() + limit;
  // A credential node is admitted only by a node that trusts its key; one that learnt the credential through the
  // route trusts it once the minting admin's record has reached it. Dialling earlier only collects refusals.
  if (client.options().credential &&
      !poll_until([&] { return trusts_key(server, client.noise_public_key()); }, deadline)) {
    throw TestSetupError("node " + std::to_string(server.peer_id()) + " never trusted the credential of node " +
                         std::to_string(client.peer_id()));
  }
  std::string last;
  for (;;) {
    auto dialled = client.dial(url);
    if (dialled) {
      // The client's handshake ends with its last message, before the server has checked it, and a server that
      // refuses sends nothing back: only the server's peer map tells that the connection was admitted.
      const auto admission_deadline = std::min(deadline, Clock::now() + kAdmissionWait);
      if (poll_until([&] { return directly_connected(server, client.peer_id()); }, admission_deadline)) break;
      last = "node " + std::to_string(server.peer_id()) + " did not admit the connection";
      // Left open, the refused connection would stand in the client's peer map until its pings give up.
      close_direct_peer(client, server.peer_id());
    } else {
      last = dialled.error().message();
    }
    if (Clock::now() > deadline) throw TestSetupError("dial " + url + ": " + last);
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
