// ICE server URLs read by Node's WHATWG URL: with an authority part, host, port and the decoded user name and
// password must be what the list takes; without one, host and port are taken from the path as Node gives it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/webrtc/ice_servers.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::webrtc {
namespace {

TEST(IceServersOracle, AuthorityPiecesAsNodeReadsThem) {
  const std::vector<std::string> pieces = {
      "turn://alice:s3cret@relay.example:3478",
      "turns://bob:p%40ss%3Aword@relay.example",
      "turn://u%20v:%E2%82%AC@[2001:db8::7]:5349",
      "TURN://Carol:Pw@Relay.Example:0",
      "stun://stun.example:19302",
      "stun://[::ffff:192.0.2.1]",
      "stuns://x:y@192.0.2.4:65535",
      "turn://a:b@relay.example:3478/path?transport=tcp",
      "turn://a:b@relay.example:03478",
  };
  std::string lines;
  for (const auto& piece : pieces) lines += piece + "\n";
  auto result = velmora::testing::run_oracle("url_pieces.mjs", {}, lines);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto node = nlohmann::json::parse(result.out);
  ASSERT_EQ(node.size(), pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_FALSE(node[i].is_null()) << pieces[i];
    const std::string scheme = node[i]["scheme"];
    const std::string port = node[i]["port"].get<std::string>().empty() ? "3478" : node[i]["port"].get<std::string>();
    const IceServer expected{{scheme + ":" + node[i]["host"].get<std::string>() + ":" + port},
                             node[i]["username"], node[i]["password"]};
    auto servers = ice_servers_from_option(pieces[i]);
    ASSERT_FALSE(servers.empty()) << pieces[i];
    EXPECT_EQ(servers.back(), expected) << pieces[i];
  }
}

// The usual form "stun:host:port" has no authority: the URL's path is "host:port", with tabs and line breaks
// removed, characters below 0x20, DEL and non-ASCII ones percent-encoded, everything else (percent signs, spaces,
// quotes, backslashes) as written, and the query and fragment left out. The entry's URL is the scheme and that path.
TEST(IceServersOracle, PiecesWithoutAuthorityTakeThePathAsNodeReadsIt) {
  const std::vector<std::string> pieces = {
      "stun:h\t:34\t78", "stun:h\xc3\xa9:1", "stun:h%41:1",   "stun:h :1",      "stun:h :1?x",
      "stun:/h:1",         "stun:h\x7f:1",     "stun:%zz:1",    "stun:h\\x:1",  "stun:h\"y:1",
      "stun:h<>^|`{}:1",   "STUN:H.Example:2",  "stuns:h:3#f",   "stun:h\x01:4",  "stun:\xe2\x82\xac.example:5",
  };
  std::string lines;
  for (const auto& piece : pieces) lines += piece + "\n";
  auto result = velmora::testing::run_oracle("url_pieces.mjs", {}, lines);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto node = nlohmann::json::parse(result.out);
  ASSERT_EQ(node.size(), pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_FALSE(node[i].is_null()) << pieces[i];
    ASSERT_EQ(node[i]["host"], "") << pieces[i];
    const std::string expected = node[i]["scheme"].get<std::string>() + ":" + node[i]["path"].get<std::string>();
    auto servers = ice_servers_from_option(pieces[i]);
    ASSERT_EQ(servers.size(), 1u) << pieces[i];
    EXPECT_EQ(servers[0], (IceServer{{expected}, "", ""})) << pieces[i];
  }
}

}  // namespace
}  // namespace service::webrtc
