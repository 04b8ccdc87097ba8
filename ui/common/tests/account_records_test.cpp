// The account server's records: kinds are strict, the JSON forms keep their members and their order.

#include <gtest/gtest.h>

#include "velmora/ui/common/rvks/account_records.hpp"

namespace velmora::ui::common::rvks {
namespace {

using nlohmann::ordered_json;

TEST(PeerRecord, ReadsKindsStrictlyExceptTheNote) {
  struct Case {
    const char* json;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"id":"1","alias":5})", false},
      {R"({"id":"1","note":5})", true},
      {R"({"id":"1","tags":"a"})", false},
      {R"({"id":"1","tags":[1]})", false},
      {R"({"id":"1","same_server":"yes"})", false},
      {R"({"id":null,"tags":null,"same_server":null})", true},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Peer::fromJson(ordered_json::parse(c.json)).has_value(), c.decodes) << c.json;
  auto noted = Peer::fromJson(ordered_json::parse(R"({"id":"1","note":5})"));
  EXPECT_EQ(noted->note, "");
}

TEST(PeerRecord, RelayFlagIsTextAndSameServerMayBeNull) {
  auto peer = Peer::fromJson(ordered_json::parse(R"({"id":"1","forceAlwaysRelay":true,"online":true})"));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->forceAlwaysRelay);
  EXPECT_FALSE(peer->online);
  const ordered_json full = peer->toJson();
  EXPECT_EQ(full["forceAlwaysRelay"], "false");
  EXPECT_TRUE(full["same_server"].is_null());
  std::vector<std::string> order;
  for (const auto& [name, value] : full.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "hash", "password", "username", "hostname", "platform", "alias",
                                              "tags", "forceAlwaysRelay", "rdpPort", "rdpUsername", "loginName",
                                              "device_group_name", "note", "same_server"}));
  auto relayed = Peer::fromJson(ordered_json::parse(R"({"forceAlwaysRelay":"true","same_server":false})"));
  EXPECT_TRUE(relayed->forceAlwaysRelay);
  EXPECT_EQ(relayed->sameServer, false);
  EXPECT_EQ(relayed->toJson()["forceAlwaysRelay"], "true");
  // The address-book form carries "hash" last, and only when asked.
  Peer hashed;
  hashed.id = "9";
  hashed.hash = "h";
  EXPECT_EQ(hashed.toCustomJson(true).dump(),
            R"({"id":"9","username":"","hostname":"","platform":"","alias":"","tags":[],"hash":"h"})");
  EXPECT_FALSE(hashed.toCustomJson(false).contains("hash"));
}

TEST(DeviceRecord, PlatformNamesFromTheOperatingSystemText) {
  struct Case {
    ordered_json os;
    std::optional<std::string> platform;
  };
  const Case cases[] = {
      {"Windows / 10.0.19045", "Windows"}, {"macOS", "Mac OS"},           {"Ubuntu 22.04 Linux 6.1", "Linux"},
      {"iOS 17", std::nullopt},            {"android / 14", "Android"},   {"linux / debian", "Linux"},
      {nullptr, std::nullopt},             {"Windows 10 / 22H2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerPayload::platformOf(&c.os), c.platform) << c.os.dump();
  auto device = PeerPayload::fromJson(ordered_json::parse(
      R"({"id":"7","user_name":"ada","device_group_name":"lab","info":{"os":"iOS","device_name":"pad"},"status":1})"));
  ASSERT_TRUE(device);
  auto peer = PeerPayload::toPeer(*device);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->platform, "");
  EXPECT_EQ(peer->hostname, "pad");
  EXPECT_EQ(peer->loginName, "ada");
  EXPECT_EQ(peer->deviceGroupName, "lab");
  // The group-cache form keeps the owner under "loginName", which the peer reader takes back.
  EXPECT_EQ(Peer::fromJson(peer->toGroupCacheJson())->loginName, "ada");
  EXPECT_FALSE(PeerPayload::fromJson(ordered_json::parse(R"({"id":"7","status":"on"})")));
  EXPECT_FALSE(PeerPayload::fromJson(ordered_json::parse(R"({"id":"7","user":{}})")));
}

TEST(UserRecord, StatusAndStoredForm) {
  struct Case {
    const char* json;
    int stored_status;
  };
  const Case cases[] = {{R"({"name":"a","status":-1})", -1}, {R"({"name":"a"})", 1}, {R"({"name":"a","status":0})", 0},
                        {R"({"name":"a","status":7})", 1}};
  for (const Case& c : cases) {
    auto user = UserPayload::fromJson(ordered_json::parse(c.json));
    ASSERT_TRUE(user) << c.json;
    EXPECT_EQ(user->toJson()["status"], c.stored_status) << c.json;
  }
  auto admin = UserPayload::fromJson(ordered_json::parse(R"({"name":"a","email":"e","is_admin":true,"verifier":null})"));
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->isAdmin);
  EXPECT_EQ(admin->toJson().dump(), R"({"name":"a","display_name":"","avatar":"","status":1})");
  EXPECT_FALSE(UserPayload::fromJson(ordered_json::parse(R"({"name":"a","note":1})")));
  EXPECT_FALSE(UserPayload::fromJson(ordered_json::parse(R"({"name":5})")));
  EXPECT_FALSE(UserPayload::fromJson(ordered_json::parse(R"({"verifier":3})")));
  auto lax_admin = UserPayload::fromJson(ordered_json::parse(R"({"is_admin":"true"})"));
  EXPECT_FALSE(lax_admin->isAdmin);
}

}  // namespace
}  // namespace velmora::ui::common::rvks
