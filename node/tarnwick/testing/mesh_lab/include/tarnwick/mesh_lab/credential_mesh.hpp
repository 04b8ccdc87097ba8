#pragma once
// Credentials in a routed mesh: an admin node (one holding the network secret) mints a credential through its
// credential management service, a node without the secret joins the mesh under that credential's key pair, and
// the admin revokes it again.
//
//   auto mesh = make_routed_mesh(Topology::ring, 3, 5000);
//   auto minted = mint_credential(*mesh->nodes[0], true);
//   MeshNode& guest = add_credential_node(*mesh, 5100, minted.keys, 0);   // dials node 0
//   ...
//   revoke_credential(*mesh->nodes[0], minted.id);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnwick/mesh_lab/routed_mesh.hpp"

namespace tarnwick::mesh_lab {

struct MintedCredential {
  std::string id;
  CredentialKeys keys;
};

// Mints a credential at `admin` (valid for `ttl_seconds`; single use unless `reusable`).
MintedCredential mint_credential(MeshNode& admin, bool reusable, std::int64_t ttl_seconds = 3600);
// Revokes it at `admin`; whether the admin held it.
bool revoke_credential(MeshNode& admin, const std::string& id);

// A node running the route under the credential `keys` (no network secret), in a namespace of its own, linked to
// mesh.nodes[attach_to] and dialling it over UDP; appended to mesh.nodes, its link to mesh.edges. It dials once
// the admin trusts the credential's key (an admin that learnt the credential from the route trusts it only once
// the minting admin's record has reached it), and again until the admin's peer map holds the connection, all
// within `limit`: a refusing server sends nothing back, so a dial that succeeded at the client proves nothing.
MeshNode& add_credential_node(RoutedMesh& mesh, std::uint32_t peer_id, const CredentialKeys& keys,
                              std::size_t attach_to, std::chrono::seconds limit = std::chrono::seconds(20));
// Links mesh.nodes[from] to mesh.nodes[to] and dials from `from` as add_credential_node does (the wait for trust
// only when `from` runs under a credential); the new edge.
std::size_t connect_with_retry(RoutedMesh& mesh, std::size_t from, std::size_t to,
                               std::chrono::seconds limit = std::chrono::seconds(20));

// Whether `node`'s route lists `peer_id` at all (with or without a next hop).
bool lists_peer(MeshNode& node, std::uint32_t peer_id);

}  // namespace tarnwick::mesh_lab
