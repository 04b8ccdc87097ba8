#include "service/transport/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace service::transport {

namespace {

// OpenSSL's own socket BIO sends every record with a write(2) of its own (four for a 64 KiB message), and raises
// SIGPIPE on a connection the peer has closed. This one gathers the records of one call into OpenSSL and the
// stream sends them at once with MSG_NOSIGNAL, as asio's sockets do; reads go to the socket directly.
TlsSocketStream& stream_of(BIO* bio) { return *static_cast<TlsSocketStream*>(BIO_get_data(bio)); }
int socket_fd(BIO* bio) { return stream_of(bio).next_layer().native_handle(); }

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int staged = stream_of(bio).stage_outgoing(reinterpret_cast<const std::uint8_t*>(data),
                                                   static_cast<std::size_t>(size));
  if (staged < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return staged;
}

int bio_read(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socket_fd(bio), into, static_cast<std::size_t>(size), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

long bio_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "velmora socket");
    if (!made) return made;
    BIO_meth_set_write(made, bio_write);
    BIO_meth_set_read(made, bio_read);
    BIO_meth_set_ctrl(made, bio_ctrl);
    BIO_meth_set_create(made, bio_create);
    return made;
  }();
  return method;
}

[[noreturn]] void fail_construction(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  throw boost::system::system_error(boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category()),
                                    what);
}

// The outcome of one OpenSSL call, with the error codes asio::ssl::stream gives the same failures.
TlsSocketStream::StepResult classify(SSL* ssl, int result, int saved_errno) {
  using Step = TlsSocketStream::Step;
  if (result > 0) return {Step::Done, static_cast<std::size_t>(result), {}};
  const int error = SSL_get_error(ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return {Step::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Step::WantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {Step::Failed, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code != 0) return {Step::Failed, 0, {static_cast<int>(code), asio::error::get_ssl_category()}};
      if (saved_errno != 0) return {Step::Failed, 0, {saved_errno, boost::system::system_category()}};
      return {Step::Failed, 0, asio::ssl::error::unspecified_system_error};
    }
    default: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {Step::Failed, 0, asio::ssl::error::stream_truncated};
      return {Step::Failed, 0, {static_cast<int>(code), asio::error::get_ssl_category()}};
    }
  }
}

template <class Call>
TlsSocketStream::StepResult run_call(TlsSocketStream& stream, SSL* ssl, Call call) {
  // What an earlier step left goes out first, in order.
  if (stream.has_outgoing()) {
    const TlsSocketStream::StepResult flushed = stream.flush_step();
    if (flushed.step != TlsSocketStream::Step::Done) return flushed;
  }
  ERR_clear_error();
  errno = 0;
  const int result = call();
  const int saved_errno = errno;
  return classify(ssl, result, saved_errno);
}

int clamp_size(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

TlsSocketStream::TlsSocketStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) fail_construction("could not create a TLS connection");
  const BIO_METHOD* method = socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    fail_construction("could not create the socket's BIO");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the connection owns the BIO from here; the socket stays asio's
  // A retried write may come from another address holding the same bytes (a gathered copy, a moved buffer).
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl_);
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
}

TlsSocketStream::~TlsSocketStream() { SSL_free(ssl_); }

// Records of a write waiting for the socket stay gathered up to this size; past it, OpenSSL is told to wait.
constexpr std::size_t kMaxOutgoing = 256 * 1024;

int TlsSocketStream::stage_outgoing(const std::uint8_t* bytes, std::size_t size) {
  if (outgoing_.size() - outgoing_sent_ >= kMaxOutgoing) {
    const StepResult flushed = flush_step();
    if (flushed.step == Step::Failed) {
      errno = flushed.ec.value();
      return -1;
    }
    if (flushed.step == Step::WantWrite) {
      errno = EAGAIN;
      return -1;
    }
  }
  outgoing_.insert(outgoing_.end(), bytes, bytes + size);
  return static_cast<int>(size);
}

TlsSocketStream::StepResult TlsSocketStream::flush_step() {
  while (outgoing_sent_ < outgoing_.size()) {
    const ssize_t n = ::send(socket_.native_handle(), outgoing_.data() + outgoing_sent_,
                             outgoing_.size() - outgoing_sent_, MSG_NOSIGNAL);
    if (n >= 0) {
      outgoing_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::WantWrite, 0, {}};
    return {Step::Failed, 0, {errno, boost::system::system_category()}};
  }
  outgoing_.clear();
  outgoing_sent_ = 0;
  return {Step::Done, 0, {}};
}

TlsSocketStream::StepResult TlsSocketStream::handshake_step() {
  return run_call(*this, ssl_, [this] { return SSL_do_handshake(ssl_); });
}

TlsSocketStream::StepResult TlsSocketStream::read_step(void* into, std::size_t size) {
  if (size == 0) return {Step::Done, 0, {}};
  return run_call(*this, ssl_, [&] { return SSL_read(ssl_, into, clamp_size(size)); });
}

TlsSocketStream::StepResult TlsSocketStream::write_step(const void* from, std::size_t size) {
  if (size == 0) return {Step::Done, 0, {}};
  return run_call(*this, ssl_, [&] { return SSL_write(ssl_, from, clamp_size(size)); });
}

TlsSocketStream::StepResult TlsSocketStream::shutdown_step() {
  if (has_outgoing()) {
    const StepResult flushed = flush_step();
    if (flushed.step != Step::Done) return flushed;
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_shutdown(ssl_);
  const int saved_errno = errno;
  // 0: this end's alert was written and the peer's has not come, which is all a teardown waits for (the run
  // sends the alert before it completes).
  if (result >= 0) {
    ERR_clear_error();
    return {Step::Done, 0, {}};
  }
  return classify(ssl_, result, saved_errno);
}

void teardown(boost::beast::role_type role, TlsSocketStream& stream, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  stream.next_layer().native_non_blocking(false, ignored);
  if (stream.shutdown_step().step == TlsSocketStream::Step::Done) (void)stream.flush_step();
  boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace service::transport
