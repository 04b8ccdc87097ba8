#pragma once
// The fake rendezvous server of tests/oracles (Python: asyncio, PyNaCl, python3-websockets and Python's protobuf
// runtime, written independently of our transport) and the client side of the secure handshake against it.

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/transport/deadline.hpp"
#include "service/transport/stream.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/result.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::transport::testing {

// The oracle scripts beside these tests, also for the tests of components above the transport.
inline std::filesystem::path transport_oracles() {
  return velmora::testing::source_dir() / "service/libs/rvk_common/transport/tests/oracles";
}

// One server for one client. `extra` goes to the script: "--websocket", "--cert", path, "--host", "::1", ...
class FakeRendezvous {
 public:
  FakeRendezvous(const velmora::testing::TempDir& dir, uint32_t offered_version, std::vector<std::string> extra = {},
                 const std::string& name = "rendezvous")
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    auto proto_dir = velmora::testing::source_dir() / "service/libs/rvk_common/protocol/tests/oracles";
    auto pb2 = dir / (name + "-pb2");
    std::filesystem::create_directories(pb2);
    auto protoc = velmora::testing::run_process({"protoc", "--proto_path=" + proto_dir.string(),
                                                 "--python_out=" + pb2.string(),
                                                 (proto_dir / "rendezvous_test.proto").string()});
    if (protoc.exit_code != 0) throw velmora::testing::TestSetupError("protoc failed: " + protoc.err);
    std::vector<std::string> argv{velmora::testing::debian_python(),
                                  (transport_oracles() / "fake_rendezvous_server.py").string(),
                                  pb2.string(),
                                  std::to_string(offered_version),
                                  velmora::to_hex(kParameterLabel),
                                  velmora::to_hex(kDerivationLabel)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<velmora::testing::BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                                     out_.string(), err_.string());
    std::string line;
    for (int i = 0; i < 200 && line.empty(); ++i) {
      std::ifstream in(out_);
      std::getline(in, line);
      if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (line.empty()) throw velmora::testing::TestSetupError("fake rendezvous server did not start: " + errors());
    std::istringstream fields(line);
    std::string port_word, key_word, key_hex;
    fields >> port_word >> port_ >> key_word >> key_hex;
    if (key_hex.size() != 64) throw velmora::testing::TestSetupError("fake rendezvous server said: " + line);
    for (size_t i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  }

  uint16_t port() const { return port_; }
  const std::array<uint8_t, 32>& key() const { return key_; }
  std::string errors() const { return velmora::testing::read_file(err_); }
  // Waits for the server to end its session, then tells whether it went through.
  bool session_ok() {
    for (int i = 0; i < 100 && process_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return velmora::testing::read_file(out_).find("SESSION OK") != std::string::npos;
  }

 private:
  std::filesystem::path out_, err_;
  std::unique_ptr<velmora::testing::BackgroundProcess> process_;
  uint16_t port_ = 0;
  std::array<uint8_t, 32> key_{};
};

inline std::optional<velmora::Bytes> sign_open(const protocol::SharedBytes& signed_message,
                                               const std::array<uint8_t, 32>& public_key) {
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  velmora::Bytes text(signed_message.size() - crypto_sign_BYTES);
  unsigned long long text_len = 0;
  if (crypto_sign_open(text.data(), &text_len, signed_message.data(), signed_message.size(), public_key.data()) != 0) {
    return std::nullopt;
  }
  text.resize(text_len);
  return text;
}

// The client side of the secure handshake, in the order the key-exchange operations expect to be called.
inline asio::awaitable<velmora::Result<void, IoError>> client_handshake(Stream& stream,
                                                                        std::array<uint8_t, 32> server_key) {
  using protocol::KeyExchange;
  using protocol::RendezvousMessage;
  using protocol::SharedBytes;
  auto failure = [](std::string text) { return velmora::err(io_error(IoErrorKind::Other, std::move(text))); };
  VELMORA_CO_TRY(auto first, co_await with_deadline(velmora::async::real_clock(), 18000, stream.next()));
  if (!first) co_return failure("closed before the key exchange");
  auto message = RendezvousMessage::parse_from_bytes(*first);
  if (!message) co_return failure(message.error().message);
  const KeyExchange* offer = message->get<KeyExchange>();
  if (!offer || offer->keys.size() != 1) co_return failure("no key exchange offer");

  auto verified = sign_open(offer->keys[0], server_key);
  std::optional<PublicKey> their;
  if (verified && verified->size() == 32) {
    their.emplace();
    std::copy(verified->begin(), verified->end(), their->begin());
  }
  VELMORA_CO_TRY(PublicKey ephemeral, key_exchange_public_length_error(their));
  if (!offer->signed_params.empty() || (ephemeral[31] & 0x80) != 0) {
    auto text = sign_open(offer->signed_params, server_key);
    std::optional<std::span<const uint8_t>> view;
    if (text) view = std::span<const uint8_t>(*text);
    auto params = parse_key_exchange_params(view);
    if (!params) co_return failure("bad key exchange parameters");
    if (params->public_key != SharedBytes::copy_of(ephemeral) || params->version != offer->version) {
      co_return failure("key exchange parameters do not match");
    }
  }
  VELMORA_CO_TRY(auto reply, create_symmetric_key_message(ephemeral));
  KeyExchange answer;
  answer.keys = {SharedBytes::copy_of(reply.public_key), SharedBytes::copy_of(reply.sealed_key)};
  answer.version = offer->version != 0 ? 1 : 0;
  auto send_reply = [](Stream& s, KeyExchange a) -> asio::awaitable<velmora::Result<bool, IoError>> {
    VELMORA_CO_TRY_VOID(co_await s.send(RendezvousMessage{a}));
    co_return true;
  };
  VELMORA_CO_TRY(bool sent, co_await with_deadline(velmora::async::real_clock(), 18000, send_reply(stream, answer)));
  (void)sent;
  KeyExchangeTranscript transcript{velmora::Bytes(reply.public_key.begin(), reply.public_key.end()),
                                   velmora::Bytes(ephemeral.begin(), ephemeral.end()), offer->version, answer.version};
  VELMORA_CO_TRY_VOID(stream.set_session_key(std::move(reply.session_key), true, transcript));
  co_return velmora::Result<void, IoError>{};
}

// After the handshake: sealed requests answered with their bodies reversed (an empty one and one of several
// frames' size among them), then "QUIT" and the end of the stream.
inline void exchange_sealed_requests(asio::io_context& io, Stream& stream, FakeRendezvous& server) {
  using protocol::RendezvousMessage;
  using protocol::SharedBytes;
  for (std::string body : {std::string("hello"), std::string(), std::string(5000, 'x') + "y"}) {
    protocol::TcpProxyHttpRequest request;
    request.method = "POST";
    request.path = "/api/heartbeat";
    request.headers = {protocol::HttpHeaderPair::of("Content-Type", "application/json")};
    request.body = SharedBytes::from_text(body);
    auto sent = velmora::testing::run_coro(io, stream.send(RendezvousMessage{request}));
    ASSERT_TRUE(sent) << sent.error().message;
    auto answer = velmora::testing::run_coro(io, stream.next());
    ASSERT_TRUE(answer && answer->has_value()) << server.errors();
    auto decoded = RendezvousMessage::parse_from_bytes(**answer);
    ASSERT_TRUE(decoded);
    const auto* response = decoded->get<protocol::TcpProxyHttpResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(response->body, SharedBytes::from_text(std::string(body.rbegin(), body.rend())));
    ASSERT_EQ(response->headers.size(), 1u);
    EXPECT_EQ(response->headers[0].name, "Content-Type");
  }
  protocol::TcpProxyHttpRequest quit;
  quit.method = "QUIT";
  ASSERT_TRUE(velmora::testing::run_coro(io, stream.send(RendezvousMessage{quit})));
  auto end = velmora::testing::run_coro(io, stream.next());
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(server.session_ok()) << server.errors();
}

}  // namespace service::transport::testing
