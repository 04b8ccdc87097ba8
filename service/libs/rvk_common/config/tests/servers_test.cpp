// Rendezvous server choice, proxy settings, WebSocket URLs and IPC paths.
#include "service/config/servers.hpp"

#include "service/config/app_name.hpp"
#include "service/config/settings.hpp"
#include "oracle_util.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

class ServersTest : public StoreTest {};

TEST_F(ServersTest, RendezvousServerChoice) {
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{std::string(kBuiltinRendezvousServer)}));
  EXPECT_EQ(Config::get_rendezvous_server(), std::string(kBuiltinRendezvousServer) + ":21116");
  Config2 record;
  record.rendezvous_server = "stored.example.com:1";
  Config2::set(record);
  EXPECT_EQ(Config::get_rendezvous_server(), "stored.example.com:1");
  Config::set_option("custom-rendezvous-server", "custom.example.com");
  EXPECT_EQ(Config::get_rendezvous_server(), "custom.example.com:21116");
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{"custom.example.com"}));
  Config::set_option("custom-rendezvous-server", "2001:db8::1");
  EXPECT_EQ(Config::get_rendezvous_server(), "2001:db8::1");
}

TEST_F(ServersTest, RendezvousServerListNeedsASerialAboveThree) {
  Config::set_option("rendezvous-servers", "a.example.com, b.example.com,single");
  Config2 record = Config2::get();
  record.serial = 3;
  Config2::set(record);
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{std::string(kBuiltinRendezvousServer)}));
  record = Config2::get();
  record.serial = 4;
  Config2::set(record);
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{"a.example.com", " b.example.com"}));
  Config::set_option("rendezvous-servers", "one,two");
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{std::string(kBuiltinRendezvousServer)}));
}

TEST_F(ServersTest, ProxySettings) {
  EXPECT_FALSE(Config::get_socks());
  default_settings().set("proxy-url", "http://default:3128");
  EXPECT_EQ(*Config::get_socks(), (Socks5Server{"http://default:3128", "", ""}));
  // Without default user name and password the defaults do not equal these settings, so they are stored.
  Config::set_socks(Socks5Server{"http://default:3128", "", ""});
  EXPECT_TRUE(Config2::get().socks);
  Config::set_socks(std::nullopt);
  std::filesystem::remove(config_file("2"));
  // Equal to all three defaults while none is stored: nothing is written.
  default_settings().set("proxy-username", "du");
  default_settings().set("proxy-password", "dp");
  Config::set_socks(Socks5Server{"http://default:3128", "du", "dp"});
  EXPECT_FALSE(exists(config_file("2")));
  EXPECT_FALSE(Config2::get().socks);
  Config::set_socks(Socks5Server{"http://mine:3128", "me", "pw"});
  EXPECT_EQ(*Config::get_socks(), (Socks5Server{"http://mine:3128", "me", "pw"}));
  std::filesystem::remove(config_file("2"));
  Config::set_socks(Socks5Server{"http://mine:3128", "me", "pw"});
  EXPECT_FALSE(exists(config_file("2")));
  Config::set_socks(std::nullopt);
  EXPECT_FALSE(Config2::get().socks);
  EXPECT_FALSE(Config2::load().socks);
  override_settings().set("proxy-url", "socks5://forced:1080");
  EXPECT_EQ(*Config::get_socks(), (Socks5Server{"socks5://forced:1080", "", ""}));
  Config::set_socks(Socks5Server{"x", "", ""});
  EXPECT_FALSE(Config2::get().socks);
}

TEST_F(ServersTest, WebSocketUrls) {
  struct Case {
    const char* address;
    const char* expected;
  } cases[] = {
      {"192.0.2.1:21116", "ws://192.0.2.1:21118"},
      {"192.0.2.1:21115", "ws://192.0.2.1:21118"},
      {"192.0.2.1:21117", "ws://192.0.2.1:21119"},
      {"[2001:db8::1]:21117", "ws://[2001:db8::1]:21119"},
      {"name.example.com:21116", "ws://name.example.com/ws/id"},
      {"name.example.com:21117", "ws://name.example.com/ws/relay"},
      {"name.example.com:+21117", "ws://name.example.com/ws/relay"},
      {"192.0.2.1:0000000021116", "ws://192.0.2.1:21118"},
      {"name.example.com:+000000000021117", "ws://name.example.com/ws/relay"},
      {"name.example.com:2147483647", "ws://name.example.com/ws/relay"},
      {"name.example.com:2147483648", "name.example.com:2147483648"},
      {"name.example.com:-21117", "name.example.com:-21117"},
      {"2001:db8::1", "2001:db8::1"},
      {"name.example.com", "name.example.com"},
      {"name.example.com:0", "name.example.com:0"},
      {"name.example.com:port", "name.example.com:port"},
      {"a:b:c", "a:b:c"},
      {"ws://already", "ws://already"},
      {"wss://already", "wss://already"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_websocket_url(c.address), c.address) << "websockets not allowed";
  Config::set_option("allow-websocket", "Y");
  for (const auto& c : cases) EXPECT_EQ(get_websocket_url(c.address), c.expected) << c.address;
  Config::set_option("api-server", "https://api.example.com");
  EXPECT_EQ(get_websocket_url("name.example.com:21116"), "wss://name.example.com/ws/id");
  EXPECT_EQ(get_websocket_url("192.0.2.1:21116"), "ws://192.0.2.1:21118");
  // The rendezvous server's own port decides which endpoint an address is.
  Config::set_option("custom-rendezvous-server", "rs.example.com:30000");
  EXPECT_EQ(get_websocket_url("192.0.2.1:29999"), "ws://192.0.2.1:30002");
}

TEST_F(ServersTest, AddressHelpers) {
  EXPECT_TRUE(is_ipv6_address_text("2001:db8::1"));
  EXPECT_TRUE(is_ipv6_address_text("[2001:db8::1]:80"));
  EXPECT_FALSE(is_ipv6_address_text("[2001:db8::1]"));
  EXPECT_TRUE(is_ipv4_address_text("255.255.255.255:1"));
  EXPECT_FALSE(is_ipv4_address_text("256.1.1.1"));
  EXPECT_EQ(address_with_port("h:2147483647"), (std::pair<std::string, std::int32_t>{"h", 2147483647}));
  EXPECT_FALSE(address_with_port("h:2147483648"));
  EXPECT_FALSE(address_with_port("h:-1"));
  EXPECT_FALSE(address_with_port("2001:db8::1"));
}

// The IPv4 test is the written pattern, as Python's regular expressions read it; a port of any length is answered
// (a backtracking engine runs out of stack on a long one).
TEST_F(ServersTest, Ipv4TextIsTheWrittenPatternForPortsOfAnyLength) {
  const std::string pattern =
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
  const std::vector<std::string> texts = {
      "1.2.3.4",      "0.0.0.0",       "255.255.255.255", "256.1.1.1",     "1.2.3.256",    "249.250.199.200",
      "260.1.1.1",    "300.1.1.1",     "099.009.000.1",   "1999.1.1.1",    "1.2.3.0255",   "01.2.3.4",
      "1.2.3",        "1.2.3.4.5",     "1..2.3",          ".1.2.3",        "1.2.3.",       "1.2.3.4:80",
      "1.2.3.4:",     "1.2.3.4:+80",   "1.2.3.4:8a",      "1.2.3.4:80:1",  "1.2.3.4::80",  "1.2.3.4:0",
      "1.2.3.4\n",    "1.2.3.4:80\n",  " 1.2.3.4",        "1.2.3.4 ",      "a.b.c.d",      "1.2.3.4:\xd9\xa1",
      "1.2.3.\xd9\xa1", "",              "1.2.3.4/24",      "[1.2.3.4]:80",  "1,2,3,4",      "25.26.27.28:0065535"};
  const auto answers = python_fullmatch_groups(pattern, texts);
  ASSERT_EQ(answers.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(is_ipv4_address_text(texts[i]), !answers[i].is_null());
  }

  const std::string long_port(200000, '9');
  EXPECT_TRUE(is_ipv4_address_text("192.0.2.1:" + long_port));
  EXPECT_FALSE(is_ipv4_address_text("192.0.2.1:" + long_port + "x"));
  // Leading zeros keep the port in range, so such an address reaches the IPv4 test through the WebSocket rule.
  Config::set_option("allow-websocket", "Y");
  EXPECT_EQ(get_websocket_url("192.0.2.1:" + std::string(200000, '0') + "80"), "ws://192.0.2.1:82");
}

TEST_F(ServersTest, ProxyEndpointTexts) {
  Proxy https{Proxy::Kind::Https, "proxy.example.com", "", 0, std::nullopt};
  EXPECT_EQ(url_authority_with_default_port(https), "proxy.example.com:443");
  EXPECT_EQ(display_to_string(https), "proxy.example.com");
  Proxy http{Proxy::Kind::Http, "proxy.example.com:8080", "", 0, std::nullopt};
  EXPECT_EQ(url_authority_with_default_port(http), "proxy.example.com:8080");
  EXPECT_EQ(display_to_string(http), "proxy.example.com");
  http.host = "proxy.example.com";
  EXPECT_EQ(url_authority_with_default_port(http), "proxy.example.com:80");
  http.host = "2001:db8::1";
  EXPECT_EQ(url_authority_with_default_port(http), "2001:db8::1");
  Proxy socks{Proxy::Kind::Socks5, "", "2001:db8::2", 1080, std::nullopt};
  EXPECT_EQ(url_authority_with_default_port(socks), "[2001:db8::2]:1080");
  EXPECT_EQ(display_to_string(socks), "2001:db8::2");
  EXPECT_EQ(build_http_connect_request(http, "target.example.com", 443),
            "CONNECT target.example.com:443 HTTP/1.1\r\nHost: target.example.com:443\r\n\r\n");
  proxy_set_credentials(http, "user", "pa:ss");
  proxy_set_credentials(http, "Aladdin", "open sesame");
  EXPECT_EQ(build_http_connect_request(http, "[2001:db8::3]", 22),
            "CONNECT [2001:db8::3]:22 HTTP/1.1\r\nHost: [2001:db8::3]:22\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST_F(ServersTest, IpcPaths) {
  facts_->euid = 501;
  set_product_app_name();
  const auto tmp = dir_.path() / "root/tmp";
  EXPECT_EQ(Config::ipc_path(""), tmp / "Velmora-501/ipc");
  EXPECT_EQ(Config::ipc_path("_service"), tmp / "Velmora-service/ipc_service");
  struct Case {
    const char* postfix;
    bool service;
  } cases[] = {{"_service", true}, {"_uinput_", true}, {"_uinput_1", true}, {"_uinput", false},
               {"_service2", false}, {"_cm", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Config::ipc_dir_for_uid(501, c.postfix), tmp / (c.service ? "Velmora-service" : "Velmora-501")) << c.postfix;
  }
  velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>());
  EXPECT_EQ(Config::ipc_dir_for_uid(0, ""), "/tmp/Velmora-0");
}

}  // namespace
}  // namespace service::config::testing
