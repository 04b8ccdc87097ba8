#pragma once
// The overlay network an instance belongs to: its name, its optional shared secret and the secret's digest.
//
// An absent secret and an empty secret are different values. The digest is never read from or written to a
// configuration text; whoever builds an identity from a name and a secret derives it at once (make()). Two
// identities are equal when their names are equal byte for byte and their effective digests agree: the stored
// digest, or where none is stored but a secret is present, the digest derived from name and secret.
//
// The debug text never shows the secret or the digest, only whether each is present.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::config {

using SecretDigest = std::array<std::uint8_t, 32>;

struct NetworkIdentity {
  std::string network_name;
  std::optional<std::string> network_secret;
  std::optional<SecretDigest> network_secret_digest;

  // An identity with its digest derived from the name and the secret (an absent secret counts as empty).
  static NetworkIdentity make(std::string name, std::optional<std::string> secret);
  // Name "default", empty secret, and the digest of the two.
  static NetworkIdentity default_identity();

  std::optional<SecretDigest> effective_digest() const;
  // NetworkIdentity { network_name: "n", network_secret: Some(***), network_secret_digest: Some(***) }, the same
  // on one line and in the multi-line layout.
  std::string debug() const;

  bool operator==(const NetworkIdentity& other) const;
};

}  // namespace tarnwick::config
