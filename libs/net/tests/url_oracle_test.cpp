// The URL parser against Node's built-in WHATWG URL class on one table of texts: both must accept or refuse the
// same texts, and for accepted ones the serialisation and the components must agree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/net/url.hpp"
#include "velmora/testing/oracle.hpp"

namespace velmora::net {
namespace {

const std::vector<std::string> kUrls = {
    // The node's own non-special schemes.
    "tcp://0.0.0.0:11010",
    "udp://[::]:11010",
    "TCP://10.0.0.1:11010",
    "wg://192.168.1.1:11011/",
    "ring://5f8c3f0e-7e0a-4b51-9d0c-1b2a3c4d5e6f",
    "quic://example.com:11012",
    "txt://et.example.com",
    "tcp://Example.COM:1",
    "udp://h%41/",
    "socks5://0.0.0.0:1080",
    "unix:///tmp/tw.sock",
    "foo://",
    "foo:/.//p",
    "foo://user:pa ss@host/p?q r#f g",
    "a:b?c d",
    "mailto:someone@example.com",
    "tcp://[fe80::1%25eth0]:1",
    "foo://ho st/",
    "foo://h:99999",
    "foo://[::1",
    "x://%00/",
    "tcp://10.0.0.1:11010/..//a/./b",
    // Special schemes: default ports, case, dot segments, percent-encoding, IPv4 forms.
    "http://example.com:80/",
    "HTTP://EXAMPLE.com:80/a/./b/../c?x y#z w",
    "https://example.com:443",
    "https://example.com:8443/p",
    "ws://h:80/x",
    "wss://h:443/x",
    "ftp://h:21/",
    "http://h/a^b{}`|",
    "http://h/%2e%2E/x",
    "http://h/a/%2e",
    "http://h?q='x'",
    "ws://h?q='x'",
    "http://0x7f.1/",
    "http://127.1/",
    "http://0300.0250.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.256/",
    "http://1.2.3.4.5/",
    "http://999999999999/",
    "http://1.2.3.4./",
    "http://a.1/",
    "http://ex%41mple.com/",
    "http://exa mple.com/",
    "http://h%/",
    "http://user@/",
    "http://:80/",
    "http://",
    "http:///h/x",
    "http:\\\\h\\a\\b",
    "http://u:p@h:1/",
    "http://@h/",
    "http://h:65535/",
    "http://h:65536/",
    "http://h:8x/",
    "http://h:/",
    "  http://h/\t\n  ",
    // IPv6 hosts.
    "http://[::1]/",
    "http://[0:0:0:0:0:0:0:1]:8080/",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[::ffff:1.2.3.4]/",
    "wg://[::ffff:1.2.3.4]:1",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1.2.3]/",
    "http://[::01.2.3.4]/",
    "http://[:1]/",
    "http://[1::2::3]/",
    "http://[fe80::1%25eth0]/",
    // file URLs.
    "file:///etc/hosts",
    "file://localhost/etc",
    "file://host/share/x",
    "file:///C|/x",
    "file:c:/x/../..",
    // IDNA needs UTS #46; refused on both sides for an invalid ACE label.
    "http://xn--abc.com/",
    "http://b\u00fccher.example/",
    "https://B%C3%BCcher.Example:8443/p",
    "http://\u4f8b\u3048\u3002jp/",
    "ws://fa\u00df.de/",
    "tcp://b\u00fccher.example:1",
    // Relative references must fail without a base.
    "10.0.0.1:80",
    "/path/only",
    "//host/x",
    "?q",
    "#f",
    "",
    "1tcp://h/",
};

// The whole table travels to the oracle as one JSON array, and answers are matched to inputs by
// position alone.
TEST(UrlOracleTest, AgreesWithNodeUrl) {
  auto oracle = velmora::testing::run_oracle("url_oracle.mjs", {}, nlohmann::json(kUrls).dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto results = nlohmann::json::parse(oracle.out);
  // Must hold before the loop, since a missing answer would pair later inputs with the wrong
  // result.
  ASSERT_EQ(results.size(), kUrls.size());
  for (std::size_t i = 0; i < kUrls.size(); ++i) {
    const auto& node = results[i];
    auto ours = Url::parse(kUrls[i]);
    SCOPED_TRACE("input: " + kUrls[i]);
    // A disagreement here ends the whole test, because the checks below need a value on both
    // sides; component mismatches further down are collected and the loop goes on. The message is
    // built on failure only, and picks the branch that matches what we hold.
    ASSERT_EQ(ours.has_value(), node["ok"].get<bool>())
        << (ours ? "we accepted " + ours->as_str() : "we refused: " + std::string(reason_text(ours.error())));
    // Both sides refused, so there are no components to compare.
    if (!ours) continue;
    EXPECT_EQ(ours->as_str(), node["href"].get<std::string>());
    // Node's protocol includes the colon, our scheme does not.
    EXPECT_EQ(ours->scheme() + ":", node["protocol"].get<std::string>());
    EXPECT_EQ(ours->username(), node["username"].get<std::string>());
    EXPECT_EQ(ours->password(), node["password"].get<std::string>());
    EXPECT_EQ(ours->host_str().value_or(""), node["hostname"].get<std::string>());
    // A default port is dropped in parsing: http with :80 yields no port here and "" in Node.
    EXPECT_EQ(ours->port() ? std::to_string(*ours->port()) : "", node["port"].get<std::string>());
    EXPECT_EQ(ours->path(), node["pathname"].get<std::string>());
    // Node's search is "" for a missing query and for a bare "?", so both are folded to "" before
    // comparing. The href check above still sees the difference, as the serialisation keeps the
    // "?". The fragment below is treated the same way.
    std::string search = ours->query() && !ours->query()->empty() ? "?" + *ours->query() : "";
    EXPECT_EQ(search, node["search"].get<std::string>());
    std::string hash = ours->fragment() && !ours->fragment()->empty() ? "#" + *ours->fragment() : "";
    EXPECT_EQ(hash, node["hash"].get<std::string>());
  }
}

}  // namespace
}  // namespace velmora::net
