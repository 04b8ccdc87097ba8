// The product home's records in the stand-in core, driven through the UI's bridge: the lists and peer keys the
// backdoor sets, the pairing stages and the connection check of a paired target, the incoming request's countdown
// on the core's clock and its decisions, forgetting records, the installer's test root, and the loopback peer's
// system login (the decisions and forget values read back by Python's json).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class ProductFamily : public CoreFixture {
 protected:
  std::string get(const std::string& key) { return impl->mainGetCommonSync(key).value_or("<failed>"); }
  std::string set(const std::string& key, const std::string& value) {
    auto written = impl->mainSetCommon(key, value);
    EXPECT_TRUE(await(written)) << key;
    return get("velmora-setting-result");
  }
  void command(const json& c) { ASSERT_TRUE(backdoor->parlane_test_product(c.dump().c_str())) << c; }
  json product_state() { return json::parse(product_state_text()); }
  // The report as the core wrote it, its members in their order.
  std::string product_state_text() {
    char* text = backdoor->parlane_test_product_state();
    std::string out = text;
    backdoor->parlane_test_free(text);
    return out;
  }
};

TEST_F(ProductFamily, ListsAndPeerKeysAreWhatTheBackdoorSet) {
  EXPECT_EQ(get("velmora-devices"), "[]");
  EXPECT_EQ(get("velmora-recent-devices"), "[]");
  EXPECT_EQ(get("velmora-session-peer-key:10.0.0.2"), "");
  const json lan = json::array({{{"id", "lan-1"}, {"address", "10.0.0.2"}, {"name", "Desk"}}});
  const json recent = json::array({{{"address", "10.0.0.3"}, {"role", "controller"}, {"online", true}}});
  command({{"devices", lan}});
  command({{"recent", recent}});
  command({{"peer_keys", {{"10.0.0.2", "K-desk"}, {"lan-1", "K-desk"}}}});
  EXPECT_EQ(json::parse(get("velmora-devices")), lan);
  EXPECT_EQ(json::parse(get("velmora-recent-devices")), recent);
  EXPECT_EQ(get("velmora-session-peer-key:lan-1"), "K-desk");
  for (const char* bad : {R"({"devices":{}})", R"({"peer_keys":{"a":1}})", R"({"unknown":1})", R"({"a":1,"b":2})"}) {
    EXPECT_FALSE(backdoor->parlane_test_product(bad)) << bad;
  }
}

TEST_F(ProductFamily, PairingMovesThroughItsStagesAndAPairedTargetPassesTheCheck) {
  command({{"require_pairing", true}});
  EXPECT_EQ(get("velmora-connection-check:127.0.0.1"), "pair-required");
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "intro");
  EXPECT_FALSE(backdoor->parlane_test_product(R"({"pairing_stage":{"stage":"waiting"}})")) << "no pairing under way";
  EXPECT_NE(set("velmora-pair-request", ""), "");
  ASSERT_EQ(set("velmora-pair-request", "127.0.0.1"), "");
  json pairing = json::parse(get("velmora-pairing-state"));
  EXPECT_EQ(pairing["stage"], "contacting");
  const std::string code = pairing["code"];
  EXPECT_FALSE(code.empty());
  EXPECT_NE(set("velmora-pair-confirm", pairing["id"]), "") << "not approved yet";
  command({{"pairing_stage", {{"stage", "waiting"}}}});
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "waiting");
  command({{"pairing_stage", {{"stage", "approved"}}}});
  pairing = json::parse(get("velmora-pairing-state"));
  EXPECT_EQ(pairing["code"], code) << "the code stays with the pairing";
  EXPECT_NE(set("velmora-pair-confirm", "another-id"), "");
  EXPECT_EQ(set("velmora-pair-confirm", pairing["id"]), "");
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "paired");
  EXPECT_EQ(get("velmora-connection-check:127.0.0.1"), "");
  EXPECT_EQ(get("velmora-connection-check:10.0.0.9"), "pair-required");

  // An error of the other side, then a cancel of the next attempt.
  ASSERT_EQ(set("velmora-pair-request", "10.0.0.9"), "");
  command({{"pairing_stage", {{"stage", "error"}, {"error", "对方拒绝了配对"}}}});
  pairing = json::parse(get("velmora-pairing-state"));
  EXPECT_EQ(pairing["error"], "对方拒绝了配对");
  ASSERT_EQ(set("velmora-pair-request", "10.0.0.9"), "");
  pairing = json::parse(get("velmora-pairing-state"));
  auto cancelled = impl->mainSetCommon("velmora-pair-cancel", pairing["id"]);
  ASSERT_TRUE(await(cancelled));
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "cancelled");
  EXPECT_EQ(get("velmora-connection-check:10.0.0.9"), "pair-required");
}

TEST_F(ProductFamily, PairingStagesCanFollowTheCoresClock) {
  command({{"pairing_by_clock", true}});
  ASSERT_EQ(set("velmora-pair-request", "10.0.0.4"), "");
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "contacting");
  command({{"advance_ms", 1500}});
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "waiting");
  command({{"advance_ms", 2000}});
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "approved");
}

TEST_F(ProductFamily, IncomingRequestCountsDownOnTheCoresClockAndTakesOneDecision) {
  EXPECT_EQ(get("velmora-incoming-pair"), "null") << "nothing pending is JSON null";
  command({{"incoming", {{"id", "in-1"}, {"address", "10.0.0.7"}, {"code", "123 456"}, {"seconds", 90},
                         {"controller_key", "ck-7"}}}});
  json pending = json::parse(get("velmora-incoming-pair"));
  EXPECT_EQ(pending["id"], "in-1");
  EXPECT_EQ(pending["remaining"], 90);
  EXPECT_FALSE(pending.contains("controller_key"));
  command({{"advance_ms", 30000}});
  EXPECT_EQ(json::parse(get("velmora-incoming-pair"))["remaining"], 60);
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"in-0","allow":true})"), "配对请求已失效");
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"in-1","allow":"yes"})"), "确认内容无效");
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"in-1","allow":true})"), "");
  EXPECT_EQ(get("velmora-incoming-pair"), "null");
  const json recent = json::parse(get("velmora-recent-devices"));
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["role"], "controlled");
  EXPECT_EQ(recent[0]["controller_key"], "ck-7");

  // A request lapses when its seconds are over.
  command({{"incoming", {{"id", "in-2"}, {"address", "10.0.0.8"}, {"seconds", 5}}}});
  command({{"advance_ms", 4999}});
  EXPECT_EQ(json::parse(get("velmora-incoming-pair"))["remaining"], 1);
  command({{"advance_ms", 1}});
  EXPECT_EQ(get("velmora-incoming-pair"), "null");

  const auto read = velmora::testing::run_python(
      "import json,sys\n"
      "state = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
      "print([[k for k, _ in d] for d in dict(state)['decisions']])",
      {}, product_state_text());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "[['id', 'allow']]\n");
}

TEST_F(ProductFamily, ForgettingWorksOnTheCoresOwnRecords) {
  command({{"recent", json::array({{{"address", "10.0.0.3"}},
                                   {{"address", "10.0.0.5"}, {"incoming", true}, {"controller_key", "ck"},
                                    {"incoming_address", "10.0.0.5:4000"}}})}});
  command({{"remote_peers", json::array({{{"id", "vlr-1"}, {"name", "Far"}}})}});
  EXPECT_NE(set("velmora-forget-peer", "10.9.9.9"), "") << "no such record";
  EXPECT_EQ(set("velmora-forget-peer", "10.0.0.3"), "");
  EXPECT_NE(set("velmora-forget-controller", R"({"address":"10.0.0.5:4000","key":"other"})"), "");
  EXPECT_NE(set("velmora-forget-controller", R"({"address":"10.0.0.5:4000","key":"ck","x":1})"), "");
  EXPECT_EQ(set("velmora-forget-controller", R"({"address":"10.0.0.5:4000","key":"ck"})"), "");
  EXPECT_EQ(get("velmora-recent-devices"), "[]");
  EXPECT_EQ(set("velmora-forget-peer", "vlr-1"), "");
  EXPECT_NE(set("velmora-remote-remove", "vlr-1"), "") << "the forget took the peer already";
  EXPECT_EQ(product_state()["forgotten"].size(), 3u);
}

TEST_F(ProductFamily, AnInstallIsTakenOnlyInATestRoot) {
  EXPECT_NE(set("velmora-install", ""), "");
  command({{"install", {{"info", {{"installed", false}}}, {"state", {{"stage", "installing"}, {"message", "m"}}}}}});
  EXPECT_EQ(json::parse(get("velmora-install-state"))["stage"], "installing");
  EXPECT_EQ(json::parse(get("velmora-install-info"))["installed"], false);
  EXPECT_EQ(set("velmora-install", "end-sessions"), "");
  EXPECT_EQ(product_state()["install_writes"].size(), 2u);
}

TEST_F(ProductFamily, TheLoopbackPeerAsksForASystemLoginAndChecksIt) {
  command({{"login", {{"user", "alice"}, {"password", "pw-1"}}}});
  const SessionId sid = SessionId::random();
  ASSERT_TRUE(impl->sessionAddSync(sid, "127.0.0.1", false, false, false, false, false, "", false, "", false, {}));
  std::vector<json> events;
  auto stream = impl->sessionStart(sid, "127.0.0.1");
  stream.listen([&events](EventToUI item) {
    if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
      json parsed = json::parse(event->text, nullptr, false);
      if (parsed.is_object() && parsed.value("name", "") == "msgbox") events.push_back(parsed);
    }
  });
  settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "velmora-system-login");
  EXPECT_EQ(events[0]["text"].get<std::string>().rfind("Velmora system login v2:", 0), 0u);
  auto wrong = impl->sessionLogin(sid, "@Velmora-v2:", "nope", "", false);
  ASSERT_TRUE(await(wrong));
  settle();
  ASSERT_EQ(events.size(), 2u) << "a refused login asks again";
  const std::string again = events[1]["text"];
  EXPECT_TRUE(json::parse(again.substr(std::string("Velmora system login v2:").size()))["failed"].get<bool>());
  auto right = impl->sessionLogin(sid, "@Velmora-v2:alice", "pw-1", "", false);
  ASSERT_TRUE(await(right));
  settle();
  EXPECT_EQ(events.size(), 2u);
  const json attempts = product_state()["login_attempts"];
  EXPECT_EQ(attempts, json::parse(R"([{"user":"@Velmora-v2:","accepted":false},{"user":"@Velmora-v2:alice","accepted":true}])"));
  EXPECT_EQ(product_state().dump().find("pw-1"), std::string::npos) << "the password is never reported";
  stream.close();
}

TEST_F(ProductFamily, ProductSettingsAndOrdersReadBackFromTheConfigurationFiles) {
  EXPECT_EQ(set("velmora-display-name", "Studio 9"), "");
  EXPECT_EQ(set("velmora-virtual-display", "N"), "");
  EXPECT_NE(set("velmora-virtual-display", "Y"), "") << "the stand-in cannot add a real screen";
  EXPECT_NE(set("velmora-remote-enable", "Y"), "") << "no mesh node runs for this core";
  EXPECT_EQ(set("velmora-remote-enable", "N"), "");
  auto order = impl->mainSetLocalOption("velmora-favorite-order", R"(["b","a"])");
  ASSERT_TRUE(await(order));
  EXPECT_EQ(json::parse(get("velmora-this-computer"))["display_name"], "Studio 9");
  // Python's tomllib finds each value in the files the core wrote (waiting, bounded, for the saves).
  const auto read = velmora::testing::run_python(
      "import glob, json, sys, time, tomllib\n"
      "wanted = {'velmora-display-name': 'Studio 9', 'velmora-virtual-display': 'N', 'velmora-remote-enable': 'N',\n"
      "          'velmora-favorite-order': '[\"b\",\"a\"]'}\n"
      "for _ in range(200):\n"
      "    found = {}\n"
      "    for path in glob.glob(sys.argv[1] + '/**/*.toml', recursive=True):\n"
      "        with open(path, 'rb') as f:\n"
      "            options = tomllib.load(f).get('options', {})\n"
      "        found.update({k: v for k, v in options.items() if k in wanted})\n"
      "    if found == wanted:\n"
      "        print('ok')\n"
      "        sys.exit(0)\n"
      "    time.sleep(0.025)\n"
      "sys.exit('stored: %r' % found)\n",
      {home.path().string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "ok\n");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
