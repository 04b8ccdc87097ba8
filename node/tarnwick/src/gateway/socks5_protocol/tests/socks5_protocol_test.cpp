#include "tarnwick/gateway/socks5_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::gateway::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Socks5Greeting, DecidesAsSoonAsTheBytesAllow) {
  struct Case {
    Bytes bytes;
    Decoded<Greeting>::State state;
    std::size_t size;  // needed in all, or taken
    Bytes methods;
    std::array<std::uint8_t, 2> answer;
  };
  using S = Decoded<Greeting>::State;
  const Case cases[] = {
      {{}, S::Incomplete, 2, {}, {}},
      {of({5}), S::Incomplete, 2, {}, {}},
      {of({5, 2, 0}), S::Incomplete, 4, {}, {}},
      {of({5, 1, 0}), S::Complete, 3, of({0}), {5, 0}},
      {of({5, 0}), S::Complete, 2, {}, {5, 0xFF}},           // no method offered: none acceptable
      {of({5, 1, 2}), S::Complete, 3, of({2}), {5, 0xFF}},     // only username/password
      {of({5, 2, 2, 0, 9, 9}), S::Complete, 4, of({2, 0}), {5, 0}},  // the request's bytes stay unread
      {of({4, 1, 0}), S::Refused, 0, {}, {}},
      {of({4}), S::Refused, 0, {}, {}},  // one byte is enough to refuse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = decode_greeting(c.bytes);
    EXPECT_EQ(d.state, c.state);
    if (d.refused()) {
      EXPECT_EQ(d.fault, DecodeFault::UnsupportedVersion);
      EXPECT_EQ(d.offending, c.bytes[0]);
      continue;
    }
    EXPECT_EQ(d.size, c.size);
    if (d.complete()) {
      EXPECT_EQ(d.value.methods, c.methods);
      EXPECT_EQ(method_reply(d.value), c.answer);
    }
  }
  Bytes all_methods = of({5, 255});
  for (int i = 0; i < 255; ++i) all_methods.push_back(static_cast<std::uint8_t>(i + 1));
  const auto d = decode_greeting(all_methods);
  ASSERT_TRUE(d.complete());
  EXPECT_EQ(d.value.methods.size(), 255u);
  EXPECT_EQ(method_reply(d.value)[1], 0xFF);  // 1..255: no 0
}

TEST(Socks5Request, DestinationsAndRefusals) {
  using velmora::net::parse_socket_addr;
  struct Case {
    Bytes bytes;
    std::string target;  // text of a complete request, or "" for a refusal / incomplete
    std::optional<DecodeFault> fault;
    std::size_t needed = 0;  // incomplete: bytes in all
  };
  Bytes long_name = of({5, 1, 0, 3, 255});
  for (int i = 0; i < 255; ++i) long_name.push_back('a');
  Bytes long_name_cut(long_name.begin(), long_name.begin() + 15);  // ten name bytes, then the client closed
  long_name.push_back(0);
  long_name.push_back(80);
  const Case cases[] = {
      {of({5, 1, 0, 1, 0xC0, 0, 2, 1, 1, 0xBB}), "192.0.2.1:443", {}},
      {of({5, 1, 7, 1, 0xC0, 0, 2, 1, 1, 0xBB}), "192.0.2.1:443", {}},  // RSV not checked
      {of({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}), "[2001:db8::1]:443", {}},
      {of({5, 1, 0, 3, 6, 'm', 'y', 'h', 'o', 's', 't', 1, 0xBB}), "myhost:443", {}},
      {of({5, 1, 0, 3, 0, 0, 80}), ":80", {}},  // an empty name is read; its lookup fails later
      {of({5, 1, 0, 3, 9, '1', '9', '2', '.', '0', '.', '2', '.', '7', 0, 80}), "192.0.2.7:80", {}},
      {of({5, 1, 0, 3, 2, 0xC3, 0xA9, 0, 80}), "\xC3\xA9:80", {}},
      {long_name, std::string(255, 'a') + ":80", {}},
      {of({4, 1, 0, 1}), "", DecodeFault::UnsupportedVersion},
      {of({5, 2, 0, 1}), "", DecodeFault::CommandNotSupported},
      {of({5, 3}), "", DecodeFault::CommandNotSupported},  // refused before any destination byte
      {of({5, 0, 0, 1}), "", DecodeFault::CommandNotSupported},
      {of({5, 0xFF, 0, 1}), "", DecodeFault::CommandNotSupported},
      {of({5, 1, 0, 2}), "", DecodeFault::UnknownAddressType},
      {of({5, 1, 0, 0xFF, 1, 2, 3}), "", DecodeFault::UnknownAddressType},
      {of({5, 1, 0, 3, 2, 0xFF, 0xFE, 0, 80}), "", DecodeFault::DomainNotUtf8},
      {of({5, 1, 0, 3, 3, 0xED, 0xA0, 0x80, 0, 80}), "", DecodeFault::DomainNotUtf8},  // a surrogate
      {of({5, 1, 0}), "", {}, 4},
      {of({5, 1, 0, 1, 1, 2}), "", {}, 10},
      {of({5, 1, 0, 4}), "", {}, 22},
      {of({5, 1, 0, 3}), "", {}, 7},
      {long_name_cut, "", {}, 4 + 1 + 255 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = decode_request(c.bytes);
    if (c.fault) {
      ASSERT_TRUE(d.refused());
      EXPECT_EQ(d.fault, *c.fault);
    } else if (!c.target.empty()) {
      ASSERT_TRUE(d.complete());
      EXPECT_EQ(d.size, c.bytes.size());
      EXPECT_EQ(target_addr_text(d.value.target), c.target);
      EXPECT_EQ(d.value.address_type, c.bytes[3]);
    } else {
      ASSERT_TRUE(d.incomplete());
      EXPECT_EQ(d.size, c.needed);
    }
  }
  // Every proper prefix of a complete request asks for more, never for less than the whole.
  const Bytes v6 = of({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB});
  for (std::size_t n = 0; n < v6.size(); ++n) {
    const auto d = decode_request(std::span<const std::uint8_t>(v6.data(), n));
    ASSERT_TRUE(d.incomplete()) << n;
    EXPECT_GT(d.size, n);
    EXPECT_LE(d.size, v6.size());
  }
}

TEST(Socks5Reply, BytesPerCodeAndFamily) {
  const auto zero = velmora::net::parse_socket_addr("0.0.0.0:0").value();
  const std::pair<ReplyCode, int> codes[] = {
      {ReplyCode::Succeeded, 0},         {ReplyCode::GeneralFailure, 1},      {ReplyCode::ConnectionNotAllowed, 2},
      {ReplyCode::NetworkUnreachable, 3}, {ReplyCode::HostUnreachable, 4},    {ReplyCode::ConnectionRefused, 5},
      {ReplyCode::ConnectionTimeout, 6},  {ReplyCode::TtlExpired, 6},         {ReplyCode::CommandNotSupported, 7},
      {ReplyCode::AddressTypeNotSupported, 8},
  };
  for (const auto& [code, byte] : codes) {
    EXPECT_EQ(build_reply(code, zero), of({5, byte, 0, 1, 0, 0, 0, 0, 0, 0})) << reply_name(code);
  }
  EXPECT_EQ(build_reply(ReplyCode::Succeeded, velmora::net::parse_socket_addr("127.0.0.1:258").value()),
            of({5, 0, 0, 1, 127, 0, 0, 1, 1, 2}));
  const auto v6 = build_reply(ReplyCode::TtlExpired, velmora::net::parse_socket_addr("[2001:db8::7]:443").value());
  EXPECT_EQ(v6, of({5, 6, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0xBB}));
}

}  // namespace
}  // namespace tarnwick::gateway::socks5
