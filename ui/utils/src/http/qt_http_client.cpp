#include <QByteArray>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <memory>
#include <zlib.h>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/utils/http/http_service.hpp"

namespace velmora::ui::utils {

namespace {

// Qt decodes a compressed answer only when it chose the Accept-Encoding itself; a caller that set it gets the bytes
// as they came, and gzip is what the account server sends then. Bounded, so that a small answer cannot unpack into
// an unbounded one.
constexpr std::size_t kMaxDecodedBody = std::size_t{256} << 20;

velmora::Result<std::string, std::string> gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return velmora::err(std::string("cannot start gzip decoding"));
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    if (out.size() > kMaxDecodedBody) break;
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return velmora::err(std::string("the gzip answer does not decode"));
  return out;
}

}  // namespace

QtHttpClient::QtHttpClient(runtime::Scheduler& scheduler, std::string extra_ca_file)
    : scheduler_(scheduler), extra_ca_file_(std::move(extra_ca_file)) {}

QtHttpClient::~QtHttpClient() = default;

runtime::Task<HttpResult> QtHttpClient::send(HttpMethod method, std::string url, HttpHeaderList headers,
                                             std::optional<std::string> body) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = address.scheme();
  if (!address.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
    co_return velmora::err(std::string("only http and https addresses are requested"));
  }
  QNetworkRequest request(address);
  for (const auto& [name, value] : headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kHttpRequestLimit).count()));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (!extra_ca_file_.empty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QString::fromStdString(extra_ca_file_), QSsl::Pem);
    request.setSslConfiguration(tls);
  }
  if (!client_) {
    client_ = std::make_unique<QNetworkAccessManager>();
    // This road is taken only while no proxy is set.
    client_->setProxy(QNetworkProxy::NoProxy);
  }
  QNetworkAccessManager* client = client_.get();
  const QByteArray data = QByteArray::fromStdString(body.value_or(std::string()));
  QNetworkReply* reply = nullptr;
  // Qt starts a request that carries a body only when the caller's thread next returns to its event loop, one
  // without a body at once: an empty body goes as none, so that a page asked for before the previous one is read
  // is on its way meanwhile. Qt names no length for a request without a body; a write still says 0.
  const auto verb_without_body = [&](const QByteArray& verb) {
    if (!request.hasRawHeader(QByteArrayLiteral("Content-Length"))) {
      request.setRawHeader(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
    }
    return client->sendCustomRequest(request, verb);
  };
  switch (method) {
    case HttpMethod::get: reply = client->get(request); break;
    case HttpMethod::post:
      reply = data.isEmpty() ? verb_without_body(QByteArrayLiteral("POST")) : client->post(request, data);
      break;
    case HttpMethod::put:
      reply = data.isEmpty() ? verb_without_body(QByteArrayLiteral("PUT")) : client->put(request, data);
      break;
    case HttpMethod::del:
      reply = data.isEmpty() ? verb_without_body(QByteArrayLiteral("DELETE"))
                             : client->sendCustomRequest(request, QByteArrayLiteral("DELETE"), data);
      break;
  }
  if (reply == nullptr) co_return velmora::err(std::string("Unsupported HTTP method"));
  runtime::Completer<bool> done(scheduler_);
  auto finished = done.task();
  QObject::connect(reply, &QNetworkReply::finished, [done]() mutable { done.complete(true); });
  // The reply goes with this request on every path out; a request given up (its task cancelled) is aborted.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) {
    QObject::disconnect(r, nullptr, nullptr, nullptr);
    r->abort();
    r->deleteLater();
  });
  co_await std::move(finished);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    const std::string why = reply->errorString().toStdString();
    co_return velmora::err(why.empty() ? std::string("The HTTP request failed") : why);
  }
  HttpAnswer answer;
  answer.status = status.toInt();
  for (const auto& [name, value] : reply->rawHeaderPairs()) {
    answer.headers.emplace_back(name.toLower().toStdString(), value.toStdString());
  }
  answer.body = reply->readAll().toStdString();
  if (reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower() == QByteArrayLiteral("gzip")) {
    auto decoded = gunzip(answer.body);
    if (!decoded) co_return velmora::err(std::move(decoded).error());
    answer.body = std::move(*decoded);
  }
  co_return answer;
}

}  // namespace velmora::ui::utils
