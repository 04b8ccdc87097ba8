// What a WebSocket URL gives the connect: host, port, the "Host" field and the request target.
#include <gtest/gtest.h>

#include "service/transport/websocket.hpp"

namespace service::transport {
namespace {

TEST(WebSocketUrl, EndpointsOfUrls) {
  struct Case {
    std::string url, scheme, host;
    uint16_t port;
    std::string host_field, target;
  };
  const Case cases[] = {
      {"ws://192.0.2.1:21118", "ws", "192.0.2.1", 21118, "192.0.2.1:21118", "/"},
      {"wss://rendezvous.example/ws/id", "wss", "rendezvous.example", 443, "rendezvous.example", "/ws/id"},
      {"wss://Rendezvous.Example:443/ws/relay?x=1", "wss", "rendezvous.example", 443, "Rendezvous.Example:443",
       "/ws/relay?x=1"},
      {"ws://user:secret@host.example:8080/p", "ws", "host.example", 8080, "host.example:8080", "/p"},
      {"ws://[2001:db8::1]:21118", "ws", "2001:db8::1", 21118, "[2001:db8::1]:21118", "/"},
      {"ws://host.example/a b", "ws", "host.example", 80, "host.example", "/a%20b"},
      // A backslash ends the authority as "/" does, so the "@" after it is the path's (host, path and query as
      // WHATWG URL parsers give them, Node's among them).
      {"ws://u@127.0.0.1:9\\@localhost/ws/id", "ws", "127.0.0.1", 9, "127.0.0.1:9", "/@localhost/ws/id"},
      {"wss://h:1\\x@y/", "wss", "h", 1, "h:1", "/x@y/"},
  };
  for (const Case& c : cases) {
    auto endpoint = parse_websocket_url(c.url);
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().text;
    EXPECT_EQ(endpoint->scheme, c.scheme) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->host_field, c.host_field) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
  }
}

TEST(WebSocketUrl, RefusedUrls) {
  struct Case {
    std::string url, text;
    bool at_once;
  };
  const Case cases[] = {
      {"not a url", "URL error: relative URL without a base", true},
      {"ws://", "URL error: empty host", true},
      {"ws://host:65537/", "URL error: invalid port number", true},
      {"ws://host:0/", "URL error: invalid port number", true},
      {"wss://[2001:db8::1]:0", "URL error: invalid port number", true},
      {"foo:bar", "URL error: No host name in the URL", true},
      {"ws://ho\tst/", "URL error: invalid character in the host", true},
      {"http://host.example/", "URL error: URL scheme not supported", false},
      {"tcp://host.example:1/", "URL error: URL scheme not supported", false},
  };
  for (const Case& c : cases) {
    auto endpoint = parse_websocket_url(c.url);
    ASSERT_FALSE(endpoint) << c.url;
    EXPECT_EQ(endpoint.error().text, c.text) << c.url;
    EXPECT_EQ(endpoint.error().at_once, c.at_once) << c.url;
  }
}

}  // namespace
}  // namespace service::transport
