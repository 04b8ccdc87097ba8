#pragma once
// How the built-in TLS backend decides whether a server's certificate is trusted: a web-PKI check against a root
// store of the built-in trust anchors followed by the system's trusted roots (loaded afresh for every store), or,
// when invalid certificates are accepted, `NoVerifier`, which accepts any chain and name.
//
// The built-in anchors are Debian's ca-certificates bundle, compiled in when the build is configured. The system's
// roots are read from SSL_CERT_FILE and SSL_CERT_DIR when those are set (tests name their own CA that way), else
// from OpenSSL's default certificate file, or its default directory when that file is missing.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::transport {

// The signature schemes the accepting configuration offers, in this order (OpenSSL's names). OpenSSL still checks
// the server's handshake signature with them; only the certificate and its name go unchecked.
inline constexpr std::array<std::string_view, 13> kNoVerifierSignatureSchemes = {
    "RSA+SHA1",   "ECDSA+SHA1",   "RSA+SHA256",          "ECDSA+SHA256",        "RSA+SHA384",
    "ECDSA+SHA384", "RSA+SHA512", "ECDSA+SHA512",        "rsa_pss_rsae_sha256", "rsa_pss_rsae_sha384",
    "rsa_pss_rsae_sha512", "ed25519", "ed448"};

// The version of the ca-certificates bundle the anchors come from, and their number.
std::string_view builtin_anchor_version();
std::size_t builtin_anchor_count();

// Tests replace the built-in anchors with their own PEM certificates (nullopt restores the compiled-in ones).
void set_builtin_anchors_for_testing(std::optional<std::vector<std::string>> pems);

// What loading the system's trusted roots found: the PEM certificates that parsed, and a text per failure.
struct SystemRoots {
  std::size_t certificates = 0;
  std::vector<std::string> errors;
};
// Loads them once, as a root store does, and reports what it found.
SystemRoots probe_system_roots();

}  // namespace service::transport
