#include "service/rvks_http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "service/config/config.hpp"
#include "service/transport/proxy.hpp"
#include "service/transport/tls.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/log/log.hpp"

namespace service::rvks_http {

namespace {

constexpr std::string_view kTarget = "service::rvks_http";

velmora::async::BlockingPool& client_pool() {
  static velmora::async::BlockingPool pool(2, 16);
  return pool;
}

// The proxy URL of the configured proxy, or an error text when it cannot be used.
velmora::Result<velmora::http::Proxy, std::string> configured_proxy(const config::Socks5Server& socks) {
  auto parsed = transport::Proxy::parse_url(socks.proxy, 600);
  if (!parsed) return velmora::err("Failed to configure proxy: " + parsed.error().message());
  const config::Proxy& endpoint = parsed->endpoint;
  velmora::http::Proxy proxy;
  switch (endpoint.kind) {
    case config::Proxy::Kind::Https:
      proxy.url = "https://" + endpoint.host;
      break;
    case config::Proxy::Kind::Http:
      proxy.url = "http://" + endpoint.host;
      break;
    case config::Proxy::Kind::Socks5: {
      const bool v6 = endpoint.socket_address.find(':') != std::string::npos;
      proxy.url = "socks5://" + (v6 ? "[" + endpoint.socket_address + "]" : endpoint.socket_address) + ":" +
                  std::to_string(endpoint.socket_port);
      break;
    }
  }
  if (!socks.username.empty() && !socks.password.empty()) {
    proxy.username = socks.username;
    proxy.password = socks.password;
  }
  // libcurl's URL parser knows no "socks5" scheme: the authority is what it must accept.
  const std::string checked_url =
      proxy.url.starts_with("socks5://") ? "http://" + proxy.url.substr(9) : proxy.url;
  if (auto checked = velmora::http::check_url(checked_url); !checked) {
    return velmora::err("Failed to set up proxy: " + checked.error());
  }
  return proxy;
}

HttpClient make_client(TlsType backend, bool accept_invalid, std::optional<std::chrono::milliseconds> timeout) {
  HttpClient client;
  client.backend = backend;
  client.accept_invalid = backend != TlsType::Plain && accept_invalid;
  client.timeout = timeout;
  if (auto socks = config::Config::get_socks()) {
    auto proxy = configured_proxy(*socks);
    if (!proxy) {
      VELMORA_LOG_INFO(kTarget, "{}", proxy.error());
      HttpClient fallback;
      fallback.timeout = timeout;
      return fallback;
    }
    client.proxy = std::move(*proxy);
  }
  return client;
}

// libcurl's codes of a failed connection, TLS handshake or time-out.
bool is_connection_failure(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Puts the backend's trust store (and the built-in backend's protocol floor) into libcurl's SSL context.
// A backend's set-up, built once per backend, policy and system-roots environment (building the built-in store
// reads every anchor and the system's roots, a large share of a short request's time otherwise).
std::shared_ptr<transport::TlsClientConfig> backend_config(TlsType backend, bool accept_invalid) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<transport::TlsClientConfig>> configs;  // guarded by mutex
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const std::string key = std::to_string(static_cast<int>(backend)) + (accept_invalid ? "1" : "0") + '\0' +
                          (file ? file : "") + '\0' + (dir ? dir : "");
  std::lock_guard lock(mutex);
  if (auto found = configs.find(key); found != configs.end()) return found->second;
  auto made = backend == TlsType::NativeTls ? transport::native_tls_connector(accept_invalid)
                                            : transport::tls_client_config(accept_invalid);
  if (!made) return nullptr;
  configs.emplace(key, *made);
  return *made;
}

bool configure_backend(TlsType backend, bool accept_invalid, void* ssl_ctx) {
  auto config = backend_config(backend, accept_invalid);
  if (!config) return false;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(config->context().native_handle());
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return false;
  SSL_CTX_set_cert_store(ctx, store);
  if (backend == TlsType::BuiltinTls) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return true;
}

}  // namespace

HttpClient create_http_client(TlsType backend, bool accept_invalid) {
  return make_client(backend, accept_invalid, std::chrono::seconds(30));
}

HttpClient create_http_client_async(TlsType backend, bool accept_invalid) {
  return make_client(backend, accept_invalid, std::nullopt);
}

velmora::Result<velmora::http::Response, HttpError> send(const HttpClient& client, velmora::http::Request request) {
  request.proxy = client.proxy;
  request.timeout = client.timeout;
  request.verify_certificates = !client.accept_invalid;
  request.ca_file.clear();
  if (client.backend != TlsType::Plain) {
    const TlsType backend = client.backend;
    const bool accept_invalid = client.accept_invalid;
    request.configure_tls = [backend, accept_invalid](void* ctx) {
      return configure_backend(backend, accept_invalid, ctx);
    };
  }
  auto response = velmora::http::perform(request);
  if (!response) {
    const auto& e = response.error();
    return velmora::err(HttpError{e.kind == velmora::http::ErrorKind::kTransfer && is_connection_failure(e.curl_code),
                                  e.message, e.status});
  }
  return std::move(*response);
}

boost::asio::awaitable<velmora::Result<velmora::http::Response, HttpError>> send_async(
    HttpClient client, velmora::http::Request request) {
  // Held by a shared pointer: the pool's job may outlive this frame's copy of the callable.
  auto call = std::make_shared<std::pair<HttpClient, velmora::http::Request>>(std::move(client), std::move(request));
  // Named before the co_await: GCC 12 may destroy a temporary of the co_await operand twice.
  auto transfer = [call] { return send(call->first, call->second); };
  auto pending = client_pool().run(std::move(transfer));
  co_return co_await std::move(pending);
}

}  // namespace service::rvks_http
