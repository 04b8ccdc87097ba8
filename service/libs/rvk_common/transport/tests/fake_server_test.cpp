// Our key exchange and sealed stream against a fake rendezvous server written in Python (asyncio, PyNaCl and
// Python's protobuf runtime), for both key-exchange versions.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "service/transport/deadline.hpp"
#include "service/transport/stream.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/result.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::transport {
namespace {

using protocol::KeyExchange;
using protocol::RendezvousMessage;
using protocol::SharedBytes;

std::optional<velmora::Bytes> sign_open(const SharedBytes& signed_message, const std::array<uint8_t, 32>& public_key) {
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
asio::awaitable<velmora::Result<void, IoError>> client_handshake(Stream& stream, std::array<uint8_t, 32> server_key) {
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
  auto send_reply = [&]() -> asio::awaitable<velmora::Result<bool, IoError>> {
    VELMORA_CO_TRY_VOID(co_await stream.send(RendezvousMessage{answer}));
    co_return true;
  };
  VELMORA_CO_TRY(bool sent, co_await with_deadline(velmora::async::real_clock(), 18000, send_reply()));
  (void)sent;
  KeyExchangeTranscript transcript{velmora::Bytes(reply.public_key.begin(), reply.public_key.end()),
                                   velmora::Bytes(ephemeral.begin(), ephemeral.end()), offer->version, answer.version};
  VELMORA_CO_TRY_VOID(stream.set_session_key(std::move(reply.session_key), true, transcript));
  co_return velmora::Result<void, IoError>{};
}

class FakeServerTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FakeServerTest, KeyExchangeThenSealedRequestsBothWays) {
  velmora::testing::TempDir dir;
  auto proto_dir = velmora::testing::source_dir() / "service/libs/rvk_common/protocol/tests/oracles";
  auto protoc = velmora::testing::run_process({"protoc", "--proto_path=" + proto_dir.string(),
                                               "--python_out=" + dir.path().string(),
                                               (proto_dir / "rendezvous_test.proto").string()});
  ASSERT_EQ(protoc.exit_code, 0) << protoc.err;

  auto out_path = dir / "server.out";
  auto err_path = dir / "server.err";
  velmora::testing::BackgroundProcess server(
      {velmora::testing::debian_python(),
       (velmora::testing::component_dir() / "tests/oracles/fake_rendezvous_server.py").string(), dir.path().string(),
       std::to_string(GetParam()), velmora::to_hex(kParameterLabel), velmora::to_hex(kDerivationLabel)},
      {}, out_path.string(), err_path.string());

  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::ifstream in(out_path);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(line.empty()) << velmora::testing::read_file(err_path);
  std::istringstream fields(line);
  std::string port_word, port, key_word, key_hex;
  fields >> port_word >> port >> key_word >> key_hex;
  ASSERT_EQ(key_hex.size(), 64u);
  std::array<uint8_t, 32> server_key;
  for (size_t i = 0; i < 32; ++i) server_key[i] = static_cast<uint8_t>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));

  asio::io_context io;
  auto connected = velmora::testing::run_coro(io, FramedStream::connect("127.0.0.1:" + port, std::nullopt, 3000));
  ASSERT_TRUE(connected) << connected.error().message;
  Stream stream(std::move(*connected));
  auto handshake = velmora::testing::run_coro(io, client_handshake(stream, server_key));
  ASSERT_TRUE(handshake) << handshake.error().message << velmora::testing::read_file(err_path);
  const auto& cipher = stream.tcp()->cipher();
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->receive_key().has_value(), GetParam() != 0);

  for (std::string body : {std::string("hello"), std::string(), std::string(5000, 'x') + "y"}) {
    protocol::TcpProxyHttpRequest request;
    request.method = "POST";
    request.path = "/api/heartbeat";
    request.headers = {protocol::HttpHeaderPair::of("Content-Type", "application/json")};
    request.body = SharedBytes::from_text(body);
    ASSERT_TRUE(velmora::testing::run_coro(io, stream.send(RendezvousMessage{request})));
    auto answer = velmora::testing::run_coro(io, stream.next());
    ASSERT_TRUE(answer && answer->has_value()) << velmora::testing::read_file(err_path);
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
  for (int i = 0; i < 100 && server.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(velmora::testing::read_file(out_path).find("SESSION OK"), std::string::npos)
      << velmora::testing::read_file(err_path);
}

INSTANTIATE_TEST_SUITE_P(Versions, FakeServerTest, ::testing::Values(0u, 1u));

}  // namespace
}  // namespace service::transport
