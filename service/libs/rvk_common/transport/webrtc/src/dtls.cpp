/*
 * Runs DTLS 1.2 over datagrams that the caller moves: incoming ones are written into a memory BIO,
 * and outgoing ones leave through a custom BIO that calls the caller's sink from inside the
 * OpenSSL call that made them. An identity supplies the self-signed certificate and its
 * fingerprint, and the peer's certificate is held to the fingerprint given at creation. start,
 * receive and on_timer advance the handshake, and application data flows once it has ended in
 * Connected. Failures during the handshake or a read are final: the state becomes Failed and later
 * datagrams are ignored.
 */
#include "service/webrtc/dtls.hpp"

#include <array>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "velmora/base/hex.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/trim.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

namespace {

constexpr long kCertificateLifetimeSeconds = 30L * 24 * 3600;
constexpr unsigned kFirstRetransmitMicros = 100'000;
constexpr unsigned kLongestRetransmitMicros = 60'000'000;
constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM";

// Takes the oldest queued OpenSSL error for the text and then empties the queue. SSL_get_error
// looks at the same per-thread queue, so an entry left behind could make a later, harmless result
// read as a failure.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

IoError dtls_error(std::string_view what) { return io_error(IoErrorKind::Other, openssl_error(what)); }

// Null for a hash name outside this list, which makes the fingerprint comparison fail rather than
// fall back to another hash.
const EVP_MD* digest_named(std::string_view name) {
  const std::string lower = velmora::ascii_lower(name);
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-224") return EVP_sha224();
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> digest_text(std::span<const std::uint8_t> der, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, md, nullptr) != 1) return std::nullopt;
  // A certificate fingerprint's form: upper-case digit pairs between colons.
  return velmora::to_hex(std::span<const std::uint8_t>(digest, length), velmora::HexCase::Upper, ":");
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released with
// OPENSSL_free after the copy. Empty when the encoding fails.
velmora::Bytes der_of(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  velmora::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The output BIO: every write is one datagram for the caller.
int out_write(BIO* bio, const char* data, int length) {
  auto* transport = static_cast<DtlsTransport::DatagramSink*>(BIO_get_data(bio));
  if (transport != nullptr && length > 0) {
    (*transport)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                               static_cast<std::size_t>(length)));
  }
  // Reports the full length whatever became of the datagram, so OpenSSL sees no write error here.
  // A lost handshake flight is made good by the retransmission timer.
  return length;
}

long out_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    // OpenSSL flushes after a handshake flight and takes a result of 0 as a write that is not
    // finished, so this must answer 1 although nothing is buffered.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(kDtlsMtu);
    default:
      return 0;
  }
}

int out_create(BIO* bio) {
  // A BIO that is not marked initialised refuses writes.
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use, and kept for the life of the process, because every output BIO points
// to it.
BIO_METHOD* out_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc-dtls-out");
    BIO_meth_set_write(m, out_write);
    BIO_meth_set_ctrl(m, out_ctrl);
    BIO_meth_set_create(m, out_create);
    return m;
  }();
  return method;
}

// OpenSSL passes 0 for the first wait and the previous wait afterwards. The waits run 100 ms, 200
// ms, 400 ms and so on up to 51.2 s; the next doubling, 102.4 s, is cut to 60 s.
unsigned int retransmit_timer(SSL*, unsigned int previous_us) {
  if (previous_us == 0) return kFirstRetransmitMicros;
  return std::min(previous_us * 2, kLongestRetransmitMicros);
}

}  // namespace

// Owns the key and the certificate. Both free functions accept null, so an early return from
// generate() releases whatever had been made by then.
struct DtlsIdentity::Native {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Native() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

Result<DtlsIdentity, IoError> DtlsIdentity::generate() {
  auto native = std::make_shared<Native>();
  // What EVP_EC_gen expands to, without the macro's cast away from const.
  char curve[] = "P-256";
  native->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (native->key == nullptr) return velmora::err(dtls_error("ECDSA P-256 key generation failed"));
  native->certificate = X509_new();
  X509* cert = native->certificate;
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift leaves 63 random bits, so the serial is positive and fits eight bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  // X.509 versions count from zero: 2 means version 3.
  X509_set_version(cert, 2);
  // Valid from one day ago, so that a peer whose clock runs behind does not see a certificate from
  // the future; the end lies 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateLifetimeSeconds);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. Names, dates and key must all be
  // set before X509_sign, since the signature covers them, and the fingerprint is taken from the
  // signed encoding.
  X509_set_issuer_name(cert, name);
  if (X509_set_pubkey(cert, native->key) != 1 || X509_sign(cert, native->key, EVP_sha256()) <= 0) {
    return velmora::err(dtls_error("self-signed certificate failed"));
  }
  auto fingerprint = digest_text(der_of(cert), EVP_sha256());
  if (!fingerprint) return velmora::err(dtls_error("certificate digest failed"));
  DtlsIdentity identity;
  identity.native_ = std::move(native);
  identity.fingerprint_ = "sha-256 " + *fingerprint;
  return identity;
}

std::string DtlsIdentity::certificate_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, native_->certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

std::string DtlsIdentity::private_key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and passphrase mean that the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, native_->key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

// Splits at the first space: "sha-256 ab:cd" gives the hash name "sha-256" and the digits "ab:cd",
// compared without regard to case. A text without a space, an unknown hash name or a failed digest
// counts as no match.
bool certificate_matches_fingerprint(std::span<const std::uint8_t> der, std::string_view fingerprint) {
  const auto space = fingerprint.find(' ');
  if (space == std::string_view::npos) return false;
  const EVP_MD* md = digest_named(fingerprint.substr(0, space));
  if (md == nullptr) return false;
  auto digest = digest_text(der, md);
  if (!digest) return false;
  return velmora::equal_ignoring_ascii_case(*digest, velmora::trim_ascii(fingerprint.substr(space + 1), " "));
}

struct DtlsTransport::Native {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  // Where SSL_read writes; kept, so that a datagram costs no fresh 16 KiB to clear.
  std::array<std::uint8_t, 16'384> read_buffer{};
  // What the peer's certificate must match (the transport's remote fingerprint), and whether it did not.
  const std::string* expected_fingerprint = nullptr;
  bool fingerprint_refused = false;
  ~Native() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

namespace {

// The peer's certificate is self-signed: what vouches for it is the SDP fingerprint. It is checked while the
// handshake runs, so that a mismatch ends the handshake with a fatal bad_certificate alert and the peer learns at
// once (checked only after the handshake, the peer was left connected, sending into a connection we had dropped).
// Chain faults of a self-signed certificate do not count.
int check_peer_certificate(int, X509_STORE_CTX* store) {
  // Only the peer's own certificate, at depth 0, is compared; others in the chain are passed over.
  // OpenSSL may call this more than once for the same certificate, and the answer is then the
  // same.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* native = ssl != nullptr ? static_cast<DtlsTransport::Native*>(SSL_get_app_data(ssl)) : nullptr;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (native == nullptr || native->expected_fingerprint == nullptr || certificate == nullptr) return 0;
  if (certificate_matches_fingerprint(der_of(certificate), *native->expected_fingerprint)) {
    // Clears the self-signed error that OpenSSL recorded, so that the verify result reads as
    // success.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  native->fingerprint_refused = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);  // sent as bad_certificate
  return 0;
}

}  // namespace

Result<std::unique_ptr<DtlsTransport>, IoError> DtlsTransport::create(DtlsRole role, const DtlsIdentity& identity,
                                                                     std::string remote_fingerprint,
                                                                     DatagramSink send_datagram) {
  std::unique_ptr<DtlsTransport> transport(new DtlsTransport());
  transport->remote_fingerprint_ = std::move(remote_fingerprint);
  transport->send_datagram_ = std::move(send_datagram);
  auto native = std::make_unique<Native>();
  native->context = SSL_CTX_new(DTLS_method());
  if (native->context == nullptr) return velmora::err(dtls_error("DTLS context failed"));
  SSL_CTX* context = native->context;
  // Minimum and maximum are the same, so a peer that cannot do DTLS 1.2 fails the handshake.
  SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION);
  // The context takes its own references to the certificate and key, so the identity need not
  // outlive the transport. The certificate goes first, because OpenSSL checks the private key
  // against it.
  if (SSL_CTX_use_certificate(context, identity.native()->certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, identity.native()->key) != 1) {
    return velmora::err(dtls_error("DTLS certificate failed"));
  }
  // The second flag matters in the server role: without it a client that sends no certificate
  // would complete the handshake without check_peer_certificate being called.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, check_peer_certificate);
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(context, kSrtpProfiles) != 0) return velmora::err(dtls_error("use_srtp failed"));
  SSL_CTX_set_read_ahead(context, 1);

  native->ssl = SSL_new(context);
  if (native->ssl == nullptr) return velmora::err(dtls_error("DTLS session failed"));
  // These pointers, and the one to send_datagram_ below, lead into the heap objects of the
  // transport and its Native. Moving the unique_ptrs leaves them valid, but the two members must
  // stay where they are while the SSL object lives.
  native->expected_fingerprint = &transport->remote_fingerprint_;
  SSL_set_app_data(native->ssl, native.get());
  native->in = BIO_new(BIO_s_mem());
  // An empty memory BIO then reads as "try again" rather than end of file, so that running out of
  // input shows up as SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(native->in, -1);
  BIO* out = BIO_new(out_method());
  BIO_set_data(out, &transport->send_datagram_);
  // The SSL object owns both BIOs from here on and frees them itself.
  SSL_set_bio(native->ssl, native->in, out);
  // The MTU is fixed by the next two calls, and OpenSSL does not ask the BIO for one.
  SSL_set_options(native->ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(native->ssl, kDtlsMtu);
  DTLS_set_link_mtu(native->ssl, kDtlsMtu);
  DTLS_set_timer_cb(native->ssl, retransmit_timer);
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(native->ssl);
  } else {
    SSL_set_accept_state(native->ssl);
  }
  transport->native_ = std::move(native);
  return transport;
}

DtlsTransport::~DtlsTransport() = default;

Result<void, IoError> DtlsTransport::fail(std::string why) {
  state_ = State::Failed;
  failure_ = why;
  return velmora::err(io_error(IoErrorKind::Other, std::move(why)));
}

// One step of the handshake, which does nothing in any other state. Wanting more input is success
// with the state still Handshaking, so callers must look at the state to learn whether the
// connection is up.
Result<void, IoError> DtlsTransport::drive() {
  if (state_ != State::Handshaking) return {};
  const int done = SSL_do_handshake(native_->ssl);
  if (done == 1) {
    // Returns a new reference, which is released as soon as the encoding is copied.
    X509* peer = SSL_get1_peer_certificate(native_->ssl);
    if (peer == nullptr) return fail("DTLS peer sent no certificate");
    peer_certificate_ = der_of(peer);
    X509_free(peer);
    // The same comparison as during the handshake, made again on the certificate that is kept,
    // before the state may become Connected.
    if (!certificate_matches_fingerprint(peer_certificate_, remote_fingerprint_)) {
      return fail("DTLS peer certificate does not match the SDP fingerprint");
    }
    state_ = State::Connected;
    return {};
  }
  const int reason = SSL_get_error(native_->ssl, done);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return {};
  // Tested before the general failure, so that the error names the fingerprint mismatch instead of
  // OpenSSL's generic verification text.
  if (native_->fingerprint_refused) {
    ERR_clear_error();
    return fail("DTLS peer certificate does not match the SDP fingerprint");
  }
  return fail(openssl_error("DTLS handshake failed"));
}

// For the client this sends the first flight; the server has nothing to send yet and waits for
// input.
Result<void, IoError> DtlsTransport::start() { return drive(); }

// Appends each decrypted record to `received`, which is not cleared first. One datagram may yield
// none or several. After Failed or Closed the datagram is dropped and the call succeeds.
Result<void, IoError> DtlsTransport::receive(std::span<const std::uint8_t> datagram,
                                            std::vector<velmora::Bytes>& received) {
  if (state_ == State::Failed || state_ == State::Closed) return {};
  BIO_write(native_->in, datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == State::Handshaking) {
    auto driven = drive();
    // When this datagram completes the handshake the code goes on to the read loop, because
    // application records may follow the last handshake message in it. Otherwise the input is
    // emptied: a memory BIO keeps no datagram borders, and leftovers would run into the next
    // datagram.
    if (!driven || state_ != State::Connected) {
      (void)BIO_reset(native_->in);
      return driven;
    }
  }
  for (;;) {
    auto& buffer = native_->read_buffer;
    const int n = SSL_read(native_->ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      received.emplace_back(buffer.begin(), buffer.begin() + n);
      continue;
    }
    const int reason = SSL_get_error(native_->ssl, n);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) break;
    // The peer sent close_notify. This is not an error, and records decrypted before it stay in
    // `received`.
    if (reason == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
      break;
    }
    (void)BIO_reset(native_->in);
    return fail(openssl_error("DTLS read failed"));
  }
  (void)BIO_reset(native_->in);
  return {};
}

// What fits in one record under the MTU after the overhead of the negotiated cipher, which is
// unknown before the handshake ends; hence 0 until then.
std::size_t DtlsTransport::max_record_payload() const {
  if (state_ != State::Connected) return 0;
  return DTLS_get_data_mtu(native_->ssl);
}

Result<void, IoError> DtlsTransport::send(std::span<const std::uint8_t> data) {
  // Must precede the size check: with a limit of 0 before the connection, any data would be
  // reported as too large instead.
  if (state_ != State::Connected) return velmora::err(io_error(IoErrorKind::BrokenPipe, "DTLS is not connected"));
  if (data.size() > max_record_payload()) {
    return velmora::err(io_error(IoErrorKind::InvalidInput, "datagram larger than one DTLS record"));
  }
  const int n = SSL_write(native_->ssl, data.data(), static_cast<int>(data.size()));
  if (n <= 0) return velmora::err(dtls_error("DTLS write failed"));
  return {};
}

// May be called early: DTLSv1_handle_timeout does nothing until the timer has run out, then sends
// the last flight again. A negative result ends the transport.
Result<void, IoError> DtlsTransport::on_timer() {
  if (state_ != State::Handshaking) return {};
  if (DTLSv1_handle_timeout(native_->ssl) < 0) return fail(openssl_error("DTLS retransmission failed"));
  return {};
}

// Time left until on_timer has work, or nullopt when no retransmission timer runs. Seconds and
// microseconds are added: 1 s and 250,000 us give 1,250,000 us.
std::optional<std::chrono::microseconds> DtlsTransport::next_timeout() const {
  timeval left{};
  if (DTLSv1_get_timeout(native_->ssl, &left) != 1) return std::nullopt;
  return std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

void DtlsTransport::close() {
  // Sends close_notify through the sink, so the sink must still work at this point. It does not
  // wait for the peer's own, and in other states nothing is sent.
  if (state_ == State::Connected) SSL_shutdown(native_->ssl);
  state_ = State::Closed;
}

}  // namespace service::webrtc
