// The shared routines that call the core's peer, security and system functions, against the stand-in core: what
// they store and what they leave alone (read from the core's call log and the configuration it keeps), and what the
// settings make of the core's answers about this computer.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dialog_test_support.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/core_http.hpp"
#include "velmora/ui/common/core_identity_answers.hpp"
#include "velmora/ui/common/favourites.hpp"
#include "velmora/ui/common/locked_actions.hpp"
#include "velmora/ui/common/proxy_settings.hpp"
#include "velmora/ui/common/system_answers.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;
using Favourites = std::vector<std::string>;

class CoreFunctionUsers : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    manager.keyState().setOverlay(&overlay);
    env.scheduler = &scheduler;
    env.core = [this] { return impl.get(); };
    env.log = [this](const std::string& line) { log.push_back(line); };
    events = impl->startGlobalEventStream("main");
    events.listen([this](std::string text) { event_names.push_back(json::parse(text).value("name", "")); });
    settle();
  }
  void TearDown() override {
    manager.dismissAll();
    events.close();
    settle();
    CoreFixture::TearDown();
  }
  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(std::count(event_names.begin(), event_names.end(), name));
  }
  Favourites favourites() {
    auto read = impl->mainGetFav();
    return await(read).value_or(Favourites{"<failed>"});
  }

  testing::RecordingOverlay overlay;
  BackNavigation back;
  OverlayDialogManager manager{scheduler, back};
  DialogEnvironment env;
  bridge::CoreStream<std::string> events;
  std::vector<std::string> event_names;
  std::vector<std::string> log;
};

// Each change reads the list, changes it and stores it whole; a change that leaves it as it is stores nothing and,
// in the favourites tab, reloads nothing.
TEST_F(CoreFunctionUsers, FavouritesAreStoredWholeOnlyWhenTheyChange) {
  struct Case {
    const char* what;
    Favourites before;
    bool add;
    Favourites ids;  // added, or the one removed
    bool reloadTab;
    Favourites after;
    FavouritesChange change;
  };
  const std::vector<Case> cases = {
      {"a new one goes last", {"111", "222"}, true, {"333"}, false, {"111", "222", "333"}, FavouritesChange::kStored},
      {"one already there", {"111", "222"}, true, {"222"}, false, {"111", "222"}, FavouritesChange::kUnchanged},
      {"a selection adds the absent ones in order",
       {"111"}, true, {"333", "111", "192.168.1.7", "333"}, false, {"111", "333", "192.168.1.7"},
       FavouritesChange::kStored},
      {"the empty id is no favourite", {}, true, {""}, false, {}, FavouritesChange::kUnchanged},
      {"removed from the tab", {"111", "222", "333"}, false, {"222"}, true, {"111", "333"}, FavouritesChange::kStored},
      {"removed from a card menu", {"111", "222"}, false, {"111"}, false, {"222"}, FavouritesChange::kStored},
      {"no longer in the list", {"111"}, false, {"999"}, true, {"111"}, FavouritesChange::kUnchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto seed = impl->mainStoreFav(c.before);
    ASSERT_TRUE(await(seed));
    settle();
    backdoor->parlane_test_clear_call_log();
    const std::size_t loads = count("load_fav_peers");
    auto changed = c.add ? addFavourites(*impl, c.ids) : removeFavourite(*impl, c.ids.front(), c.reloadTab);
    auto outcome = await(changed);
    ASSERT_TRUE(outcome) << outcome.error().message;
    settle();
    EXPECT_EQ(*outcome, c.change);
    const bool stored = c.change == FavouritesChange::kStored;
    EXPECT_EQ(backdoor->calls_of("main_store_fav").size(), stored ? 1u : 0u);
    EXPECT_EQ(count("load_fav_peers") - loads, stored && c.reloadTab ? 1u : 0u);
    EXPECT_EQ(favourites(), c.after);
  }
}

TEST_F(CoreFunctionUsers, AProxyIsCheckedWithoutItsSchemeAndStoredAsTyped) {
  struct Case {
    const char* what;
    ProxySettings typed;
    std::string checked;  // the server check's argument, empty when no check runs
    std::string answer;
    std::optional<ProxySettings> stored;
  };
  const ProxySettings kept{"socks5://127.0.0.1:1080", "ann", " pa ss\n"};
  const std::vector<Case> cases = {
      {"with a scheme", {" socks5://127.0.0.1:1080 ", " ann ", " pa ss\n"}, "127.0.0.1:1080", "", kept},
      {"a bad host keeps the stored proxy", {"socks5://bad host:1080", "", ""}, "bad host:1080", "Invalid server", kept},
      {"bare host and port", {"proxy.test:3128", "", ""}, "proxy.test:3128", "", ProxySettings{"proxy.test:3128", "", ""}},
      {"the empty address removes it unchecked", {"  ", "bob", "x"}, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backdoor->parlane_test_clear_call_log();
    auto store = storeProxySettings(*impl, c.typed);
    auto answer = await(store);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.answer);
    const json checks = backdoor->calls_of("main_test_if_valid_server");
    if (c.checked.empty()) {
      EXPECT_TRUE(checks.empty()) << checks.dump();
    } else {
      ASSERT_EQ(checks.size(), 1u);
      EXPECT_EQ(checks[0]["args"]["server"], c.checked);
      EXPECT_EQ(checks[0]["args"]["testWithProxy"], false);
    }
    auto load = loadProxySettings(*impl);
    auto loaded = await(load);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.stored);
  }
  EXPECT_EQ(proxy_settings_from({"a", "b"}), std::nullopt) << "only three texts name a proxy";
  EXPECT_EQ(proxy_settings_from({"a", "b", "c", "d"}), std::nullopt);
}

// A set PIN is typed unless the build switched it off; otherwise the core's administrator check decides, and the
// stand-in's refusal of that check unlocks nothing.
TEST_F(CoreFunctionUsers, LockedActionsNeedThePinOrAnAdministrator) {
  int unlocked = 0;
  auto on_unlocked = [&] { ++unlocked; };

  auto refused = unlockLockedAction(env, manager, on_unlocked);
  settle();
  EXPECT_EQ(manager.top(), nullptr) << "no PIN is set: no PIN dialog";
  EXPECT_EQ(unlocked, 0);
  EXPECT_EQ(backdoor->calls_of("main_check_super_user_permission").size(), 1u);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("Failed to check administrator rights"), std::string::npos) << log.back();

  backdoor->script("main_check_super_user_permission", {{"result", true}});
  auto proved = unlockLockedAction(env, manager, on_unlocked);
  settle();
  EXPECT_EQ(unlocked, 1);

  ASSERT_EQ(impl->mainSetUnlockPin("4711").value_or("?"), "");
  backdoor->parlane_test_clear_call_log();
  auto with_pin = unlockLockedAction(env, manager, on_unlocked);
  settle();
  ASSERT_NE(manager.top(), nullptr) << "the PIN dialog";
  testing::find_field(manager.top()->body())->controller->setText("4711");
  auto ok = find_button(manager.top()->body(), "OK")->on_pressed;
  ok();
  settle();
  EXPECT_EQ(unlocked, 2);
  EXPECT_TRUE(backdoor->calls_of("main_check_super_user_permission").empty());

  backdoor->parlane_test_set_buildin_option("disable-unlock-pin", "Y");
  auto need = locked_action_need(*impl);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->by, UnlockBy::kAdministrator) << "the build switched the PIN off";
  backdoor->parlane_test_set_buildin_option("disable-unlock-pin", "");
}

TEST_F(CoreFunctionUsers, SettingsTabsFollowTheBuildAndItsBuiltInOptions) {
  using T = SettingsTab;
  struct Case {
    const char* what;
    SettingsTabSwitches switches;
    std::vector<SettingsTab> tabs;
  };
  const std::vector<Case> cases = {
      {"all", {}, {T::kGeneral, T::kSecurity, T::kNetwork, T::kDisplay, T::kAccount, T::kAbout}},
      {"outgoing only", {.outgoingOnly = true}, {T::kGeneral, T::kNetwork, T::kDisplay, T::kAccount, T::kAbout}},
      {"incoming only", {.incomingOnly = true}, {T::kGeneral, T::kSecurity, T::kNetwork, T::kAccount, T::kAbout}},
      {"settings off", {.settingsDisabled = true}, {T::kGeneral, T::kDisplay, T::kAccount, T::kAbout}},
      {"accounts off", {.accountDisabled = true}, {T::kGeneral, T::kSecurity, T::kNetwork, T::kDisplay, T::kAbout}},
      {"hidden by built-in options",
       {.hideGeneral = true, .hideSecurity = true, .hideNetwork = true},
       {T::kDisplay, T::kAccount, T::kAbout}},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_tabs(c.switches), c.tabs) << c.what;

  for (const char* key : {"hide-general-settings", "hide-network-settings", "disable-account"}) {
    backdoor->parlane_test_set_buildin_option(key, "Y");
  }
  auto switches = settings_tab_switches(*impl);
  ASSERT_TRUE(switches) << switches.error().message;
  EXPECT_EQ(settings_tabs(*switches), (std::vector<SettingsTab>{T::kSecurity, T::kDisplay, T::kAbout}));
  for (const char* key : {"hide-general-settings", "hide-network-settings", "disable-account"}) {
    backdoor->parlane_test_set_buildin_option(key, "");
  }
}

TEST_F(CoreFunctionUsers, PrivacyModesDisplaySizeAndDecodersFromTheCoresAnswers) {
  struct Privacy {
    const char* answer;
    bool permission, choice;
    std::size_t impls;
    bool logged;
  };
  const std::vector<Privacy> privacy = {
      {"[]", false, false, 0, false},
      {R"([["privacy_mode_impl_mag","Screen capture"]])", true, false, 1, false},
      {R"([["a","A"],["b","B"]])", true, true, 2, false},
      {"[[\"a\"]]", false, false, 0, true},
      {"{", false, false, 0, true},
      {"", false, false, 0, true},
  };
  for (const Privacy& p : privacy) {
    SCOPED_TRACE(p.answer);
    std::vector<std::string> lines;
    const auto choices = privacy_mode_choices(p.answer, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(choices.permissionShown, p.permission);
    EXPECT_EQ(choices.choiceShown, p.choice);
    EXPECT_EQ(choices.impls.size(), p.impls);
    EXPECT_EQ(!lines.empty(), p.logged);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].rfind("failed to parse supported privacy mode impls, err=", 0), 0u) << lines[0];
    }
  }
  EXPECT_EQ(shown_privacy_mode_key("", "privacy_mode_impl_mag"), "privacy_mode_impl_mag");
  EXPECT_EQ(shown_privacy_mode_key("b", "a"), "b");
  const auto stand_in = privacy_mode_choices(impl->mainSupportedPrivacyModeImpls().value_or("?"), {});
  EXPECT_FALSE(stand_in.permissionShown) << "the stand-in has no privacy mode";

  struct Display {
    const char* answer;
    std::optional<DisplaySize> size;
    bool logged;
  };
  const std::vector<Display> displays = {
      {R"({"w":2560,"h":1440})", DisplaySize{2560, 1440}, false},
      {R"({"w":1920})", std::nullopt, false},
      {R"({"w":"1920","h":1080})", std::nullopt, false},
      {"", std::nullopt, false},
      {"[1920,1080]", std::nullopt, false},
      {"{w:1}", std::nullopt, true},
  };
  for (const Display& d : displays) {
    SCOPED_TRACE(d.answer);
    std::vector<std::string> lines;
    EXPECT_EQ(main_display_size(d.answer, [&](const std::string& l) { lines.push_back(l); }), d.size);
    EXPECT_EQ(!lines.empty(), d.logged);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].rfind(std::string("Failed to decode ") + d.answer, 0), 0u) << lines[0];
    }
  }
  EXPECT_EQ(main_display_size(impl->mainGetMainDisplay().value_or("?"), {}), std::nullopt) << "unknown here";

  EXPECT_EQ(hardware_decoding(R"({"h264":true})"), (HardwareDecoding{true, false}));
  EXPECT_EQ(hardware_decoding(R"({"h264":1,"h265":true})"), (HardwareDecoding{false, true}));
  EXPECT_EQ(hardware_decoding("nope"), HardwareDecoding{});
  EXPECT_EQ(hardware_decoding(impl->mainSupportedHwdecodings().value_or("?")), HardwareDecoding{});
}

// The ID field starts with the last remote computer unless it already shows that id in its own grouping; the
// device description of login requests is the core's object, and anything else an empty object with a log line.
TEST_F(CoreFunctionUsers, TheIdFieldStartsWithTheLastRemoteIdAndLoginsDescribeThisDevice) {
  struct Field {
    const char* text;
    const char* last;
    std::optional<std::string> replacement;
  };
  const std::vector<Field> fields = {
      {"", "123456789", "123456789"},
      {"123 456 789", "123456789", std::nullopt},
      {"123456789", "123456789", std::nullopt},
      {"987 654 321", "123456789", "123456789"},
      {"555", "", ""},
      {"", "", std::nullopt},
  };
  for (const Field& f : fields) EXPECT_EQ(id_field_replacement(f.text, f.last), f.replacement) << f.text << "|" << f.last;

  auto none = lastRemoteIdForField(*impl, "");
  EXPECT_EQ(await(none).value_or(std::optional<std::string>("<failed>")), std::nullopt) << "no session yet";
  ASSERT_TRUE(impl->sessionAddSync(bridge::SessionId::random(), "424242424", false, false, false, false, false, "",
                                   false, "", false, {}));
  auto last = lastRemoteIdForField(*impl, "111 222 333");
  EXPECT_EQ(await(last).value_or(std::nullopt), "424242424");

  struct Info {
    const char* answer;
    json sent;
    bool logged;
  };
  const std::vector<Info> infos = {
      {R"({"os":"linux","name":"desk"})", json{{"os", "linux"}, {"name", "desk"}}, false},
      {"[1]", json::object(), true},
      {"", json::object(), true},
      {"{oops", json::object(), true},
  };
  for (const Info& i : infos) {
    std::vector<std::string> lines;
    EXPECT_EQ(login_device_info(i.answer, [&](const std::string& l) { lines.push_back(l); }), i.sent) << i.answer;
    ASSERT_EQ(lines.size(), i.logged ? 1u : 0u) << i.answer;
    if (i.logged) {
      EXPECT_EQ(lines[0].rfind("Failed to decode get device info: ", 0), 0u) << lines[0];
    }
  }
  const json mine = login_device_info(*impl, {});
  EXPECT_EQ(mine.value("os", ""), "linux") << mine.dump();
}

// A request through the core names its method in lower case and sends JSON headers when the caller gives none;
// the answer is asked for every 100 ms until it is no longer " ", and what is not an HTTP answer fails the request
// with the text the account code shows.
TEST_F(CoreFunctionUsers, HttpThroughTheCoreAsksEveryTenthOfASecondUntilTheAnswerCame) {
  struct Case {
    const char* what;
    json status;  // the final script of main_get_http_status
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"an answer", {{"result", R"({"status_code":201,"headers":{},"body":"ok"})"}}, std::nullopt},
      {"a failed request", {{"result", nullptr}}, "The HTTP request failed"},
      {"no HTTP answer", {{"result", "<html>"}}, "Failed to parse response.\n<html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backdoor->parlane_test_clear_call_log();
    backdoor->script("main_http_request", {{"result", nullptr}, {"times", 1}});
    backdoor->script("main_get_http_status", {{"result", " "}, {"times", 2}});
    json last = c.status;
    last["times"] = 1;
    backdoor->script("main_get_http_status", last);
    auto request = coreHttpRequest(scheduler, *impl, "PUT", "http://127.0.0.1:9/api/x", "{}", {});
    settle();
    EXPECT_EQ(backdoor->calls_of("main_get_http_status").size(), 1u) << "asked once at once";
    scheduler.advance(std::chrono::milliseconds(90));
    settle();
    EXPECT_EQ(backdoor->calls_of("main_get_http_status").size(), 1u) << "not again within 100 ms";
    for (int i = 0; i < 4; ++i) {
      scheduler.advance(std::chrono::milliseconds(100));
      settle();
    }
    ASSERT_TRUE(request.is_ready());
    auto answer = std::move(request.result());
    EXPECT_EQ(backdoor->calls_of("main_get_http_status").size(), 3u);
    const json sent = backdoor->calls_of("main_http_request");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["args"]["method"], "put");
    EXPECT_EQ(json::parse(sent[0]["args"]["header"].get<std::string>()), json({{"Content-Type", "application/json"}}));
    if (c.failure) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.failure);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 201);
      EXPECT_EQ(answer->body, "ok");
    }
  }
}

}  // namespace
}  // namespace velmora::ui::common
