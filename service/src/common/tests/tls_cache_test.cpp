#include "service/common/tls_cache.hpp"

#include "service/config/config.hpp"
#include "service_sandbox.hpp"

namespace service::common {
namespace {

class TlsCacheTest : public service::testing::ServiceSandbox {
 protected:
  void TearDown() override {
    reset_tls_cache();
    ServiceSandbox::TearDown();
  }
};

TEST_F(TlsCacheTest, KeyIsTheAuthorityAsWritten) {
  struct Case {
    std::string_view url, key;
  };
  const Case cases[] = {{"wss://user:pw@host.example:443/path?q=1", "host.example:443"},
                        {"https://host.example/x", "host.example"},
                        {"https://a@b@host:8443?x", "host:8443"},
                        {"host:21116", "host:21116"},
                        {"https://[2001:db8::1]:443/", "[2001:db8::1]:443"},
                        // an "@" after the authority is the path's or the query's, not user information
                        {"https://a.example/p?u@b.example", "a.example"},
                        {"wss://u@h:1/p@q", "h:1"},
                        {"https://a.example?x@b.example:443", "a.example"},
                        // "#" and a backslash end the authority too (WHATWG URL parsers: host a.example)
                        {"https://a.example#x@b.example:443", "a.example"},
                        {"wss://a.example#x@b.example", "a.example"},
                        {"https://a.example\\@b.example/", "a.example"},
                        {"wss://u@a.example:1\\x@b.example:2/", "a.example:1"}};
  for (const Case& c : cases) EXPECT_EQ(tls_cache_key(c.url), c.key) << c.url;
}

TEST_F(TlsCacheTest, AnAtSignInTheQueryDoesNotFileTheChoiceUnderAnotherHost) {
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  tls_cache_upsert("https://self-signed.example/login?next=x@bank.example", TlsType::BuiltinTls, true);
  EXPECT_EQ(tls_cache_get_type("https://bank.example/"), std::nullopt);
  EXPECT_EQ(tls_cache_get_accept_invalid("https://bank.example/"), std::nullopt);
  EXPECT_EQ(tls_cache_get_accept_invalid("https://self-signed.example/"), true);
}

TEST_F(TlsCacheTest, PlainUrlsNeverEnterAndTheCertificateChoiceNeedsTheOption) {
  EXPECT_EQ(tls_cache_get_type("http://host:8443"), TlsType::Plain);
  EXPECT_EQ(tls_cache_get_type("ws://host:8443"), TlsType::Plain);
  EXPECT_EQ(tls_cache_get_type("HTTP://host:8443"), std::nullopt);  // the prefix test is case-sensitive
  tls_cache_upsert("http://plain:80", TlsType::NativeTls, true);
  EXPECT_EQ(tls_cache_get_type("https://plain:80"), std::nullopt);

  tls_cache_upsert("https://user@host:8443/api/x", TlsType::BuiltinTls, true);
  EXPECT_EQ(tls_cache_get_type("wss://host:8443/ws"), TlsType::BuiltinTls);
  EXPECT_EQ(tls_cache_get_type("https://host:8443/other"), TlsType::BuiltinTls);
  EXPECT_EQ(tls_cache_get_type("https://host/other"), std::nullopt);
  EXPECT_EQ(tls_cache_get_accept_invalid("https://host:8443"), false);  // option off: known, false
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls_cache_get_accept_invalid("https://host:8443"), true);
  EXPECT_EQ(tls_cache_get_accept_invalid("https://host"), std::nullopt);
  EXPECT_EQ(tls_cache_get_accept_invalid("http://host:8443"), false);

  reset_tls_cache();
  EXPECT_EQ(tls_cache_get_type("https://host:8443"), std::nullopt);
  EXPECT_EQ(tls_cache_get_accept_invalid("https://host:8443"), std::nullopt);
}

}  // namespace
}  // namespace service::common
