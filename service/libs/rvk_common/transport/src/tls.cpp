#include "service/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "verifier_internal.hpp"
#include "velmora/log/log.hpp"

namespace service::transport {

namespace {

constexpr std::string_view kLogModule = "rvk_common::tls";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

IoError openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  return io_error(IoErrorKind::Other, std::move(text));
}

// A context of its own (not the process-wide one of asio::ssl::context's other constructors).
velmora::Result<asio::ssl::context, IoError> new_client_context() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return velmora::err(openssl_error("could not create a TLS context"));
  return asio::ssl::context(raw);
}

bool is_ip_address(std::string_view name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  return !ec;
}

// A host name as a certificate can name it: labels of letters, digits, "-" and "_", 1-63 bytes each, no label
// starting or ending with "-", at most 253 bytes (a final "." allowed), and a last label that is not all digits.
bool is_valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = true;
  size_t label_length = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      if (label_length == 0 || previous == '-') return false;
      label_length = 0;
      last_all_digits = true;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
      if (label_length == 0 && c == '-') return false;
      if (++label_length > 63) return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    previous = c;
  }
  return label_length > 0 && previous != '-' && !last_all_digits;
}

}  // namespace

std::string_view tls_backend_label(TlsType type) {
  return type == TlsType::NativeTls ? kNativeTlsLabel : kBuiltinTlsLabel;
}

velmora::Result<std::shared_ptr<TlsClientConfig>, IoError> tls_client_config(bool accept_invalid) {
  VELMORA_TRY(asio::ssl::context context, new_client_context());
  SSL_CTX* raw = context.native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  if (accept_invalid) {
    detail::install_no_verifier(raw);
  } else {
    VELMORA_TRY(X509_STORE* store, detail::build_root_store());
    SSL_CTX_set_cert_store(raw, store);  // the context owns it from here
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  return std::make_shared<TlsClientConfig>(TlsType::BuiltinTls, accept_invalid, std::move(context));
}

velmora::Result<std::shared_ptr<TlsClientConfig>, IoError> native_tls_connector(bool accept_invalid) {
  VELMORA_TRY(asio::ssl::context context, new_client_context());
  SSL_CTX* raw = context.native_handle();
  if (accept_invalid) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return velmora::err(openssl_error("could not load the system's roots"));
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  return std::make_shared<TlsClientConfig>(TlsType::NativeTls, accept_invalid, std::move(context));
}

std::shared_ptr<TlsClientConfig> default_tls_connector() {
  auto context = new_client_context();
  if (!context) {
    // Without a context of its own the process-wide default method is the last resort.
    return std::make_shared<TlsClientConfig>(TlsType::BuiltinTls, false, asio::ssl::context(asio::ssl::context::tls_client));
  }
  SSL_CTX* raw = context->native_handle();
  SSL_CTX_set_default_verify_paths(raw);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  return std::make_shared<TlsClientConfig>(TlsType::BuiltinTls, false, std::move(*context));
}

velmora::Result<void, IoError> prepare_tls_client(TlsSocket& stream, const TlsClientConfig& config,
                                                  std::string_view server_name) {
  SSL* ssl = stream.native_handle();
  const std::string name(server_name);
  const bool ip = is_ip_address(name);
  if (!ip && config.backend() == TlsType::BuiltinTls && !is_valid_dns_name(name))
    return velmora::err(io_error(IoErrorKind::InvalidInput, "invalid dns name"));
  if (!ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return velmora::err(openssl_error("could not set the server name"));
  if (!config.accepts_invalid()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return velmora::err(openssl_error("could not set the name to check"));
  }
  return {};
}

IoError tls_handshake_error(const boost::system::error_code& ec, TlsSocket& stream) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  ERR_clear_error();
  if (ec.category() == boost::system::system_category()) return os_error(ec);
  return io_error(IoErrorKind::Other, std::move(text));
}

void warn_unverified_connection(std::string_view host, const TlsClientConfig& config) {
  VELMORA_LOG_WARN(kLogModule, "TLS connection to {} with {} does not verify the server's certificate", host,
                   tls_backend_label(config.backend()));
}

TlsByteStream::TlsByteStream(std::shared_ptr<TlsClientConfig> config, asio::ip::tcp::socket socket)
    : config_(std::move(config)), stream_(std::move(socket), config_->context()) {}

asio::awaitable<velmora::Result<void, IoError>> TlsByteStream::handshake(std::string_view server_name) {
  VELMORA_CO_TRY_VOID(prepare_tls_client(stream_, *config_, server_name));
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) co_return velmora::err(tls_handshake_error(ec, stream_));
  if (config_->accepts_invalid()) warn_unverified_connection(server_name, *config_);
  co_return velmora::Result<void, IoError>{};
}

asio::awaitable<velmora::Result<size_t, IoError>> TlsByteStream::read_some(std::span<uint8_t> into) {
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
  if (ec) co_return velmora::err(os_error(ec));
  co_return n;
}

asio::awaitable<velmora::Result<size_t, IoError>> TlsByteStream::write_some(std::span<const uint8_t> from) {
  auto [ec, n] = co_await stream_.async_write_some(asio::buffer(from.data(), from.size()), use_tuple);
  if (ec) co_return velmora::err(os_error(ec));
  co_return n;
}

}  // namespace service::transport
