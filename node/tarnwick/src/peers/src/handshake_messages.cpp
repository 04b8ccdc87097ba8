// Named first: these two refer to the protocol's `common` and `acl` packages from inside the node's namespaces,
// which breaks once another header has opened tarnwick::common or tarnwick::acl.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/credential_manager/credential_proofs.hpp"

#include "tarnwick/peers/handshake_messages.hpp"

#include <openssl/crypto.h>
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/hex.hpp"

namespace tarnwick::peers {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string uuid_text(const ::common::UUID& pb) { return common::to_string(uuid_from_pb(pb)); }

std::string optional_uuid(bool has, const ::common::UUID& pb) { return has ? "Some(" + uuid_text(pb) + ")" : "None"; }

std::string redacted(bool present) { return present ? "Some(***)" : "None"; }

}  // namespace

std::string_view to_string(SecureAuthLevel level) {
  switch (level) {
    case SecureAuthLevel::None: return "None";
    case SecureAuthLevel::EncryptedUnauthenticated: return "EncryptedUnauthenticated";
    case SecureAuthLevel::PeerVerified: return "PeerVerified";
    case SecureAuthLevel::NetworkSecretConfirmed: return "NetworkSecretConfirmed";
  }
  return "None";
}

std::string_view to_string(PeerIdentityType type) {
  switch (type) {
    case PeerIdentityType::Admin: return "Admin";
    case PeerIdentityType::Credential: return "Credential";
    case PeerIdentityType::SharedNode: return "SharedNode";
  }
  return "Admin";
}

std::string debug_string(const NoiseHandshakeResult& r) {
  return "NoiseHandshakeResult { peer_id: " + std::to_string(r.peer_id) +
         ", session: " + (r.session ? "PeerSession { peer_id: " + std::to_string(r.session->peer_id()) + " }" : "None") +
         ", local_static_pubkey: " + velmora::to_hex(r.local_static_pubkey) +
         ", remote_static_pubkey: " + velmora::to_hex(r.remote_static_pubkey) +
         ", handshake_hash: " + velmora::to_hex(r.handshake_hash) +
         ", secure_auth_level: " + std::string(to_string(r.secure_auth_level)) +
         ", peer_identity_type: " + std::string(to_string(r.peer_identity_type)) +
         ", remote_network_name: " + velmora::quote_debug(r.remote_network_name) + ", secret_digest: ***" +
         ", client_secret_proof: " + redacted(r.client_secret_proof.has_value()) +
         ", my_encrypt_algo: " + velmora::quote_debug(r.my_encrypt_algo) +
         ", remote_encrypt_algo: " + velmora::quote_debug(r.remote_encrypt_algo) + " }";
}

std::string debug_string(const peer_rpc::HandshakeRequest& q) {
  std::string features = "[";
  for (int i = 0; i < q.features_size(); ++i) features += (i ? ", " : "") + velmora::quote_debug(q.features(i));
  features += "]";
  return "HandshakeRequest { magic: " + std::to_string(q.magic()) + ", my_peer_id: " + std::to_string(q.my_peer_id()) +
         ", version: " + std::to_string(q.version()) + ", features: " + features +
         ", network_name: " + velmora::quote_debug(q.network_name()) + ", network_secret_digest: *** }";
}

std::string debug_string(const peer_rpc::PeerConnNoiseMsg1Pb& m) {
  return "PeerConnNoiseMsg1Pb { version: " + std::to_string(m.version()) +
         ", a_network_name: " + velmora::quote_debug(m.a_network_name()) + ", a_session_generation: " +
         (m.has_a_session_generation() ? "Some(" + std::to_string(m.a_session_generation()) + ")" : "None") +
         ", a_conn_id: " + optional_uuid(m.has_a_conn_id(), m.a_conn_id()) +
         ", client_encryption_algorithm: " + velmora::quote_debug(m.client_encryption_algorithm()) + " }";
}

std::string debug_string(const peer_rpc::PeerConnNoiseMsg2Pb& m) {
  return "PeerConnNoiseMsg2Pb { b_network_name: " + velmora::quote_debug(m.b_network_name()) +
         ", role_hint: " + std::to_string(m.role_hint()) + ", action: " + std::to_string(m.action()) +
         ", b_session_generation: " + std::to_string(m.b_session_generation()) +
         ", root_key_32: " + redacted(m.has_root_key_32()) + ", initial_epoch: " + std::to_string(m.initial_epoch()) +
         ", b_conn_id: " + optional_uuid(m.has_b_conn_id(), m.b_conn_id()) +
         ", a_conn_id_echo: " + optional_uuid(m.has_a_conn_id_echo(), m.a_conn_id_echo()) +
         ", secret_proof_32: " + redacted(m.has_secret_proof_32()) +
         ", server_encryption_algorithm: " + velmora::quote_debug(m.server_encryption_algorithm()) + " }";
}

std::string debug_string(const peer_rpc::PeerConnNoiseMsg3Pb& m) {
  return "PeerConnNoiseMsg3Pb { a_conn_id_echo: " + optional_uuid(m.has_a_conn_id_echo(), m.a_conn_id_echo()) +
         ", b_conn_id_echo: " + optional_uuid(m.has_b_conn_id_echo(), m.b_conn_id_echo()) +
         ", secret_proof_32: " + redacted(m.has_secret_proof_32()) + ", secret_digest: *** }";
}

::common::UUID uuid_to_pb(const common::Uuid& id) { return proto::uuid_message(id.bytes); }

common::Uuid uuid_from_pb(const ::common::UUID& pb) { return common::Uuid{proto::to_uuid(pb)}; }

std::optional<std::array<std::uint8_t, 32>> network_secret_proof(const config::NetworkIdentity& identity,
                                                                 std::span<const std::uint8_t> data) {
  if (!identity.network_secret) return std::nullopt;
  return credential_manager::hmac_sha256(bytes_of(*identity.network_secret), {bytes_of(kSecretProofLabel), data});
}

bool secret_digest_is_empty(const std::optional<config::SecretDigest>& digest) {
  if (!digest) return true;
  for (auto b : *digest) {
    if (b != 0) return false;
  }
  return true;
}

bool secret_digest_is_empty(std::string_view digest) {
  for (char c : digest) {
    if (c != 0) return false;
  }
  return true;
}

CommonResult<peer_rpc::HandshakeRequest> decode_handshake_request(const tunnel::ZCPacket& packet) {
  auto payload = packet.payload();
  auto decoded = proto::decode<peer_rpc::HandshakeRequest>(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!decoded) return velmora::err(wait_resp_error("decode handshake response error: " + decoded.error().message()));
  if (decoded->network_secret_digest().size() != 32) return velmora::err(wait_resp_error("invalid network secret digest"));
  return std::move(decoded).value();
}

CommonError wait_resp_error(std::string text) { return CommonError::WaitRespError{std::move(text)}; }

CommonResult<SecureAuthLevel> verify_peer_auth(const global_ctx::GlobalCtx& ctx,
                                               const config::NetworkIdentity& own_identity,
                                               const std::optional<std::string>& proof, std::string_view challenge,
                                               std::string_view peer_static_pubkey,
                                               const std::optional<std::string>& pinned_pubkey, bool secret_required,
                                               bool allow_unauthenticated, const std::string& network_name) {
  if (proof && own_identity.network_secret) {
    auto expected = network_secret_proof(own_identity, bytes_of(challenge));
    if (expected && proof->size() == expected->size() &&
        CRYPTO_memcmp(proof->data(), expected->data(), expected->size()) == 0) {
      return SecureAuthLevel::NetworkSecretConfirmed;
    }
  }
  const bool trusted = ctx.is_credential_pubkey_trusted(bytes_of(peer_static_pubkey), network_name);
  if (pinned_pubkey) {
    if (*pinned_pubkey != peer_static_pubkey) return velmora::err(wait_resp_error("pinned remote static pubkey mismatch"));
    if (secret_required || trusted) return SecureAuthLevel::PeerVerified;
    return velmora::err(wait_resp_error("pinned pubkey not in trusted list"));
  }
  if (trusted) return SecureAuthLevel::PeerVerified;
  if (secret_required || !allow_unauthenticated) {
    return velmora::err(wait_resp_error("authentication failed: invalid proof and unknown credential"));
  }
  return SecureAuthLevel::EncryptedUnauthenticated;
}

tunnel::ZCPacket make_handshake_packet(std::uint32_t from, std::uint32_t to, tunnel::PacketType type,
                                       std::span<const std::uint8_t> payload) {
  tunnel::ZCPacket packet = tunnel::ZCPacket::from_payload(payload);
  packet.fill_peer_manager_header(from, to, type);
  return packet;
}

}  // namespace tarnwick::peers
