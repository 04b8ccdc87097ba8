// What the stand-in core answers through the bridge: option families, app name, product keys and their setting
// result, and the clear error of every function it does not provide.

#include <gtest/gtest.h>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class CoreFunctionsTest : public CoreFixture {};

TEST_F(CoreFunctionsTest, OptionFamiliesAreSeparateAndReadEmptyWhenUnset) {
  struct Family {
    const char* what;
    std::function<void(const std::string&, const std::string&)> write;
    std::function<std::string(const std::string&)> read;
  };
  auto sync_text = [](CoreResult<std::string> r) { return r ? *r : std::string("<failed>"); };
  const Family families[] = {
      {"main", [&](auto& k, auto& v) { auto t = impl->mainSetOption(k, v); EXPECT_TRUE(await(t)); },
       [&](auto& k) { return sync_text(impl->mainGetOptionSync(k)); }},
      {"local", [&](auto& k, auto& v) { auto t = impl->mainSetLocalOption(k, v); EXPECT_TRUE(await(t)); },
       [&](auto& k) { return sync_text(impl->mainGetLocalOption(k)); }},
      {"ui", [&](auto& k, auto& v) { auto t = impl->setLocalUiOption(k, v); EXPECT_TRUE(await(t)); },
       [&](auto& k) { return sync_text(impl->getLocalUiOption(k)); }},
      {"peer", [&](auto& k, auto& v) { auto t = impl->mainSetPeerOption("p1", k, v); EXPECT_TRUE(await(t)); },
       [&](auto& k) { return sync_text(impl->mainGetPeerOptionSync("p1", k)); }},
      {"peer ui", [&](auto& k, auto& v) { (void)impl->mainSetPeerUiOptionSync("p1", k, v); },
       [&](auto& k) { return sync_text(impl->mainGetPeerUiOptionSync("p1", k)); }},
      {"user default", [&](auto& k, auto& v) { auto t = impl->mainSetUserDefaultOption(k, v); EXPECT_TRUE(await(t)); },
       [&](auto& k) { return sync_text(impl->mainGetUserDefaultOption(k)); }},
  };
  for (const auto& family : families) EXPECT_EQ(family.read("shared-key"), "") << family.what;
  for (const auto& family : families) family.write("shared-key", family.what);
  for (const auto& family : families) EXPECT_EQ(family.read("shared-key"), family.what) << family.what;
  EXPECT_EQ(*impl->mainGetPeerOptionSync("p2", "shared-key"), "") << "peer options are kept per peer";
  auto all = impl->mainGetOptions();
  auto map = await(all);
  ASSERT_TRUE(map);
  EXPECT_EQ(json::parse(*map), (json{{"shared-key", "main"}}));
}

TEST_F(CoreFunctionsTest, BuildSettingsFixOptions) {
  backdoor->parlane_test_set_buildin_option("hide-security-settings", "Y");
  backdoor->parlane_test_fix_option("access-mode", "view");
  EXPECT_EQ(*impl->mainGetBuildinOption("hide-security-settings"), "Y");
  EXPECT_EQ(*impl->mainGetBuildinOption("hide-network-settings"), "");
  EXPECT_TRUE(*impl->mainIsOptionFixed("access-mode"));
  EXPECT_FALSE(*impl->mainIsOptionFixed("theme"));
  auto write = impl->mainSetOption("access-mode", "full");
  EXPECT_TRUE(await(write));
  EXPECT_EQ(*impl->mainGetOptionSync("access-mode"), "view") << "a fixed option keeps the build's value";
  auto synced = impl->optionSynced();
  EXPECT_TRUE(*await(synced));
}

TEST_F(CoreFunctionsTest, AppNameAndGeneralFunctions) {
  EXPECT_EQ(*impl->mainGetAppNameSync(), "Velmora");
  backdoor->parlane_test_set_app_name("Parlane");
  auto name = impl->mainGetAppName();
  EXPECT_EQ(*await(name), "Parlane");
  EXPECT_LT(*impl->versionToNumber("1.2.0"), *impl->versionToNumber("1.2.4"));
  EXPECT_LT(*impl->versionToNumber("1.2.4"), *impl->versionToNumber("1.10.0"));
  EXPECT_EQ(*impl->versionToNumber("1.2"), *impl->versionToNumber("1.2.0"));
  // A part of more digits than a number holds counts as the largest part, never as a smaller one.
  EXPECT_EQ(*impl->versionToNumber("1.9999999999999999999.0"), *impl->versionToNumber("1.999.0"));
  EXPECT_LT(*impl->versionToNumber("1.2.4"), *impl->versionToNumber("1.2.99999999999999999999999"));
  EXPECT_EQ(*impl->translate("Remote ID", "en_US"), "Remote ID");
  (void)impl->mainSetEnv("VELMORA_BRIDGE_TEST_ENV", "Y");
  EXPECT_EQ(*impl->mainGetEnv("VELMORA_BRIDGE_TEST_ENV"), "Y");
  EXPECT_EQ(*impl->mainGetEnv("VELMORA_BRIDGE_TEST_UNSET"), "");
  auto status = impl->mainGetConnectStatus();
  EXPECT_EQ(json::parse(*await(status))["status_num"], 1);
}

TEST_F(CoreFunctionsTest, ProductWritesLeaveTheirOutcomeInTheSettingResult) {
  auto read_sync = [&](const std::string& key) { return *impl->mainGetCommonSync(key); };
  auto write = [&](const std::string& key, const std::string& value) {
    auto t = impl->mainSetCommon(key, value);
    EXPECT_TRUE(await(t)) << key;
    return read_sync("velmora-setting-result");
  };
  EXPECT_EQ(read_sync("velmora-enabled"), "true");
  for (const char* key : {"velmora-devices", "velmora-recent-devices"}) {
    EXPECT_EQ(json::parse(read_sync(key)), json::array()) << key;
  }
  // Transfer progress is the agent's record: with no agent running it is a failed read. With nothing pending
  // (no request of the core's own, no agent) the incoming request is JSON null.
  EXPECT_EQ(read_sync("velmora-incoming-pair"), "null");
  EXPECT_EQ(read_sync("velmora-file-progress"), "");
  EXPECT_EQ(read_sync("velmora-connection-check:123456789"), "");
  // Outgoing pairing: request, the other side allows it, confirm the state's id, then "paired".
  EXPECT_EQ(write("velmora-pair-request", "192.168.1.9"), "");
  ASSERT_TRUE(backdoor->parlane_test_product(R"({"pairing_stage":{"stage":"approved"}})"));
  const json state = json::parse(read_sync("velmora-pairing-state"));
  ASSERT_EQ(state["stage"], "approved");
  EXPECT_NE(write("velmora-pair-confirm", "another-id"), "") << "a stale id is refused with a message";
  EXPECT_EQ(write("velmora-pair-confirm", state["id"]), "");
  EXPECT_EQ(json::parse(read_sync("velmora-pairing-state"))["stage"], "paired");
  // A pairing by address and code takes two texts; anything else is answered with a message, never taken.
  struct PairCase {
    const char* value;
    bool taken;
  };
  for (const PairCase& c : std::vector<PairCase>{{R"({"address":"192.168.1.9","code":"123456"})", true},
                                                 {R"({"address":"","code":"123456"})", false},
                                                 {R"({"address":"192.168.1.9"})", false},
                                                 {R"({"address":17,"code":"123456"})", false},
                                                 {R"({"address":"192.168.1.9","code":123456})", false},
                                                 {R"({"address":null,"code":["1"]})", false},
                                                 {R"(["192.168.1.9","123456"])", false},
                                                 {"not json", false}}) {
    EXPECT_EQ(write("velmora-pair", c.value).empty(), c.taken) << c.value;
  }
  EXPECT_NE(write("velmora-accounts", "not json"), "");
  EXPECT_EQ(write("velmora-accounts", R"(["alice"])"), "");
  EXPECT_EQ(json::parse(read_sync("velmora-accounts-value")), json::array({"alice"}));
  EXPECT_EQ(*impl->mainGetOptionSync("velmora-allowed-accounts"), R"(["alice"])") << "kept as the service's option";
  EXPECT_EQ(write("velmora-setup-complete", "Y"), "");
  EXPECT_EQ(*impl->mainGetOptionSync("velmora-setup-complete"), "Y");
  const std::string code = read_sync("velmora-device-comparison:nonce-1");
  EXPECT_EQ(code.size(), 4 * 3 + 2 * 4) << code;  // "XXXX · XXXX · XXXX", the dot is two bytes of UTF-8
  EXPECT_EQ(code, read_sync("velmora-device-comparison:nonce-1"));
  const SessionId id = SessionId::random();
  EXPECT_TRUE(impl->sessionAddSync(id, "p", false, false, false, false, false, "", false, "", false, std::nullopt));
  // The stand-in takes screenshots from the shown display's last frame.
  EXPECT_EQ(*impl->sessionGetCommonSync(id), std::optional<std::string>("true"));
}

// Texts are UTF-8; bytes that are none must never end the app from inside the core's C functions (an exception
// out of them ends the process). A product write of such bytes is refused with a message and keeps what was set
// before; the language and theme changes, whose events are JSON text, answer their failure and the core serves on;
// a peer id that is no UTF-8 is no peer of the new stored peers, while the good one is still reported.
TEST_F(CoreFunctionsTest, TextsThatAreNoUtf8AreRefusedOrAnsweredAsFailuresAndTheCoreServesOn) {
  auto read_sync = [&](const std::string& key) { return impl->mainGetCommonSync(key).value_or("?"); };
  auto set = [&](const std::string& key, const std::string& value) {
    auto t = impl->mainSetCommon(key, value);
    EXPECT_TRUE(await(t)) << key;
    return read_sync("velmora-setting-result");
  };
  ASSERT_EQ(set("velmora-display-name", "Studio"), "");
  for (const std::string& bad : {std::string("\xff"), std::string("Stu\xc3"), std::string("\xed\xa0\x80")}) {
    SCOPED_TRACE(json(bad).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_NE(set("velmora-display-name", bad), "");
    EXPECT_EQ(json::parse(read_sync("velmora-this-computer"))["display_name"], "Studio");
    EXPECT_NE(set("velmora-pair-request", bad), "");
    EXPECT_EQ(json::parse(read_sync("velmora-pairing-state"))["stage"], "intro");
  }

  struct Change {
    const char* what;
    std::function<CoreFuture<void>(const std::string&)> call;
    const char* good;
  };
  const std::vector<Change> changes = {
      {"main_change_language", [&](const std::string& v) { return impl->mainChangeLanguage(v); }, "en"},
      {"main_change_theme", [&](const std::string& v) { return impl->mainChangeTheme(v); }, "dark"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    auto failed = change.call("\xff\xfe");
    auto failure = await(failed);
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().code, "CORE_FAILED");
    EXPECT_EQ(failure.error().message.rfind(std::string("wire_") + change.what + " failed: ", 0), 0u)
        << failure.error().message;
    auto served = change.call(change.good);
    EXPECT_TRUE(await(served));
  }

  const SessionId bad_peer = SessionId::random();
  const SessionId good_peer = SessionId::random();
  EXPECT_TRUE(impl->sessionAddSync(bad_peer, "\xff\xfe", false, false, false, false, false, "", false, "", false, {}));
  EXPECT_TRUE(impl->sessionAddSync(good_peer, "123456789", false, false, false, false, false, "", false, "", false, {}));
  auto start_bad = impl->sessionStart(bad_peer, "\xff\xfe");
  auto start_good = impl->sessionStart(good_peer, "123456789");
  start_bad.listen([](EventToUI) {});
  start_good.listen([](EventToUI) {});
  settle();
  auto stored = impl->mainGetNewStoredPeers();
  EXPECT_EQ(await(stored).value_or("?"), R"(["123456789"])");
  EXPECT_EQ(read_sync("velmora-enabled"), "true");
}

TEST_F(CoreFunctionsTest, SessionsAreCountedByPeerAndConnectionType) {
  const SessionId a = SessionId::random(), b = SessionId::random();
  ASSERT_TRUE(impl->sessionAddSync(a, "peer", false, false, false, false, false, "", false, "", false, std::nullopt));
  ASSERT_TRUE(impl->sessionAddSync(b, "peer", true, false, false, false, false, "", false, "", false, std::nullopt));
  EXPECT_EQ(*impl->peerGetSessionsCount("peer", 0), 1u);
  EXPECT_EQ(*impl->peerGetSessionsCount("peer", 1), 1u);
  EXPECT_EQ(*impl->peerGetSessionsCount("other", 0), 0u);
  EXPECT_EQ(*impl->sessionAddExistedSync("peer", a, {0}, false), "");
  EXPECT_NE(*impl->sessionAddExistedSync("peer", SessionId::random(), {0}, false), "");
  const int32_t first_key = *impl->getNextTextureKey();
  EXPECT_EQ(*impl->getNextTextureKey(), first_key + 1) << "every texture gets a fresh key";
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
