#include "service/api/secure_stream.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "service/config/config.hpp"
#include "service/protocol/rendezvous.hpp"
#include "service/transport/deadline.hpp"
#include "service/transport/key_exchange.hpp"
#include "service/transport/secret_key.hpp"
#include "velmora/base/base64.hpp"

#ifndef VELMORA_RENDEZVOUS_KEY
#error "VELMORA_RENDEZVOUS_KEY (the public rendezvous server's signing key) must be set by the build"
#endif

namespace service::api {

namespace {

using protocol::KeyExchange;
using protocol::RendezvousMessage;
using protocol::SharedBytes;
using transport::IoError;
using transport::IoErrorKind;
using transport::PublicKey;

constexpr uint64_t kExchangeStepMs = 18000;

IoError failure(std::string text) { return transport::io_error(IoErrorKind::Other, std::move(text)); }

// The content of an Ed25519 combined-form signature, or none when it does not verify.
std::optional<velmora::Bytes> open_signed(const SharedBytes& signed_message, const PublicKey& key) {
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  velmora::Bytes text(signed_message.size() - crypto_sign_BYTES);
  unsigned long long text_len = 0;
  if (crypto_sign_ed25519_open(text.data(), &text_len, signed_message.data(), signed_message.size(), key.data()) !=
      0) {
    return std::nullopt;
  }
  text.resize(text_len);
  return text;
}

// Made outside the coroutine so that the lambda frame does not hold the message.
asio::awaitable<velmora::Result<bool, IoError>> send_answer(transport::Stream& stream, RendezvousMessage message) {
  VELMORA_CO_TRY_VOID(co_await stream.send(message));
  co_return true;
}

}  // namespace

std::string get_rendezvous_key() {
  std::string key = config::Config::get_option("key");
  if (key.empty()) key = VELMORA_RENDEZVOUS_KEY;
  return key;
}

asio::awaitable<velmora::Result<void, IoError>> secure_rendezvous_stream(transport::Stream& stream, std::string key,
                                                                          velmora::async::Clock& clock) {
  if (config::Config::get_option("allow-websocket") == "Y" && stream.websocket() != nullptr) {
    co_return velmora::Result<void, IoError>{};
  }
  auto decoded = velmora::base64_decode(key);
  if (!decoded || decoded->size() != 32) {
    co_return velmora::err(failure("Handshake failed: invalid public key from rendezvous server"));
  }
  PublicKey server_key;
  std::copy(decoded->begin(), decoded->end(), server_key.begin());
  transport::ensure_sodium();

  auto offered_next = stream.next();
  VELMORA_CO_TRY(auto first, co_await transport::with_deadline(clock, kExchangeStepMs, std::move(offered_next)));
  const auto invalid_message = [] { return failure("Handshake failed: invalid key exchange message"); };
  if (!first) co_return velmora::err(invalid_message());
  auto message = RendezvousMessage::parse_from_bytes(*first);
  if (!message) co_return velmora::err(invalid_message());
  const KeyExchange* offer = message->get<KeyExchange>();
  if (offer == nullptr || offer->keys.size() != 1) co_return velmora::err(invalid_message());

  auto opened = open_signed(offer->keys[0], server_key);
  if (!opened) co_return velmora::err(failure("Signature mismatch in key exchange"));
  std::optional<PublicKey> opened_key;
  if (opened->size() == 32) {
    opened_key.emplace();
    std::copy(opened->begin(), opened->end(), opened_key->begin());
  }
  VELMORA_CO_TRY(PublicKey their_key, transport::key_exchange_public_length_error(opened_key));

  // The top bit of the key's last byte is the server's promise that it signed its parameters (X25519 ignores
  // that bit), so a server that offers version 1 cannot be downgraded by stripping them.
  if ((their_key[31] & 0x80) != 0 || !offer->signed_params.empty()) {
    auto text = open_signed(offer->signed_params, server_key);
    std::optional<std::span<const uint8_t>> view;
    if (text) view = std::span<const uint8_t>(*text);
    auto params = transport::parse_key_exchange_params(view);
    if (!params) co_return velmora::err(failure("Missing or invalid signed key exchange parameters"));
    if (params->public_key != SharedBytes::copy_of(their_key) || params->version != offer->version) {
      co_return velmora::err(failure("Key exchange version or public key does not match its signature"));
    }
  }

  VELMORA_CO_TRY(auto sealed, transport::create_symmetric_key_message(their_key));
  KeyExchange answer;
  answer.keys = {SharedBytes::copy_of(sealed.public_key), SharedBytes::copy_of(sealed.sealed_key)};
  answer.version = offer->version != 0 ? 1 : 0;
  const uint32_t offered = offer->version;
  // Named before the co_await: GCC 12 may destroy a temporary of a co_await operand twice.
  RendezvousMessage answer_message{answer};
  auto answering = send_answer(stream, std::move(answer_message));
  VELMORA_CO_TRY(bool sent, co_await transport::with_deadline(clock, kExchangeStepMs, std::move(answering)));
  (void)sent;
  transport::KeyExchangeTranscript transcript{velmora::Bytes(sealed.public_key.begin(), sealed.public_key.end()),
                                              velmora::Bytes(their_key.begin(), their_key.end()), offered,
                                              answer.version};
  // set_session_key consumes the key: it is kept in the cipher or wiped.
  VELMORA_CO_TRY_VOID(stream.set_session_key(std::move(sealed.session_key), /*initiator=*/true, transcript));
  co_return velmora::Result<void, IoError>{};
}

}  // namespace service::api
