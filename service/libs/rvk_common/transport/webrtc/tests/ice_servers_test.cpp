#include "service/webrtc/ice_servers.hpp"

#include <gtest/gtest.h>

#include "velmora/log/capture.hpp"

namespace service::webrtc {
namespace {

const IceServerSettings kSettings;

IceServer builtin() { return IceServer{kSettings.builtin_stun_urls, {}, {}}; }
IceServer entry(std::string url, std::string user = {}, std::string pass = {}) {
  return IceServer{{std::move(url)}, std::move(user), std::move(pass)};
}

TEST(IceServersFromOption, EmptyOptionGivesTheBuiltInEntry) {
  for (std::string_view option : {"", "  ", ",", "not a url", "http://example.com"}) {
    velmora::log::ScopedLogCapture capture;
    EXPECT_EQ(ice_servers_from_option(option), std::vector<IceServer>{builtin()}) << option;
    EXPECT_TRUE(capture.records().empty()) << option;
  }
  ASSERT_EQ(kSettings.builtin_stun_urls.size(), 4u);
  for (const auto& url : kSettings.builtin_stun_urls) EXPECT_TRUE(url.starts_with("stun:")) << url;
}

TEST(IceServersFromOption, Pieces) {

  struct Case {
    const char* name;
    std::string option;
    std::vector<IceServer> servers;  // the builtin entry is added here when no STUN URL is listed
    std::string warning;             // "" for none
  };
  const Case cases[] = {
      {"stun with port", "stun:192.0.2.1:3479", {entry("stun:192.0.2.1:3479")}, ""},
      {"host without port", "stun:stun.example.org", {entry("stun:stun.example.org:3478")}, ""},
      {"scheme upper-case", " STUN:Host.Example:1 ", {entry("stun:Host.Example:1")}, ""},
      {"leading plus", "stun:h:+80", {entry("stun:h:80")}, ""},
      {"query dropped", "stun:h:3478?transport=udp", {entry("stun:h:3478")}, ""},
      {"fragment dropped", "stuns:h:5349#x", {entry("stuns:h:5349")}, ""},
      {"colon first", "stun::80", {entry("stun::80:3478")}, ""},
      {"bracketed v6 with port", "stun:[2001:db8::1]:3479", {entry("stun:[2001:db8::1]:3479")}, ""},
      {"bracketed v6 letters for port", "stun:[2001:db8::1]:abc", {entry("stun:[2001:db8::1]:3478")}, ""},
      {"bracketed v6 empty port", "stun:[::1]:", {entry("stun:[::1]:3478")}, ""},
      {"bracketed v6 other tail", "stun:[::1]x9", {entry("stun:[::1]:3478")}, ""},
      {"bracket never closed", "stun:[::1", {builtin()}, ""},
      {"unbracketed v6", "stun:2001:db8::1", {builtin()}, "Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"},
      {"port above 65535", "stun:h:65536", {builtin()}, "Ignoring ICE server h:65536: invalid port"},
      {"empty port", "stun:h:", {builtin()}, "Ignoring ICE server h:: invalid port"},
      {"lone plus", "stun:h:+", {builtin()}, "Ignoring ICE server h:+: invalid port"},
      {"minus", "stun:h:-1", {builtin()}, "Ignoring ICE server h:-1: invalid port"},
      {"empty after scheme", "stun:", {builtin()}, ""},
      {"other scheme", "udp:h:1", {builtin()}, ""},
      {"turn without authority", "turn:relay.example:3478",
       {builtin()},
       "Ignoring TURN server without credentials: turn:relay.example:3478 (use turn://user:pass@host:port)"},
      {"turn with credentials", "turn://alice:p%40ss@relay.example:3478",
       {builtin(), entry("turn:relay.example:3478", "alice", "p@ss")}, ""},
      {"turns default port", "turns://a:b@relay.example", {builtin(), entry("turns:relay.example:3478", "a", "b")},
       ""},
      {"turn with user only", "turn://alice@relay.example:3478",
       {builtin()},
       "Ignoring TURN server without credentials: turn:relay.example:3478 (use turn://user:pass@host:port)"},
      {"turn v6 authority", "turn://u:p@[2001:db8::2]:5000", {builtin(), entry("turn:[2001:db8::2]:5000", "u", "p")},
       ""},
      {"stun authority", "stun://h.example:1234", {entry("stun:h.example:1234")}, ""},
      {"empty host authority", "stun://", {builtin()}, ""},
      {"order kept, builtin not added",
       "turn://u:p@r:1, stun:s:2 ,stuns:t:3",
       {entry("turn:r:1", "u", "p"), entry("stun:s:2"), entry("stuns:t:3")},
       ""},
      {"bad piece does not hurt the others", "stun:h:99999,stun:ok:1",
       {entry("stun:ok:1")},
       "Ignoring ICE server h:99999: invalid port"},
  };
  for (const auto& c : cases) {
    velmora::log::ScopedLogCapture capture;
    EXPECT_EQ(ice_servers_from_option(c.option), c.servers) << c.name;
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.records().empty()) << c.name << ": " << capture.records().front().message;
    } else {
      ASSERT_EQ(capture.records().size(), 1u) << c.name;
      EXPECT_EQ(capture.records()[0].level, velmora::log::Level::Warn) << c.name;
      EXPECT_EQ(capture.records()[0].target, "rvk_common::webrtc") << c.name;
      EXPECT_EQ(capture.records()[0].message, c.warning) << c.name;
    }
  }

}

TEST(IceServersFromOption, BuiltInServersAreASetting) {
  IceServerSettings settings;
  settings.builtin_stun_urls = {"stun:192.0.2.9:3478"};
  EXPECT_EQ(ice_servers_from_option("", settings), std::vector<IceServer>{entry("stun:192.0.2.9:3478")});
}

TEST(IceServer, DebugFormMasksCredentials) {
  const IceServer server = entry("turn:r:1", "alice", "s3cret");
  const std::string text = server.debug();
  EXPECT_EQ(text, R"(IceServer { urls: ["turn:r:1"], username: "***", credential: "***" })");
  EXPECT_EQ(entry("stun:s:2").debug(), R"(IceServer { urls: ["stun:s:2"], username: "", credential: "" })");
}

}  // namespace
}  // namespace service::webrtc
