/*
 * Builds a network identity with its digest, compares identities and prints them with the secret
 * parts masked. Equality rests on the name and on effective_digest(), so an identity that carries
 * only a secret can match one that carries only the digest.
 */
#include "tarnwick/config/network_identity.hpp"

#include "tarnwick/common/fixed_text.hpp"
#include "tarnwick/common/secret_digest.hpp"
#include "velmora/base/debug_quote.hpp"

namespace tarnwick::config {
namespace {

constexpr const char* kMask = "Some(***)";

}  // namespace

NetworkIdentity NetworkIdentity::make(std::string name, std::optional<std::string> secret) {
  NetworkIdentity identity;
  // The digest must come first, since the next lines move the name and the secret away.
  identity.network_secret_digest = ::tarnwick::common::network_secret_digest(name, secret.value_or(""));
  identity.network_name = std::move(name);
  identity.network_secret = std::move(secret);
  return identity;
}

NetworkIdentity NetworkIdentity::default_identity() { return make("default", std::string()); }

// A stored digest wins over the secret. With neither there is no digest, and two such identities
// of one name compare equal.
std::optional<SecretDigest> NetworkIdentity::effective_digest() const {
  if (network_secret_digest) return network_secret_digest;
  if (network_secret) return ::tarnwick::common::network_secret_digest(network_name, *network_secret);
  return std::nullopt;
}

std::string NetworkIdentity::debug() const {
  return common::debug_struct("NetworkIdentity",
                      {{"network_name", velmora::quote_debug(network_name)},
                       {"network_secret", network_secret ? kMask : "None"},
                       {"network_secret_digest", network_secret_digest ? kMask : "None"}},
                      false);
}

bool NetworkIdentity::operator==(const NetworkIdentity& other) const {
  return network_name == other.network_name && effective_digest() == other.effective_digest();
}

}  // namespace tarnwick::config
