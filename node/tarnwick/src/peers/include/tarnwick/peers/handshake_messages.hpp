#pragma once
// What the two forms of the peer handshake leave behind and the pieces both sides share: the network-secret
// proof, the authentication decision, connection ids on the wire, and the redacted debug forms of the records.
//
// Handshake packets: the peer header with from = the sender's own peer id, to = 0 in the first message of each form
// (and in both legacy records), else the from of the message just received; flags 0, forward counter 1, and as
// payload the Noise message (types 13-15) or the encoded HandshakeRequest (type 2).
//
// Network-secret proof = HMAC-SHA256(key = UTF-8 bytes of the network secret, "tarnwick-secret-proof" || data),
// over h1 (the server's) or h2 (the client's), the Noise handshake hashes after message 1 and message 2.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/config/network_identity.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/peer_session.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::peers {

using PeerConnId = common::Uuid;
using common::CommonError;
template <class T>
using CommonResult = velmora::Result<T, CommonError>;

inline constexpr std::uint32_t kHandshakeMagic = 0xd1e1a5e1;
inline constexpr std::string_view kSecretProofLabel = "tarnwick-secret-proof";
static_assert(kSecretProofLabel.size() == 21);
// Every Noise message of a handshake is written into and read from a buffer of this size.
inline constexpr std::size_t kNoiseBufferSize = 4096;

enum class SecureAuthLevel : std::uint8_t { None = 0, EncryptedUnauthenticated = 1, PeerVerified = 2, NetworkSecretConfirmed = 3 };
enum class PeerIdentityType : std::uint8_t { Admin = 0, Credential = 1, SharedNode = 2 };
std::string_view to_string(SecureAuthLevel level);
// "Admin", "Credential", "SharedNode"
std::string_view to_string(PeerIdentityType type);

struct SecretProof {
  std::string challenge;  // the handshake hash the proof was taken over
  std::string proof;      // as received
};

struct NoiseHandshakeResult {
  std::uint32_t peer_id = 0;
  PeerSessionPtr session;
  std::string local_static_pubkey;
  std::string remote_static_pubkey;  // empty when Noise learnt none
  std::string handshake_hash;        // h3
  SecureAuthLevel secure_auth_level = SecureAuthLevel::None;
  PeerIdentityType peer_identity_type = PeerIdentityType::Admin;
  std::string remote_network_name;
  std::string secret_digest;  // client: the digest it sent; server: the one message 3 carried
  std::optional<SecretProof> client_secret_proof;
  std::string my_encrypt_algo;
  std::string remote_encrypt_algo;
  // Server: this handshake stored the session (no valid one was there), so a refusal of the connection must not
  // leave it behind holding the peer's static key.
  bool session_stored_new = false;
};
// The record with its secret-derived fields (digest, proofs) shown only as "***".
std::string debug_string(const NoiseHandshakeResult& result);
// HandshakeRequest { magic: ..., ..., network_secret_digest: *** }: the digest never shows.
std::string debug_string(const peer_rpc::HandshakeRequest& request);
// The Noise payload records, in the same redacted manner (root keys, proofs and digests as "***").
std::string debug_string(const peer_rpc::PeerConnNoiseMsg1Pb& m);
std::string debug_string(const peer_rpc::PeerConnNoiseMsg2Pb& m);
std::string debug_string(const peer_rpc::PeerConnNoiseMsg3Pb& m);

// Connection ids on the wire (four big-endian 32-bit words).
::common::UUID uuid_to_pb(const common::Uuid& id);
common::Uuid uuid_from_pb(const ::common::UUID& pb);

// The proof over `data`, or none when the identity has no network secret.
std::optional<std::array<std::uint8_t, 32>> network_secret_proof(const config::NetworkIdentity& identity,
                                                                 std::span<const std::uint8_t> data);
// True when the digest is absent or all zero bytes.
bool secret_digest_is_empty(const std::optional<config::SecretDigest>& digest);
bool secret_digest_is_empty(std::string_view digest);

// The authentication decision: NetworkSecretConfirmed for a proof that verifies; else the pinned key (equal, and
// secret_required or a trusted credential: PeerVerified); else a trusted credential (PeerVerified); else
// EncryptedUnauthenticated when allowed. Refusals are WaitRespError values with the fixed texts.
CommonResult<SecureAuthLevel> verify_peer_auth(const global_ctx::GlobalCtx& ctx,
                                               const config::NetworkIdentity& own_identity,
                                               const std::optional<std::string>& proof, std::string_view challenge,
                                               std::string_view peer_static_pubkey,
                                               const std::optional<std::string>& pinned_pubkey, bool secret_required,
                                               bool allow_unauthenticated, const std::string& network_name);

// A NIC packet carrying `payload` with the handshake header filled.
tunnel::ZCPacket make_handshake_packet(std::uint32_t from, std::uint32_t to, tunnel::PacketType type,
                                       std::span<const std::uint8_t> payload);

CommonError wait_resp_error(std::string text);

// The HandshakeRequest a packet of type 2 carries: "decode handshake response error: ..." when it does not decode,
// "invalid network secret digest" when its digest is not 32 bytes. Nothing else is examined.
CommonResult<peer_rpc::HandshakeRequest> decode_handshake_request(const tunnel::ZCPacket& packet);

}  // namespace tarnwick::peers
