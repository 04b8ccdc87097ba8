// Our key exchange and sealed stream against a fake rendezvous server written in Python (asyncio, PyNaCl and
// Python's protobuf runtime), for both key-exchange versions.
#include "rendezvous_fixture.hpp"

namespace service::transport {
namespace {

class FakeServerTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FakeServerTest, KeyExchangeThenSealedRequestsBothWays) {
  velmora::testing::TempDir dir;
  testing::FakeRendezvous server(dir, GetParam());
  asio::io_context io;
  auto connected = velmora::testing::run_coro(
      io, FramedStream::connect("127.0.0.1:" + std::to_string(server.port()), std::nullopt, 3000));
  ASSERT_TRUE(connected) << connected.error().message;
  Stream stream(std::move(*connected));
  auto handshake = velmora::testing::run_coro(io, testing::client_handshake(stream, server.key()));
  ASSERT_TRUE(handshake) << handshake.error().message << server.errors();
  const auto& cipher = stream.tcp()->cipher();
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->receive_key().has_value(), GetParam() != 0);
  testing::exchange_sealed_requests(io, stream, server);
}

INSTANTIATE_TEST_SUITE_P(Versions, FakeServerTest, ::testing::Values(0u, 1u));

}  // namespace
}  // namespace service::transport
