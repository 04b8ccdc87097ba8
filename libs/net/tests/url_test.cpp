// Reasons and components of the URL parser that the Node comparison cannot show (Node reports one error code).
#include <gtest/gtest.h>

#include "velmora/net/url.hpp"

namespace velmora::net {
namespace {

TEST(UrlTest, RefusalsCarryTheirReason) {
  const std::vector<std::pair<std::string, UrlParseError>> cases = {
      {"10.0.0.1:80", UrlParseError::RelativeUrlWithoutBase},
      {"", UrlParseError::RelativeUrlWithoutBase},
      {"http://", UrlParseError::EmptyHost},
      {"http://user@/", UrlParseError::EmptyHost},
      {"tcp://:11010", UrlParseError::EmptyHost},
      {"http://h:65536", UrlParseError::InvalidPort},
      {"udp://h:1x", UrlParseError::InvalidPort},
      {"http://1.2.3.256", UrlParseError::InvalidIpv4Address},
      {"http://[::1", UrlParseError::InvalidIpv6Address},
      {"tcp://[1::2::3]:1", UrlParseError::InvalidIpv6Address},
      {"http://a b/", UrlParseError::InvalidDomainCharacter},
      {"tcp://a<b:1", UrlParseError::InvalidDomainCharacter},
      // A joiner outside the context the joiner rule allows (non-ASCII hosts are converted, not refused).
      {"http://a\u200d.example/", UrlParseError::IdnaError},
  };
  for (const auto& [text, reason] : cases) {
    auto url = Url::parse(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error(), reason) << text;
  }
}

// Compares whole strings, so any rewording fails here, down to the typographic apostrophe in the
// set-host text.
TEST(UrlTest, ReasonTextsAreFixed) {
  EXPECT_EQ(reason_text(UrlParseError::EmptyHost), "empty host");
  EXPECT_EQ(reason_text(UrlParseError::IdnaError), "invalid international domain name");
  EXPECT_EQ(reason_text(UrlParseError::InvalidPort), "invalid port number");
  EXPECT_EQ(reason_text(UrlParseError::InvalidIpv4Address), "invalid IPv4 address");
  EXPECT_EQ(reason_text(UrlParseError::InvalidIpv6Address), "invalid IPv6 address");
  EXPECT_EQ(reason_text(UrlParseError::InvalidDomainCharacter), "invalid domain character");
  EXPECT_EQ(reason_text(UrlParseError::RelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(reason_text(UrlParseError::RelativeUrlWithCannotBeABaseBase), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(reason_text(UrlParseError::SetHostOnCannotBeABaseUrl),
            "a cannot-be-a-base URL doesn\u2019t have a host to set");
  EXPECT_EQ(reason_text(UrlParseError::Overflow), "URLs more than 4 GB are not supported");
}

TEST(UrlTest, ComponentsOfTunnelUrls) {
  auto tcp = Url::parse("TCP://10.0.0.1:11010");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->as_str(), "tcp://10.0.0.1:11010");
  // tcp is not a special scheme, so its host is kept as opaque text even when it spells an IPv4
  // address; ip_host still yields the address. Code looking for an IP should ask ip_host, not the
  // kind.
  EXPECT_EQ(tcp->host_kind(), HostKind::Opaque);
  ASSERT_TRUE(tcp->ip_host());
  EXPECT_EQ(to_string(*tcp->ip_host()), "10.0.0.1");
  EXPECT_EQ(tcp->port(), 11010);
  EXPECT_EQ(tcp->path(), "");
  // An empty path has a segment list of size zero, whereas an opaque path such as mailto's has no
  // list at all.
  EXPECT_EQ(tcp->path_segments()->size(), 0u);

  auto v6 = Url::parse("udp://[fd00::1]:5");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
  // host_str keeps the brackets of an IPv6 host; the address from ip_host is written without them.
  EXPECT_EQ(v6->host_str(), "[fd00::1]");
  EXPECT_EQ(to_string(*v6->ip_host()), "fd00::1");

  // A non-special host stays as written (opaque), letter case included.
  auto opaque = Url::parse("tcp://Example.COM:1");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host_kind(), HostKind::Opaque);
  EXPECT_FALSE(opaque->ip_host());
  // The same kind of host under a special scheme is classified as IPv4.
  EXPECT_EQ(Url::parse("http://10.0.0.1")->host_kind(), HostKind::Ipv4);

  auto portal = Url::parse("wg://0.0.0.0:11011/10.14.14.0/24");
  ASSERT_TRUE(portal);
  EXPECT_EQ(portal->path(), "/10.14.14.0/24");
  // The slash of the network splits it into two segments, and the leading slash adds no empty one.
  EXPECT_EQ(*portal->path_segments(), (std::vector<std::string>{"10.14.14.0", "24"}));
}

TEST(UrlTest, DefaultPortsOfSpecialSchemes) {
  auto http = Url::parse("http://h:80/");
  ASSERT_TRUE(http);
  // An explicit :80 on http is the default and is dropped, so port() cannot show whether it was
  // written. port_or_known_default fills it back in.
  EXPECT_EQ(http->port(), std::nullopt);
  EXPECT_EQ(http->port_or_known_default(), 80);
  auto wss = Url::parse("wss://h/");
  EXPECT_EQ(wss->port_or_known_default(), 443);
  auto tcp = Url::parse("tcp://h");
  EXPECT_EQ(tcp->port_or_known_default(), std::nullopt);
  EXPECT_EQ(default_port("ftp"), 21);
  // file is a special scheme, yet it has no default port.
  EXPECT_EQ(default_port("file"), std::nullopt);
}

TEST(UrlTest, OpaqueAndHostlessUrls) {
  auto mail = Url::parse("mailto:a@b");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->host_kind(), HostKind::None);
  EXPECT_FALSE(mail->host_str());
  EXPECT_FALSE(mail->path_segments());

  auto empty_host = Url::parse("foo://");
  ASSERT_TRUE(empty_host);
  // Having "//" with nothing after it gives an empty host, which is distinct from None: host_str
  // holds "" here but holds nothing for mailto.
  EXPECT_EQ(empty_host->host_kind(), HostKind::Empty);
  EXPECT_EQ(empty_host->host_str(), "");
}

TEST(UrlTest, EqualityIsBySerialisation) {
  EXPECT_EQ(*Url::parse("HTTP://H:80/a/../b"), *Url::parse("http://h/b"));
  EXPECT_NE(*Url::parse("tcp://h:1"), *Url::parse("tcp://H:1"));
}

TEST(UrlTest, PercentDecodeKeepsWhatIsNoEscape) {
  // Decoding is a single pass over bytes. In %%41 the first % is not followed by two hex digits,
  // so it is copied and the scan moves on one character, where %41 gives A. %ff yields one raw
  // byte, so the result need not be valid UTF-8.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"p%40ss", "p@ss"},      {"%E2%82%AC", "\xE2\x82\xAC"}, {"%4", "%4"},   {"%zz1", "%zz1"},
      {"%%41", "%A"},          {"a%2", "a%2"},                 {"%", "%"},     {"%ff", "\xff"},
      {"100%25", "100%"},      {"", ""},
  };
  for (const auto& [input, decoded] : cases) EXPECT_EQ(percent_decode(input), decoded) << input;
}

}  // namespace
}  // namespace velmora::net
