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

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a connection the peer has closed; this
// one sends with MSG_NOSIGNAL, as asio's sockets do, and reports a would-block as a retry.
int socket_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(socket_fd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int bio_read(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socket_fd(bio), into, static_cast<std::size_t>(size), MSG_NOSIGNAL);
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
TlsSocketStream::StepResult run_call(SSL* ssl, Call call) {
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
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  SSL_set_bio(ssl_, bio, bio);  // the connection owns the BIO from here; the socket stays asio's
  // A retried write may come from another address holding the same bytes (a gathered copy, a moved buffer).
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl_);
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
}

TlsSocketStream::~TlsSocketStream() { SSL_free(ssl_); }

TlsSocketStream::StepResult TlsSocketStream::handshake_step() {
  return run_call(ssl_, [this] { return SSL_do_handshake(ssl_); });
}

TlsSocketStream::StepResult TlsSocketStream::read_step(void* into, std::size_t size) {
  if (size == 0) return {Step::Done, 0, {}};
  return run_call(ssl_, [&] { return SSL_read(ssl_, into, clamp_size(size)); });
}

TlsSocketStream::StepResult TlsSocketStream::write_step(const void* from, std::size_t size) {
  if (size == 0) return {Step::Done, 0, {}};
  return run_call(ssl_, [&] { return SSL_write(ssl_, from, clamp_size(size)); });
}

TlsSocketStream::StepResult TlsSocketStream::shutdown_step() {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_shutdown(ssl_);
  const int saved_errno = errno;
  // 0: this end's alert went out and the peer's has not come, which is all a teardown waits for.
  if (result >= 0) {
    ERR_clear_error();
    return {Step::Done, 0, {}};
  }
  return classify(ssl_, result, saved_errno);
}

void teardown(boost::beast::role_type role, TlsSocketStream& stream, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  stream.next_layer().native_non_blocking(false, ignored);
  (void)stream.shutdown_step();
  boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace service::transport
