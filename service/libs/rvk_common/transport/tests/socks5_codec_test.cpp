// The SOCKS5 client's requests and the decoders of the proxy's replies (RFC 1928, RFC 1929).
#include <gtest/gtest.h>

#include "service/transport/socks5.hpp"

namespace service::transport {
namespace {

TEST(Socks5Codec, Requests) {
  EXPECT_EQ(socks5_greeting(false), (velmora::Bytes{5, 1, 0}));
  // The second byte counts the methods that follow: with credentials the client offers 0 (no
  // authentication) and 2 (user name and password), so the proxy may still pick either.
  EXPECT_EQ(socks5_greeting(true), (velmora::Bytes{5, 2, 0, 2}));
  EXPECT_EQ(*socks5_password_request({"ab", "c"}), (velmora::Bytes{1, 2, 'a', 'b', 1, 'c'}));
  // The port goes out high byte first: 21116 = 0x52 * 256 + 0x7c. The fourth byte, 1, marks an
  // IPv4 address of four bytes.
  EXPECT_EQ(*socks5_connect_request({asio::ip::make_address("192.0.2.1"), 21116}),
            (velmora::Bytes{5, 1, 0, 1, 192, 0, 2, 1, 0x52, 0x7c}));
  velmora::Bytes v6{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  EXPECT_EQ(*socks5_connect_request({asio::ip::make_address("2001:db8::1"), 80}), v6);
  // A host name travels as type 3 with a length byte (9 here) and no terminator, left for the
  // proxy to resolve; 443 becomes 1, 0xbb.
  EXPECT_EQ(*socks5_connect_request({std::string("a.example"), 443}),
            (velmora::Bytes{5, 1, 0, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 1, 0xbb}));
}

TEST(Socks5Codec, FieldsLongerThan255BytesAreRefusedNotCut) {
  // 256 is the first length that does not fit the one-byte length field: cast to a byte it would
  // be 0, and the proxy would read the text itself as the fields after it.
  const std::string long_text(256, 'x');
  auto user = socks5_password_request({long_text, "p"});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message, "SOCKS5 user name longer than 255 bytes");
  auto password = socks5_password_request({"u", long_text});
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message, "SOCKS5 password longer than 255 bytes");
  auto name = socks5_connect_request({long_text, 1});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "SOCKS5 target host name longer than 255 bytes");
  // 255 is the largest length that fits, and both fields may reach it in the same request.
  EXPECT_TRUE(socks5_password_request({std::string(255, 'u'), std::string(255, 'p')}));
  EXPECT_TRUE(socks5_connect_request({std::string(255, 'n'), 1}));
}

TEST(Socks5Codec, MethodAndPasswordReplies) {
  struct Case {
    std::array<uint8_t, 2> reply;
    // Has to match the flag given to the greeting, since it decides which methods count as
    // offered: 0 either way, 2 only when true.
    bool with_credentials;
    std::string error;  // empty: accepted
  };
  // 0xff was not offered either, yet it has a text of its own, so the decoder must tell it apart
  // from other methods that were not offered.
  const Case cases[] = {
      {{5, 0}, false, ""},
      {{5, 0}, true, ""},
      {{5, 2}, true, ""},
      {{5, 2}, false, "the SOCKS5 proxy chose an authentication method that was not offered"},
      {{5, 1}, true, "the SOCKS5 proxy chose an authentication method that was not offered"},
      {{5, 0xff}, true, "the SOCKS5 proxy accepts none of the offered authentication methods"},
      {{4, 0}, false, "invalid SOCKS5 response version"},
  };
  for (const Case& c : cases) {
    auto choice = decode_socks5_method_choice(c.reply, c.with_credentials);
    if (c.error.empty()) {
      // The cast prints the method as a number; a bare uint8_t would be streamed as a character.
      ASSERT_TRUE(choice) << int(c.reply[1]);
      EXPECT_EQ(*choice, c.reply[1]);
    } else {
      ASSERT_FALSE(choice) << int(c.reply[1]);
      EXPECT_EQ(choice.error().message, c.error);
    }
  }
  EXPECT_TRUE(decode_socks5_password_reply(std::array<uint8_t, 2>{1, 0}));
  EXPECT_EQ(decode_socks5_password_reply(std::array<uint8_t, 2>{1, 1}).error().message,
            "SOCKS5 username/password authentication failed");
  // This reply carries the version of the password exchange, 1, not SOCKS version 5, so {5, 0} is
  // refused although its status byte says success.
  EXPECT_EQ(decode_socks5_password_reply(std::array<uint8_t, 2>{5, 0}).error().message,
            "invalid SOCKS5 authentication response version");
}

TEST(Socks5Codec, ConnectReplies) {
  // The decoder has three outcomes: an error, a request for more bytes, or the bound address. In
  // the second, total is the length of the whole reply, not of what is still to come.
  auto step = [](velmora::Bytes bytes) { return decode_socks5_connect_reply(bytes); };
  // Too short: the length is known from the fifth byte on.
  EXPECT_EQ(std::get<Socks5ReplyNeedsMore>(*step({5, 0, 0})).total, 5u);
  // Four header bytes, four of address and two of port make 10; with an IPv6 address it is 4 + 16
  // + 2 = 22.
  EXPECT_EQ(std::get<Socks5ReplyNeedsMore>(*step({5, 0, 0, 1, 127})).total, 10u);
  EXPECT_EQ(std::get<Socks5ReplyNeedsMore>(*step({5, 0, 0, 4, 0})).total, 22u);
  // For a name the fifth byte is its length: 4 + 1 + 3 + 2 = 10.
  EXPECT_EQ(std::get<Socks5ReplyNeedsMore>(*step({5, 0, 0, 3, 3})).total, 10u);

  auto v4 = step({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  ASSERT_TRUE(v4);
  const auto& bound = std::get<Socks5Bound>(*v4);
  EXPECT_EQ(std::get<asio::ip::address>(bound.host), asio::ip::make_address("127.0.0.1"));
  // 0x1f * 256 + 0x90 = 7936 + 144 = 8080.
  EXPECT_EQ(bound.port, 8080);
  auto name = step({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1});
  ASSERT_TRUE(name);
  EXPECT_EQ(std::get<std::string>(std::get<Socks5Bound>(*name).host), "abc");

  struct Failure {
    velmora::Bytes bytes;
    std::string message;
  };
  // Errors are reported as soon as the deciding byte is there: two bytes suffice for a bad version
  // or a failure code, three for the reserved byte, so a refused connect does not wait for an
  // address.
  const Failure failures[] = {
      {{5, 1}, "general SOCKS server failure"},          {{5, 2}, "connection not allowed by ruleset"},
      {{5, 3}, "network unreachable"},                   {{5, 4}, "host unreachable"},
      {{5, 5}, "connection refused"},                    {{5, 6}, "TTL expired"},
      {{5, 7}, "command not supported"},                 {{5, 8}, "address type not supported"},
      {{5, 9}, "unknown SOCKS5 reply code 9"},           {{4, 0}, "invalid SOCKS5 response version"},
      {{5, 0, 1}, "invalid reserved byte in the SOCKS5 reply"},
      {{5, 0, 0, 2, 0}, "invalid address type in the SOCKS5 reply"},
  };
  for (const Failure& f : failures) {
    auto r = step(f.bytes);
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().message, f.message);
  }
}

}  // namespace
}  // namespace service::transport
