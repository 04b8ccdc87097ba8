/*
 * Computes and checks the HMAC tags that vouch for credentials and group membership, and decodes
 * the node's configured key pair. The announcing and the checking side build their input through
 * the same helpers, because a tag matches only if both hash identical bytes: credentials share the
 * label and encoding, groups share group_proof. Presented tags are compared in `verifies`. The two
 * key accessors differ in the field they read and the error texts that decode_key picks. Nothing
 * is kept between calls.
 */
#include "tarnwick/credential_manager/credential_proofs.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::credential_manager {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::credential_manager";

bool verifies(std::span<const std::uint8_t> presented, const std::array<std::uint8_t, 32>& expected) {
  // The length test must come first, since CRYPTO_memcmp reads 32 bytes from both sides. Its
  // running time does not tell how many leading bytes matched.
  return presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// For the name "ab" and peer id 258 the hashed message is 61 62 00 00 00 01 02. The peer id ties
// the tag to one peer: under another id the same tag does not verify.
std::array<std::uint8_t, 32> group_proof(std::string_view secret, std::string_view name, std::uint32_t peer_id) {
  const std::uint8_t zero = 0;
  std::uint8_t id[4];
  velmora::store_be32(id, peer_id);
  return hmac_sha256(velmora::bytes_of(secret), {velmora::bytes_of(name), std::span(&zero, 1), std::span(id)});
}

velmora::Result<Key32, common::Error> decode_key(const std::optional<std::string>& text, bool is_public) {
  if (!text) {
    return velmora::err(common::error_from_static_text(is_public ? common::StaticText("local public key is not set")
                                                                 : common::StaticText("local private key is not set")));
  }
  auto decoded = velmora::base64_decode(*text);
  if (!decoded) {
    // The public text is quoted in the message to help find the typing error; the private one must
    // stay out of it.
    return velmora::err(common::base64_error_with_formatted_context(
        decoded.error(), is_public ? "failed to decode public key: " + *text : std::string("failed to decode private key")));
  }
  if (decoded->size() != 32) {
    const std::size_t n = decoded->size();
    // A key of the wrong length may still be most of a private key, so it is wiped on this path
    // too; the message gives just the length.
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return velmora::err(common::error_from_text((is_public ? "invalid public key length: " : "invalid private key length: ") +
                                                std::to_string(n)));
  }
  Key32 key;
  // Fits because the size was checked to be exactly 32 above. The returned array still holds the
  // key and is the caller's to look after.
  std::copy(decoded->begin(), decoded->end(), key.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

}  // namespace

// The parts are joined without lengths or separators: "ab","c" and "a","bc" give the same tag.
// Callers have to keep the boundaries clear themselves, as the fixed label and the zero byte after
// a group name do.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> message;
  for (auto part : parts) message.insert(message.end(), part.begin(), part.end());
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  // An empty span may have a null pointer, and in OpenSSL's HMAC interface a null key can mean
  // "keep the former key". The address of a real byte with length zero stands for an empty key or
  // message.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &len);
  return out;
}

// The tag covers these exact bytes, so a change in the encoding makes a node's proofs fail at
// peers that encode the old way.
std::string encode_credential(const peer_rpc::TrustedCredentialPubkey& credential) {
  // proto3 with `reusable` as an optional field: exactly the rule of a proof (zero values out, reusable in).
  return proto::encode(credential);
}

// Entries that are expired or whose key does not decode to 32 bytes are passed over silently. The
// credential id, its secret and its creation time are not copied into the announcement.
std::vector<peer_rpc::TrustedCredentialPubkeyProof> compute_credential_proof(const CredentialMap& entries,
                                                                             std::int64_t now,
                                                                             std::string_view network_secret) {
  std::vector<peer_rpc::TrustedCredentialPubkeyProof> out;
  for (const auto& [id, entry] : entries) {
    // An entry with expiry 50 is announced at 49 and no longer at 50, the same boundary as
    // CredentialManager::unexpired.
    if (!(now < entry.expiry_unix)) continue;
    auto key = velmora::base64_decode(entry.pubkey);
    if (!key || key->size() != 32) continue;
    peer_rpc::TrustedCredentialPubkeyProof proof;
    peer_rpc::TrustedCredentialPubkey* c = proof.mutable_credential();
    // The message carries the 32 raw bytes, not the Base64 text of the store.
    c->set_pubkey(std::string(key->begin(), key->end()));
    for (const auto& g : entry.groups) c->add_groups(g);
    c->set_allow_relay(entry.allow_relay);
    c->set_expiry_unix(entry.expiry_unix);
    for (const auto& cidr : entry.allowed_proxy_cidrs) c->add_allowed_proxy_cidrs(cidr);
    c->set_reusable(entry.reusable);
    // Encode only after the last setter: a field set later would be sent without being covered by
    // the tag.
    const std::string encoded = encode_credential(*c);
    const auto tag = hmac_sha256(velmora::bytes_of(network_secret),
                                 {velmora::bytes_of(kCredentialProofLabel), velmora::bytes_of(encoded)});
    proof.set_credential_hmac(std::string(tag.begin(), tag.end()));
    out.push_back(std::move(proof));
  }
  return out;
}

// The label is added here, so `message` is the encoded credential alone.
bool verify_hmac_sha256(std::span<const std::uint8_t> proof, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> key) {
  // The length check would refuse it as well; this spares the HMAC.
  if (proof.empty()) return false;
  return verifies(proof, hmac_sha256(key, {velmora::bytes_of(kCredentialProofLabel), message}));
}

std::vector<peer_rpc::PeerGroupInfo> build_group_proofs(const std::vector<acl::GroupIdentity>& declares,
                                                        const std::set<std::string>& members, std::uint32_t peer_id) {
  std::vector<peer_rpc::PeerGroupInfo> out;
  for (const auto& g : declares) {
    // The reverse case, a membership in an undeclared group, also yields nothing, as there is no
    // secret to prove it with.
    if (!members.contains(g.group_name())) continue;
    const auto tag = group_proof(g.group_secret(), g.group_name(), peer_id);
    peer_rpc::PeerGroupInfo info;
    info.set_group_name(g.group_name());
    info.set_group_proof(std::string(tag.begin(), tag.end()));
    out.push_back(std::move(info));
  }
  return out;
}

// With "ops" declared, a peer announcing "ops" with a bad tag and an undeclared "lab" gets nothing
// from a node that has a network secret, and just "lab" from one without.
std::map<std::string, std::string> verify_group_proofs(const std::map<std::string, std::string>& declared_secrets,
                                                       bool node_has_no_network_secret,
                                                       const peer_rpc::RoutePeerInfo& peer) {
  std::map<std::string, std::string> trusted;
  for (const auto& g : peer.groups()) {
    auto secret = declared_secrets.find(g.group_name());
    // Without a secret there is nothing to check against; the second loop may still take the
    // group.
    if (secret == declared_secrets.end()) continue;
    const auto expected = group_proof(secret->second, g.group_name(), peer.peer_id());
    if (verifies(velmora::bytes_of(g.group_proof()), expected)) {
      // If a group is announced twice, a failing second proof does not withdraw an earlier valid
      // one.
      trusted[g.group_name()] = g.group_proof();
    } else {
      velmora::log::event(velmora::log::Level::Warn, kLogTarget, "Group proof verification failed",
                          {{"peer_id", std::to_string(peer.peer_id())}, {"group", g.group_name()}});
    }
  }
  // Without the network secret, the groups this node cannot check are taken as announced; a group it declares
  // was checked above, and a proof that failed there grants nothing.
  const bool credential_peer = peer.has_feature_flag() && peer.feature_flag().is_credential_peer();
  if (node_has_no_network_secret && peer.version() != 0 && peer.groups_size() > 0 && !credential_peer) {
    for (const auto& g : peer.groups()) {
      // Keeps a declared group whose proof failed from coming back in through this branch.
      if (declared_secrets.contains(g.group_name())) continue;
      // The empty value marks a group taken unchecked, since a verified proof is 32 bytes long.
      trusted.try_emplace(g.group_name(), std::string());
    }
  }
  return trusted;
}

velmora::Result<Key32, common::Error> get_local_public_key(const ::common::SecureModeConfig& config) {
  // Presence decides, not content: a field set to empty text goes on to the decoder instead of
  // being reported as not set.
  return decode_key(config.has_local_public_key() ? std::optional<std::string>(config.local_public_key()) : std::nullopt,
                    true);
}

velmora::Result<Key32, common::Error> get_local_private_key(const ::common::SecureModeConfig& config) {
  return decode_key(
      config.has_local_private_key() ? std::optional<std::string>(config.local_private_key()) : std::nullopt, false);
}

}  // namespace tarnwick::credential_manager
