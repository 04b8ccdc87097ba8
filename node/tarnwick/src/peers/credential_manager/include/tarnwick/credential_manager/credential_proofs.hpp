#pragma once
// The small cryptography around credentials and groups, and the node's own static key pair:
//   credential proof  HMAC-SHA256(key = network secret, "tarnwick-credential-proof" || encoded credential)
//   group proof       HMAC-SHA256(key = group secret, group name || 0x00 || peer id u32 BE)
// A presented tag verifies only when it is 32 bytes and equal in constant time.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/credential_manager/credential_entry.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::credential_manager {

inline constexpr std::string_view kCredentialProofLabel = "tarnwick-credential-proof";
static_assert(kCredentialProofLabel.size() == 25);

using Key32 = std::array<std::uint8_t, 32>;

// HMAC-SHA256 of the concatenation of `parts` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts);

// The announcement of every unexpired store entry with a well-formed key (32 bytes of canonical Base64), in
// store order; `network_secret` is the key of the proofs.
std::vector<peer_rpc::TrustedCredentialPubkeyProof> compute_credential_proof(const CredentialMap& entries,
                                                                             std::int64_t now,
                                                                             std::string_view network_secret);
// The bytes a credential proof covers after the label: fields in number order, zero values left out except
// `reusable`, which is always written.
std::string encode_credential(const peer_rpc::TrustedCredentialPubkey& credential);
// Whether `proof` is the credential proof of `message` under `key`; an empty proof fails at once.
bool verify_hmac_sha256(std::span<const std::uint8_t> proof, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> key);

// The proofs of every declared group the node is a member of, in declaration order.
std::vector<peer_rpc::PeerGroupInfo> build_group_proofs(const std::vector<acl::GroupIdentity>& declares,
                                                        const std::set<std::string>& members, std::uint32_t peer_id);
// The groups of `peer` this node trusts: those it declares and whose proof verifies; and, when
// `node_has_no_network_secret` and the peer (version not 0, not a credential peer) announces groups, every other
// announced group with an empty proof. A failed proof is logged ("Group proof verification failed").
std::map<std::string, std::string> verify_group_proofs(const std::map<std::string, std::string>& declared_secrets,
                                                       bool node_has_no_network_secret,
                                                       const peer_rpc::RoutePeerInfo& peer);

// The 32 bytes of the configured keys, or "local public key is not set" / "failed to decode public key: <text>" /
// "invalid public key length: <n>" (and the private-key texts, which never show the key).
velmora::Result<Key32, common::Error> get_local_public_key(const ::common::SecureModeConfig& config);
velmora::Result<Key32, common::Error> get_local_private_key(const ::common::SecureModeConfig& config);

}  // namespace tarnwick::credential_manager
