// The service's stream to the rendezvous server over each transport the address and the options pick, each
// session ending in the key exchange and sealed requests with the fake rendezvous server (Python, PyNaCl), through
// Debian's microsocks for the proxied one.
#include "service/rendezvous/connect_stream.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "rendezvous_fixture.hpp"
#include "servers.hpp"
#include "service/config/settings.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::rendezvous {
namespace {

namespace asio = boost::asio;
using transport::testing::FakeRendezvous;
using velmora::testing::run_coro;

TEST(AddRendezvousPort, AddsTheDefaultPortWhereThereIsNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5", "10.0.0.5:21116"},   {"10.0.0.5:443", "10.0.0.5:443"},
      {"fe80::1", "[fe80::1]:21116"},   {"[fe80::1]:21117", "[fe80::1]:21117"},
      {"", ":21116"},                   {"rs.example.net", "rs.example.net:21116"},
      {"rs.example.net:21120", "rs.example.net:21120"},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(add_rendezvous_port(address), expected) << address;
}

// Override settings for the test's life.
class Overrides {
 public:
  void set(const std::string& key, const std::string& value) {
    config::override_settings().set(key, value);
    keys_.push_back(key);
  }
  ~Overrides() {
    std::unique_lock lock(config::override_settings().mutex);
    for (const auto& key : keys_) config::override_settings().values.erase(key);
  }

 private:
  std::vector<std::string> keys_;
};

class ConnectStream : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir_{"connect-stream"};
};

TEST_F(ConnectStream, EachTransportCarriesTheKeyExchangeAndSealedRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> server_options;
    // Sets the options up and gives the target for the server's port.
    std::function<std::string(Overrides&, uint16_t)> target;
    bool websocket;
  };
  const uint16_t socks_port = transport::testing::free_port();
  transport::testing::require_program("/usr/bin/microsocks", "microsocks");
  transport::testing::Server socks(dir_, "microsocks",
                                   {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                                   socks_port);
  const Case cases[] = {
      {"direct", {}, [](Overrides&, uint16_t port) { return "127.0.0.1:" + std::to_string(port); }, false},
      {"configured SOCKS5 proxy", {},
       [&](Overrides& overrides, uint16_t port) {
         overrides.set("proxy-url", "socks5://127.0.0.1:" + std::to_string(socks_port));
         return "127.0.0.1:" + std::to_string(port);
       },
       false},
      // The relay rule of the WebSocket address: an IP host's port plus 2, no path.
      {"WebSocket by the address rule", {"--websocket"},
       [](Overrides& overrides, uint16_t port) {
         overrides.set("allow-websocket", "Y");
         if (port - 2 == 21116 || port - 2 == 21115) throw velmora::testing::TestSetupError("port clashes with 21116");
         return "127.0.0.1:" + std::to_string(port - 2);
       },
       true},
      {"WebSocket URL", {"--websocket"},
       [](Overrides&, uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Overrides overrides;
    FakeRendezvous server(dir_, 1, c.server_options, "rendezvous-" + std::to_string(&c - cases));
    asio::io_context io;
    auto stream = run_coro(io, connect_stream(c.target(overrides, server.port()), 3000));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->websocket() != nullptr, c.websocket);
    auto handshake = run_coro(io, transport::testing::client_handshake(*stream, server.key()));
    ASSERT_TRUE(handshake) << handshake.error().message << server.errors();
    transport::testing::exchange_sealed_requests(io, *stream, server);
  }
}

TEST_F(ConnectStream, FailuresNameTheTargetOrTheProxy) {
  const uint16_t closed = transport::testing::free_port();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  asio::io_context io;
  {
    auto direct = run_coro(io, connect_stream(target, 2000));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "Failed to connect to " + target);
  }
  {
    // A configured proxy is used, never passed by: with the proxy down the connect fails at the proxy.
    Overrides overrides;
    overrides.set("proxy-url", "socks5://127.0.0.1:" + std::to_string(transport::testing::free_port()));
    auto proxied = run_coro(io, connect_stream(target, 2000));
    ASSERT_FALSE(proxied);
    EXPECT_TRUE(proxied.error().message.starts_with("IO Error: ")) << proxied.error().message;
  }
  {
    auto port_out_of_range = run_coro(io, connect_stream("127.0.0.1:99999", 2000));
    ASSERT_FALSE(port_out_of_range);
    EXPECT_EQ(port_out_of_range.error().message, "invalid port value");
  }
}

TEST_F(ConnectStream, WebRtcEndpointsGoToTheDataChannelSetUp) {
  // No public STUN server: a STUN URL of our own keeps the built-in list out, and nothing answers it.
  Overrides overrides;
  overrides.set("ice-servers", "stun:127.0.0.1:" + std::to_string(transport::testing::free_port()));
  asio::io_context io;
  {
    // The bare prefix makes this side offer: a stream of the WebRTC kind, its channel still connecting.
    auto offer = run_coro(io, connect_stream("webrtc://", 2000));
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_NE(offer->webrtc(), nullptr);
    EXPECT_EQ(offer->tcp(), nullptr);
  }
  // The endpoint text itself is read by the WebRTC set-up, never taken for a host name.
  const std::pair<std::string, std::string> refused[] = {
      {"webrtc://eyJ0eXBlIjoib2ZmZXIifQ", "Failed to decode Base64 SDP"},
      {"webrtc://!!!!", "Failed to decode Base64 SDP"},
  };
  for (const auto& [target, message] : refused) {
    auto stream = run_coro(io, connect_stream(target, 2000));
    ASSERT_FALSE(stream) << target;
    EXPECT_EQ(stream.error().message, message) << target;
  }
  // Eight characters are not a WebRTC endpoint: "webrtc:/" is an address like any other.
  auto short_text = run_coro(io, connect_stream("webrtc:/", 2000));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().message.find("WebRTC"), std::string::npos) << short_text.error().message;
}

}  // namespace
}  // namespace service::rendezvous
