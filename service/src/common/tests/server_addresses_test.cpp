// Server addresses, the console owner (through Debian's ls) and the tool runner.
#include "service/common/server_addresses.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "service/tools/tools.hpp"
#include "service/config/config.hpp"
#include "service/config/servers.hpp"
#include "service/config/settings.hpp"
#include "service_sandbox.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::common {
using namespace service::tools;
namespace {

class ServerAddressesTest : public service::testing::ServiceSandbox {};

TEST_F(ServerAddressesTest, ApiServerFromTheApiAndTheCustomRendezvousAddress) {
  struct Case {
    std::string api, custom, expected;
  };
  const Case cases[] = {
      {"https://api.example.com:21114/", "", "https://api.example.com"},
      {"http://api.example.com:21114", "", "http://api.example.com:21114"},
      {"https://api.example.com/", "x:1", "https://api.example.com"},
      {"", "192.0.2.1", "http://192.0.2.1:21114"},
      {"", "192.0.2.1:21116", "http://192.0.2.1:21114"},
      {"", "[2001:db8::1]:21116", "http://[2001:db8::1]:21114"},
      {"", "192.0.2.1:0000000000021116", "http://192.0.2.1:21114"},
      {"", "host:port", "http://host:port:21114"},
      {"", "a:1:2", "http://a:1:2:21114"},
      {"", "host:0", "http://host:0:21114"},
      {"", "host:-5", "http://host:-5:21114"},
      {"", "", std::string(kPublicApiServer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api + " | " + c.custom);
    EXPECT_EQ(get_api_server(c.api, c.custom), c.expected);
  }
  config::builtin_settings().set("allow-https-21114", "Y");
  EXPECT_EQ(get_api_server("https://api.example.com:21114/", ""), "https://api.example.com:21114");
  config::builtin_settings().set("register-device", "N");
  EXPECT_EQ(get_api_server("https://api.example.com", "x"), "");
}

TEST_F(ServerAddressesTest, HostAndPortAndTheOfficialServer) {
  EXPECT_EQ(parse_host_port("[2001:db8::1]:80"), (std::pair<std::string, std::int32_t>{"[2001:db8::1]", 80}));
  EXPECT_EQ(parse_host_port("host:+7"), (std::pair<std::string, std::int32_t>{"host", 7}));
  EXPECT_EQ(parse_host_port("host:+00000000000080"), (std::pair<std::string, std::int32_t>{"host", 80}));
  EXPECT_FALSE(parse_host_port("host:2147483648"));
  EXPECT_FALSE(parse_host_port("2001:db8::1"));
  EXPECT_FALSE(parse_host_port("host"));
  EXPECT_EQ(api_address_with_port("host:21116"), "host:21114");
  EXPECT_EQ(api_address_with_port("host"), "host");

  const std::string domain(kOfficialPublicDomain);
  struct Case {
    std::string address;
    bool official;
  };
  const Case cases[] = {{domain, true},
                        {"rs-ny." + domain + ":21116", true},
                        {"RS." + domain + ".", true},
                        {"https://user@api." + domain + ":443/path", true},
                        {"wss://" + domain, true},
                        {"evil" + domain, false},
                        {domain + ".evil.com", false},
                        {"192.0.2.1:21116", false},
                        {"[2001:db8::1]:21116", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_official_public_server(c.address), c.official);
  }
}

// Whatever Node's WHATWG URL cannot parse as a URL with a host, even with "http://" in front, names no official
// server: a port that is not a number or above 65535 makes the whole address unusable. Blanks and control
// characters around the address, and tabs inside it, are not part of it. A host is percent-decoded and lower-cased
// only under the schemes whose hosts are domain names, and names beyond ASCII are mapped to their ASCII form.
TEST_F(ServerAddressesTest, OfficialServerAgreesWithNodesUrlParser) {
  const std::string domain(kOfficialPublicDomain);
  const std::string upper_domain = velmora::ascii_upper(domain);
  const std::vector<std::string> addresses = {domain,
                                              "rs-ny." + domain + ":21116",
                                              "RS." + domain + ".",
                                              "https://user@api." + domain + ":443/path",
                                              "wss://" + domain,
                                              "http://" + domain + "\\path",
                                              "evil" + domain,
                                              domain + ".evil.com",
                                              "192.0.2.1:21116",
                                              "[2001:db8::1]:21116",
                                              "rs." + domain + ":abc",
                                              "rs." + domain + ":21116x",
                                              domain + ":99999",
                                              "http://" + domain + ":65536",
                                              "http://" + domain + ":65535",
                                              "http://" + domain + ":000000000000080",
                                              domain + ":",
                                              "foo://" + domain + ":1",
                                              "foo://" + domain + ":x",
                                              "http://[2001:db8::1]x",
                                              "rs." + domain + ":21116 ",
                                              " rs." + domain + "\t",
                                              "http://rs.parla\tne.net:2\t1116",
                                              "\x01http://" + domain + "\x1f",
                                              "HTTP://RS%2e" + domain,
                                              "http://x%2E" + domain,
                                              "http://x%zz." + domain,
                                              "http://a b." + domain,
                                              "http://a<b." + domain,
                                              "ws://RS." + domain,
                                              "foo://RS." + upper_domain,
                                              "foo://a|b." + domain,
                                              // names beyond ASCII, which the URL rules map before comparing
                                              "https://\uFF50" + domain.substr(1),
                                              "https://rs." + domain.substr(0, domain.find('.')) +
                                                  "\u3002" + std::string(domain.substr(domain.find('.') + 1)),
                                              "https://xn--zca." + domain,
                                              ""};
  std::string lines;
  for (const auto& address : addresses) lines += address + "\n";
  auto node = velmora::testing::run_oracle("official_server.mjs", {domain}, lines);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  const auto official = nlohmann::json::parse(node.out);
  ASSERT_EQ(official.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    EXPECT_EQ(is_official_public_server(addresses[i]), official[i].get<bool>());
  }
}

// The IPv6 test is the written pattern, as Python's regular expressions read it; an address of any length is
// answered (a backtracking engine runs out of stack on a long one).
TEST_F(ServerAddressesTest, Ipv6TextIsTheWrittenPatternForAddressesOfAnyLength) {
  const std::string pattern =
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";
  const std::vector<std::string> texts = {"2001:db8::1", "::1",       "1::",       "a:b",        "a",
                                          "12345:1",     "a:::b",     "a::b::c",   "ABCD:ef01",  "g:1",
                                          "[a:b]:80",    "[a:b]:",    "[a:b]80",   "[a:b]:8a",   "[::1]:80",
                                          "[a]:80",      "[a:b]:+80", "a:b\n",     "[a:b]:80\n", "",
                                          "a:b:c:d:e:f:1:2:3:4"};
  std::string lines;
  for (const auto& text : texts) lines += nlohmann::json(text).dump() + "\n";
  auto python = velmora::testing::run_python(
      "import json, re, sys\n"
      "pattern = re.compile(sys.argv[1], re.ASCII)\n"
      "print(json.dumps([pattern.fullmatch(json.loads(line)) is not None for line in sys.stdin]))\n",
      {pattern}, lines);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const auto matches = nlohmann::json::parse(python.out);
  ASSERT_EQ(matches.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(config::is_ipv6_address_text(texts[i]), matches[i].get<bool>());
  }

  std::string long_address;
  for (int i = 0; i < 100000; ++i) long_address += "a:";
  long_address += "a";
  EXPECT_TRUE(config::is_ipv6_address_text(long_address));
  EXPECT_TRUE(config::is_ipv6_address_text("[" + long_address + "]:21116"));
  EXPECT_EQ(api_address_with_port("[" + long_address + "]:21116"), "[" + long_address + "]:21114");
  EXPECT_FALSE(parse_host_port(long_address));
}

TEST_F(ServerAddressesTest, CachedOptionsKeepTheirFirstValue) {
  config::Config::set_option("api-server", "http://first");
  EXPECT_EQ(get_cached_option("api-server"), "http://first");
  config::Config::set_option("api-server", "http://second");
  EXPECT_EQ(get_cached_option("api-server"), "http://first");
  EXPECT_EQ(get_cached_option("missing"), "");
}

TEST_F(ServerAddressesTest, ConsoleOwnerIsTheThirdColumnOfDebiansLs) {
  const auto console = root() / "dev/console";
  velmora::testing::write_file(console, "");
  ASSERT_EQ(::chown(console.c_str(), 4321, 4321), 0) << "the test runs as root to give the console away";
  EXPECT_EQ(get_console_owner("-n"), "4321");
  std::filesystem::remove(console);
  EXPECT_EQ(get_console_owner("-n"), "");  // ls fails and prints nothing on standard output
}

TEST_F(ServerAddressesTest, ToolsRunFromTheToolDirectoryWithArgumentVectors) {
  const auto tools = dir_.path() / "tools";
  velmora::testing::write_file(tools / "who", "#!/bin/sh\nprintf '%s|' \"$@\"\nexit 3\n");
  ::chmod((tools / "who").c_str(), 0755);
  ::setenv(kToolDirectoryVariable, tools.c_str(), 1);
  auto replaced = run_tool("/usr/bin/who", {"a b", "$(id)", ";"});
  ::unsetenv(kToolDirectoryVariable);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->out, "a b|$(id)|;|");  // one argument each, no shell in between
  EXPECT_EQ(replaced->status, 3);
  EXPECT_FALSE(run_tool("/nonexistent/tool", {}));
  auto system = run_tool("/usr/bin/id", {"-u"});
  ASSERT_TRUE(system);
  EXPECT_EQ(system->out, std::to_string(::getuid()) + "\n");

  EXPECT_EQ(parse_u32("+42"), 42u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("+00000000004294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_FALSE(parse_u32("-1"));
  EXPECT_FALSE(parse_u32(""));
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_fields("  1 \t 2  x "), (std::vector<std::string_view>{"1", "2", "x"}));
}

}  // namespace
}  // namespace service::common
