#pragma once
// What the TLS unit needs of the verifier unit, in OpenSSL's terms.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "service/transport/io_error.hpp"
#include "velmora/base/result.hpp"

namespace service::transport::detail {

// A store of the built-in anchors followed by the system's roots that parse, loaded now. Loader failures are
// logged as one warning; the store is built from whatever did load. The caller owns the store.
velmora::Result<X509_STORE*, IoError> build_root_store();

// Certificates and names go unchecked; the 13 schemes are offered. OpenSSL's security level is lowered to 0 so
// that the two SHA-1 schemes are offered too (nothing is verified on this path anyway).
void install_no_verifier(SSL_CTX* context);

}  // namespace service::transport::detail
