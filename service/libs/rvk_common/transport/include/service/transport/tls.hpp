#pragma once
// The two TLS backends of the service's client connections (WebSocket "wss://" connects and HTTPS proxies), both
// on OpenSSL here:
//   - native TLS: the platform's defaults: the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured),
//     server name indication, the host name checked, the library's protocol versions;
//   - built-in TLS: TLS 1.2 and 1.3 only, verifying against the built-in trust anchors followed by the system's
//     roots, loaded afresh for every configuration (see verifier.hpp).
// With invalid certificates accepted, neither checks the chain or the name (the handshake's own signature is still
// checked by OpenSSL); every connection made that way is logged as a warning naming the host and the backend.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "service/common/tls_cache.hpp"
#include "service/transport/byte_stream.hpp"
#include "service/transport/io_error.hpp"
#include "service/transport/tls_socket.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

using common::TlsType;
using common::tls_type_name;

// The names the connect warnings give the two backends.
inline constexpr std::string_view kBuiltinTlsLabel = "built-in TLS";
inline constexpr std::string_view kNativeTlsLabel = "native TLS";
std::string_view tls_backend_label(TlsType type);

// One backend's client set-up, shared by reference counting among the connections made with it.
class TlsClientConfig {
 public:
  TlsClientConfig(TlsType backend, bool accept_invalid, asio::ssl::context context)
      : backend_(backend), accept_invalid_(accept_invalid), context_(std::move(context)) {}

  TlsType backend() const { return backend_; }
  bool accepts_invalid() const { return accept_invalid_; }
  asio::ssl::context& context() { return context_; }

 private:
  TlsType backend_;
  bool accept_invalid_;
  asio::ssl::context context_;
};

// The built-in backend's configuration. Fails only when OpenSSL cannot make a context or a store.
velmora::Result<std::shared_ptr<TlsClientConfig>, IoError> tls_client_config(bool accept_invalid);
// The native backend's connector; fails with OpenSSL's error when it cannot be made.
velmora::Result<std::shared_ptr<TlsClientConfig>, IoError> native_tls_connector(bool accept_invalid);
// What the WebSocket connect uses when the built-in configuration cannot be built: verification against the
// system's roots with the library's defaults.
std::shared_ptr<TlsClientConfig> default_tls_connector();

// OpenSSL on the socket itself (see tls_socket.hpp).
using TlsSocket = TlsSocketStream;

// Readies a TLS stream for its handshake with `server_name`: server name indication for host names, the name or
// IP address checked unless invalid certificates are accepted. The built-in backend refuses a name that is neither
// a valid DNS name nor an IP address ("invalid dns name").
velmora::Result<void, IoError> prepare_tls_client(TlsSocket& stream, const TlsClientConfig& config,
                                                  std::string_view server_name);
// The text of a failed handshake: OpenSSL's error, with the certificate check's reason when that failed.
IoError tls_handshake_error(const boost::system::error_code& ec, TlsSocket& stream);
// Logs the warning of a connection made without checking the certificate.
void warn_unverified_connection(std::string_view host, const TlsClientConfig& config);

// A client TLS connection as a byte stream (the tunnel to an HTTPS proxy). A peer that closes without a TLS close
// alert is read as the end of the stream.
class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(std::shared_ptr<TlsClientConfig> config, asio::ip::tcp::socket socket);

  asio::awaitable<velmora::Result<size_t, IoError>> read_some(std::span<uint8_t> into) override;
  asio::awaitable<velmora::Result<size_t, IoError>> write_some(std::span<const uint8_t> from) override;

  // Runs the client handshake with `server_name` (see prepare_tls_client). No time limit of its own.
  asio::awaitable<velmora::Result<void, IoError>> handshake(std::string_view server_name);

  TlsSocket& stream() { return stream_; }
  const TlsClientConfig& config() const { return *config_; }

 private:
  std::shared_ptr<TlsClientConfig> config_;
  TlsSocket stream_;
};

}  // namespace service::transport
