#pragma once
// DTLS 1.2 over datagrams the caller carries (ICE below it, SCTP above): OpenSSL with a memory BIO for received
// datagrams and an output BIO that hands each datagram to the caller. Each peer connection gets a fresh
// self-signed ECDSA P-256 certificate; its SHA-256 fingerprint goes into the SDP, and the peer's certificate must
// match the fingerprint the peer's SDP announced. use_srtp is offered always (peers expect the extension), the
// MTU is 1200 and retransmission starts after 100 ms.
//
// Not thread-safe: one transport is driven from one strand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/transport/io_error.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

inline constexpr std::size_t kDtlsMtu = 1200;

// A private key and its self-signed certificate.
class DtlsIdentity {
 public:
  static velmora::Result<DtlsIdentity, transport::IoError> generate();
  // "sha-256 AB:CD:..." as the SDP attribute "fingerprint" carries it.
  const std::string& fingerprint() const { return fingerprint_; }
  std::string certificate_pem() const;
  std::string private_key_pem() const;

  struct Native;
  const std::shared_ptr<Native>& native() const { return native_; }

 private:
  std::shared_ptr<Native> native_;
  std::string fingerprint_;
};

// Whether the DER certificate's digest under the named hash ("sha-256", "sha-1", ... in any case) equals the hex
// pairs of the fingerprint text ("<hash> AA:BB:...", hex in any case).
bool certificate_matches_fingerprint(std::span<const std::uint8_t> der, std::string_view fingerprint);

enum class DtlsRole { Client, Server };

class DtlsTransport {
 public:
  using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;

  enum class State { Handshaking, Connected, Failed, Closed };

  // `remote_fingerprint` is the peer's SDP "fingerprint" value. `send_datagram` is called for every datagram
  // this side sends, from inside start(), receive(), send() and on_timer().
  static velmora::Result<std::unique_ptr<DtlsTransport>, transport::IoError> create(
      DtlsRole role, const DtlsIdentity& identity, std::string remote_fingerprint, DatagramSink send_datagram);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The client sends its first flight; the server waits for one.
  velmora::Result<void, transport::IoError> start();
  // One received datagram; the application data it completes is appended to `received`. A failed handshake or a
  // fingerprint mismatch moves the transport to Failed and returns the error.
  velmora::Result<void, transport::IoError> receive(std::span<const std::uint8_t> datagram,
                                                    std::vector<velmora::Bytes>& received);
  // The most application bytes one record (one datagram) carries with the negotiated cipher; 0 before Connected.
  std::size_t max_record_payload() const;
  // One application datagram (an SCTP packet) as one record; only once Connected and within
  // max_record_payload(), since a packet split over two records would reach the peer as two broken packets.
  velmora::Result<void, transport::IoError> send(std::span<const std::uint8_t> data);
  // Retransmits a lost flight when its timer ran out; call when next_timeout() has passed.
  velmora::Result<void, transport::IoError> on_timer();
  // How long until on_timer() is due; nullopt while no timer runs.
  std::optional<std::chrono::microseconds> next_timeout() const;
  // Sends close_notify.
  void close();

  State state() const { return state_; }
  const std::string& failure() const { return failure_; }
  // The DER form of the peer's certificate once Connected.
  const velmora::Bytes& peer_certificate() const { return peer_certificate_; }

  struct Native;

 private:
  DtlsTransport() = default;
  velmora::Result<void, transport::IoError> drive();
  velmora::Result<void, transport::IoError> fail(std::string why);

  std::unique_ptr<Native> native_;
  std::string remote_fingerprint_;
  DatagramSink send_datagram_;
  State state_ = State::Handshaking;
  std::string failure_;
  velmora::Bytes peer_certificate_;
};

}  // namespace service::webrtc
