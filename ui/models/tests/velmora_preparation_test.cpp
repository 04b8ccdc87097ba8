// The readiness checklist on the manual clock against the stand-in core, whose product answers the backdoor
// replaces: the permission statuses from the window's and the receiver's views, the capture check once per receiver
// process, the local-network item that waits for the user's first request, the completion state the core must
// accept, the 2 s / 60 s pacing, the diagnosis' legacy set, activation, restart and unlock, and the shutdown after
// which nothing runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/ui/models/velmora_accounts_card.hpp"
#include "velmora/ui/models/velmora_preparation.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using State = VelmoraPermissionState;

// Tests permission resolving and PIN matching as plain functions, then the readiness model and the
// accounts card on top of scripted core replies. The fixture starts from a fully granted report; a
// test changes replies with set(), and make() creates the model and lets its first refresh finish.
// A changed reply takes effect with the next refresh, diagnosis or save, so it has to be set
// before that step. Outcomes are read from the model's results and statuses, from the core's call
// log and from what the hooks recorded. The card is given the same model and depends on its unlock
// before it writes.
json views(const json& gui, const json& receiver) { return json{{"gui", gui}, {"receiver", receiver}}; }
// `on` switches the four permissions only. "installed" stays true, so granted(false) means an
// installed copy without permissions, which resolves differently from a copy that is not
// installed.
json granted(bool on = true) {
  return json{{"installed", true}, {"screen", on}, {"accessibility", on}, {"input", on}, {"microphone", on}};
}

TEST(VelmoraPermissionStatus, ResolvesBothViewsAndRefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    json report;
    // Permission names with a legacy record. With both views denied, "input" in this set turns the
    // result from grant into legacy.
    std::set<std::string> legacy;
    State state;
  };
  json receiver_only = granted(false);
  // Only the background side has the permission, the one combination in the table that resolves to
  // restart.
  receiver_only["input"] = true;
  json text_value = granted();
  // The word "true" is a JSON string, not a truth value, and must lead to unknown rather than pass
  // as granted.
  text_value["input"] = "true";
  json not_installed = granted();
  // The permissions themselves remain granted in this view, so the unknown result comes from
  // "installed" alone.
  not_installed["installed"] = false;
  const std::vector<Case> cases = {
      {"both granted", views(granted(), granted()), {}, State::ready},
      {"neither", views(granted(false), granted(false)), {}, State::grant},
      {"neither, with a legacy record", views(granted(false), granted(false)), {"input"}, State::legacy},
      {"the receiver only", views(granted(false), receiver_only), {}, State::restart},
      {"a text instead of a truth value", views(granted(), text_value), {}, State::unknown},
      {"not installed", views(not_installed, granted()), {}, State::unknown},
      {"no receiver", json{{"gui", granted()}}, {}, State::unknown},
      {"not an object", json::array(), {}, State::unknown},
  };
  for (const Case& c : cases) {
    // Every row asks about "input", which is why the special reports above alter just that
    // permission.
    EXPECT_EQ(VelmoraPermissionStatus::resolve(c.report, "input", c.legacy).state, c.state) << c.what;
  }
  EXPECT_EQ(VelmoraPermissionStatus{State::restart}.description(), "窗口与后台状态不同 · 可集中重新启动");
}

TEST(VelmoraPermissionStatus, AnUnlockPinMatchesAsTypedOrTrimmed) {
  EXPECT_TRUE(unlockPinMatches("1234", "1234"));
  EXPECT_TRUE(unlockPinMatches(" 1234 ", "1234"));
  // Only the comparison as typed can succeed here: trimming the entry gives "12", which differs
  // from the stored " 12 ".
  EXPECT_TRUE(unlockPinMatches(" 12 ", " 12 ")) << "a PIN stored with blanks can be typed";
  EXPECT_FALSE(unlockPinMatches("123", "1234"));
  EXPECT_FALSE(unlockPinMatches("", "")) << "no stored PIN matches nothing";
}

// Owns the model under test and the values its hooks use. The hooks read `answer`, `network_ok`
// and `typed_pin` when they are called, so a test may change them after make().
class PreparationTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    // Must come first, since the replies below are placed in the backdoor the base fixture
    // provides.
    SessionFixture::SetUp();
    set("velmora-permissions", views(granted(), with_pid(granted(), 41)).dump());
    set("velmora-accounts-value", R"(["alice"])");
    // An installed copy with its background service running (the stand-in installs neither, and no service listens
    // on its socket here): the model's own rules are under test, the machine's readiness is the gate tests'.
    backdoor->script("main_is_installed", json{{"result", true}});
    backdoor->script("main_is_installed_daemon", json{{"result", true}});
    set("velmora-service-running", "true");
  }
  void TearDown() override {
    // The shutdown is settled while the model and the session still exist, and only then is the
    // model released. A test that has already shut the model down passes here too, so shutdown()
    // gets called a second time.
    if (model) {
      auto shut = model->shutdown();
      settle();
    }
    model.reset();
    SessionFixture::TearDown();
  }
  // The pid tells one receiver process from the next: the same report with 42 in place of 41
  // stands for a restarted receiver. The view is taken by value, so the caller's copy keeps its
  // content.
  static json with_pid(json view, int64_t pid) {
    view["pid"] = pid;
    return view;
  }
  void set(const char* key, const std::string& value) { backdoor->parlane_test_set_common(key, value.c_str()); }
  // Replies the first refresh should see must be set before this call; settle() completes that
  // refresh, so results can be checked right afterwards.
  void make() {
    VelmoraPreparation::Hooks hooks;
    hooks.localNetworkCheck = [this]() -> runtime::Task<bool> {
      // Counts runs, not successes, so a test can tell that a check did not happen from a check
      // that failed.
      ++network_checks;
      co_return network_ok;
    };
    hooks.openUrl = [this](const std::string& url) { opened.push_back(url); };
    hooks.confirm = [this](std::string title, std::string text, std::string, std::string) -> runtime::Task<bool> {
      // Kept as "title|text"; the other two strings are ignored. The size of this list shows how
      // many confirmations were asked.
      dialogs.push_back(title + "|" + text);
      co_return answer;
    };
    // Compares with the product's own matching rule, so blanks around the typed PIN are accepted
    // here as well.
    hooks.askPin = [this](std::string pin) -> runtime::Task<bool> { co_return unlockPinMatches(typed_pin, pin); };
    model = VelmoraPreparation::instance(context, std::move(hooks));
    settle();
  }
  // The same core call also stores other keys, such as the accounts, so only calls with this key
  // count. It counts attempts, whether or not the core accepts the value.
  std::size_t setup_writes() {
    std::size_t n = 0;
    for (const json& call : backdoor->calls_of("main_set_common")) n += call["args"]["key"] == "velmora-setup-complete";
    return n;
  }
  // Counts reads since the call log was last cleared. A refresh reads "velmora-permissions", which
  // makes that count a measure of how many refreshes ran.
  std::size_t common_reads(const char* key) {
    std::size_t n = 0;
    for (const json& call : backdoor->calls_of("main_get_common")) n += call["args"]["key"] == key;
    return n;
  }

  std::shared_ptr<VelmoraPreparation> model;
  int network_checks = 0;
  bool network_ok = true;
  bool answer = true;
  std::string typed_pin;
  std::vector<std::string> opened;
  std::vector<std::string> dialogs;
};

TEST_F(PreparationTest, AFreshInstallationIsReadyOnlyAfterTheUserAskedForTheNetworkCheck) {
  make();
  ASSERT_FALSE(model->refreshing());
  EXPECT_FALSE(model->ready()) << "the network item has no result before the user asked for the check";
  // The entry is absent, not false: an item that was never checked differs from one that failed.
  EXPECT_EQ(model->results().count("network"), 0u);
  EXPECT_EQ(network_checks, 0);
  EXPECT_EQ(model->statuses().at("screen").state, State::ready);
  EXPECT_EQ(setup_writes(), 1u) << "the first refresh always stores the completion state";
  // The write was made but the stored option is still empty, because the checklist is not complete
  // yet.
  EXPECT_EQ(*impl->mainGetOptionSync("velmora-setup-complete"), "");

  // Activating the network item stores the request and runs the check; all pass and the core accepts "Y".
  auto activated = model->activate("network");
  settle();
  ASSERT_TRUE(activated.is_ready());
  EXPECT_EQ(network_checks, 2) << "the action's check, then the refresh's";
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(*impl->mainGetOptionSync("velmora-setup-complete"), "Y");
  const std::size_t writes = setup_writes();
  // 61 s is past the one-minute pace, so an automatic refresh falls into this wait and must find
  // nothing new to store.
  drive(61000);
  EXPECT_EQ(setup_writes(), writes) << "an unchanged completion state is not written again";
}

TEST_F(PreparationTest, TheCaptureCheckRunsOncePerReceiverAndAMissingPidNeverPasses) {
  // Stored before the model exists, so the very first refresh already runs the network check and
  // the list can be ready at once.
  auto requested = impl->mainSetLocalOption("velmora-network-check-requested", "Y");
  settle();
  make();
  EXPECT_TRUE(model->ready());
  EXPECT_TRUE(model->results().at("screen"));
  EXPECT_EQ(common_reads("velmora-capture-check"), 1u);
  auto again = model->refresh();
  settle();
  EXPECT_EQ(common_reads("velmora-capture-check"), 1u) << "the same receiver process is not checked again";
  // A new receiver whose picture is not usable: screen fails as unknown with its message.
  set("velmora-permissions", views(granted(), with_pid(granted(), 42)).dump());
  set("velmora-capture-check", "false");
  // Going from pid 41 to 42 makes the earlier capture result worthless, so the check runs again,
  // and its "false" outweighs the granted screen permission.
  auto changed = model->refresh();
  settle();
  EXPECT_FALSE(model->results().at("screen"));
  EXPECT_EQ(model->statuses().at("screen").state, State::unknown);
  EXPECT_EQ(model->message(), "系统已允许屏幕访问，但后台尚未取得可用画面。请重新检查，或集中重新启动。");
  // No pid at all: fails even when the check says yes.
  set("velmora-permissions", views(granted(), granted()).dump());
  set("velmora-capture-check", "true");
  // Without a pid no result can be tied to a receiver process, so the screen item fails although
  // permission and capture check both say yes.
  auto no_pid = model->refresh();
  settle();
  EXPECT_FALSE(model->results().at("screen"));
  EXPECT_FALSE(model->ready());
}

TEST_F(PreparationTest, PacingIsTwoSecondsForHalfAMinuteAfterARequestThenOneMinute) {
  set("velmora-accounts-value", "");  // "settings" fails, so the fast pacing applies
  make();
  EXPECT_FALSE(model->results().at("settings"));
  // Drops the reads of the first refresh, leaving only those the timer causes.
  backdoor->parlane_test_clear_call_log();
  drive(30000);
  const std::size_t fast = common_reads("velmora-permissions");
  // 30 s at one refresh every 2 s gives at most 15; the lower bound leaves room at the edge of the
  // window.
  EXPECT_GE(fast, 13u);
  EXPECT_LE(fast, 15u);
  backdoor->parlane_test_clear_call_log();
  // One second short of the slow pace. Had the automatic refreshes renewed the fast window, about
  // 29 reads would show up here.
  drive(59000);
  EXPECT_EQ(common_reads("velmora-permissions"), 0u) << "automatic refreshes never extend the fast window";
  drive(2000);
  EXPECT_EQ(common_reads("velmora-permissions"), 1u);
  // Away from the foreground the pace is a minute even right after a request.
  model->lifecycleChanged(false);
  backdoor->parlane_test_clear_call_log();
  // At the fast pace these 10 s would bring about five reads.
  drive(10000);
  EXPECT_EQ(common_reads("velmora-permissions"), 0u);
  model->lifecycleChanged(true);
  // No time is driven here, so the single read comes from the return to the foreground and not
  // from the timer.
  settle();
  EXPECT_EQ(common_reads("velmora-permissions"), 1u) << "coming back refreshes at once";
}

TEST_F(PreparationTest, TheDiagnosisLegacySetShapesStatusesAndTheActivationText) {
  set("velmora-permissions", views(granted(false), with_pid(granted(false), 41)).dump());
  set("velmora-permission-diagnose", R"({"legacy":["microphone"]})");
  make();
  // Both views deny everything, so the diagnosis alone separates the two: microphone is in its
  // legacy list, input is not and stays at grant.
  EXPECT_EQ(model->statuses().at("microphone").state, State::legacy);
  EXPECT_EQ(model->statuses().at("input").state, State::grant);
  // Set before the activation: the dialog still appears and its text is recorded, but the step
  // behind it must not run.
  answer = false;
  auto shown = model->activate("microphone");
  settle();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].find("请在麦克风设置中关闭再开启 Velmora"), std::string::npos);
  EXPECT_TRUE(opened.empty()) << "a declined dialog does nothing";
  set("velmora-permission-diagnose", "not json");
  // An answer that cannot be parsed empties the legacy set instead of keeping the old one, and the
  // statuses follow without a separate refresh.
  auto diagnosed = model->diagnose();
  settle();
  EXPECT_TRUE(model->legacyPermissions().empty());
  EXPECT_EQ(model->statuses().at("microphone").state, State::grant);
}

TEST_F(PreparationTest, RestartAndUnlockFailClearlyWithoutAPinOrAdministrator) {
  make();
  auto restart = model->restartForPermissions();
  settle();
  EXPECT_EQ(model->message(), "此电脑暂时无法重新启动后台进程") << "the core's reason is shown unchanged";
  // A failed restart must clear the busy mark as well as leave its message.
  EXPECT_FALSE(model->busy());

  // No PIN: the administrator check decides, and the stand-in cannot grant it.
  auto unlock = model->unlockSettings();
  // The confirmation is answered with yes, so the refusal comes from the administrator check,
  // which the log shows was called once.
  settle();
  EXPECT_FALSE(model->settingsUnlocked());
  EXPECT_EQ(calls("main_check_super_user_permission"), 1u);

  // A PIN: typed with blanks around it, it unlocks, and a later unlock asks nothing.
  auto pin = impl->mainSetUnlockPin("2468");
  settle();
  typed_pin = " 2468 ";
  // The entry " 2468 " matches the stored "2468" after trimming. From here on the settings stay
  // unlocked.
  auto with_pin = model->unlockSettings();
  settle();
  EXPECT_TRUE(model->settingsUnlocked());
  const std::size_t asked = dialogs.size();
  auto again = model->unlockSettings();
  settle();
  EXPECT_EQ(dialogs.size(), asked);
}

TEST_F(PreparationTest, AfterShutdownNothingRunsAndShutdownBeforeUseMakesNothing) {
  // Called with no model in the registry: it must finish and must not create one just to shut it
  // down.
  auto nothing = VelmoraPreparation::shutdownIfInitialized(context.registry);
  settle();
  ASSERT_TRUE(nothing.is_ready());
  EXPECT_FALSE(context.registry.find<VelmoraPreparation>());
  set("velmora-accounts-value", "");
  make();
  int notified = 0;
  // The subscription is held to the end so the listener stays registered; a count of 0 then means
  // nobody was notified, during the shutdown included.
  auto subscription = model->listen([&] { ++notified; });
  auto shut = VelmoraPreparation::shutdownIfInitialized(context.registry);
  settle();
  ASSERT_TRUE(shut.is_ready());
  backdoor->parlane_test_clear_call_log();
  // Two minutes cover both the 2 s and the 60 s pace. The failing "settings" item would call for
  // the fast one, so a timer that survived would show.
  drive(120000);
  EXPECT_EQ(common_reads("velmora-permissions"), 0u);
  // An explicit request after shutdown is completed without asking the core and without a
  // notification.
  auto refused = model->refresh();
  settle();
  EXPECT_EQ(common_reads("velmora-permissions"), 0u);
  EXPECT_EQ(notified, 0);
}

// --- the allowed-accounts card of the "settings" item ---

namespace accounts {

std::string list(const json& accounts, const json& error) {
  json reply{{"accounts", accounts}};
  // Three different replies come from this: nullptr writes "error": null, a text or number is
  // written as given, and a discarded value leaves the member out altogether.
  if (!error.is_discarded()) reply["error"] = error;
  return reply.dump();
}

// Joins id and status text, so that one comparison covers both the order of the rows and how each
// is described.
std::vector<std::string> ids_and_status(const VelmoraAccountsState& s) {
  std::vector<std::string> out;
  for (const VelmoraAccountEntry& e : s.choices) out.push_back(e.id + ":" + accountStatus(e));
  return out;
}

}  // namespace accounts

TEST(VelmoraAccountsCard, TheChoicesTrustMissingMarksOnlyFromAListReadWithoutError) {
  using accounts::ids_and_status;
  using accounts::list;
  // The text element gets no row. "carol" keeps hers although label and flag have the wrong type,
  // so one odd member does not cost the whole entry.
  const json local = json::array({{{"id", "alice"}, {"label", "Alice"}, {"current", true}},
                                  {{"id", "old"}, {"label", "Old"}, {"missing", true}},
                                  "not an object",
                                  {{"id", "carol"}, {"label", 7}, {"current", "yes"}}});
  struct Case {
    const char* what;
    std::optional<std::string> reply;
    std::vector<std::string> shown;
    std::string message;
    bool authoritative;
  };
  // Rows from the reply come first, then selected ids it lacks. "ghost" is thus added at the end,
  // while "alice" is added only where the reply gave no usable list.
  const std::vector<Case> cases = {
      {"read without error", list(local, nullptr),
       {"alice:当前登录", "old:已保存，本机未找到", "carol:本机账号", "ghost:已保存，本机未找到"}, "", true},
      {"no error member", list(local, json(json::value_t::discarded)),
       {"alice:当前登录", "old:已保存，本机未找到", "carol:本机账号", "ghost:已保存，本机未找到"}, "", true},
      {"an error text", list(local, "目录服务未响应"),
       {"alice:当前登录", "old:已保存，暂未核实", "carol:本机账号", "ghost:已保存，暂未核实"}, "目录服务未响应", false},
      {"an error that is a number: unreadable, the accounts shown all the same", list(local, 5),
       {"alice:当前登录", "old:已保存，暂未核实", "carol:本机账号", "ghost:已保存，暂未核实"},
       "系统账号暂时无法读取，请重试。", false},
      {"not JSON: the earlier choices stay", std::string("{"), {"kept:本机账号", "ghost:已保存，暂未核实", "alice:已保存，暂未核实"},
       "系统账号暂时无法读取，请重试。", false},
      {"accounts not a list", json{{"accounts", "alice"}}.dump(), {"kept:本机账号", "ghost:已保存，暂未核实", "alice:已保存，暂未核实"},
       "系统账号暂时无法读取，请重试。", false},
      {"the read failed", std::nullopt, {"kept:本机账号", "ghost:已保存，暂未核实", "alice:已保存，暂未核实"}, "系统账号暂时无法读取，请重试。",
       false},
  };
  for (const Case& c : cases) {
    VelmoraAccountsState state;
    // The number 3 and the repeated "ghost" leave no trace in the expected rows.
    state.selection = decodeAllowedAccounts(R"(["ghost", 3, "ghost", "alice"])");
    // Stands for a choice loaded earlier. A readable account list replaces it, even one that comes
    // with an error; an unreadable or absent reply leaves it in place.
    state.choices.push_back({"kept", "Kept"});
    loadAccountChoices(state, R"({"name":"  书房的 Mac  "})", c.reply);
    EXPECT_EQ(ids_and_status(state), c.shown) << c.what;
    EXPECT_EQ(state.message, c.message) << c.what;
    EXPECT_EQ(state.authoritative, c.authoritative) << c.what;
    EXPECT_EQ(state.computerName, "书房的 Mac") << c.what;
  }
  VelmoraAccountsState state;
  EXPECT_EQ(state.computerName, "此电脑");
  // Three blanks trim to an empty name, so the default from above remains.
  loadAccountChoices(state, R"({"name":"   "})", list(local, nullptr));
  EXPECT_EQ(state.computerName, "此电脑") << "an empty name keeps the one before";
  // Index 2 is "carol": the element that was no object left no gap after "alice" and "old".
  EXPECT_EQ(state.choices[2].label, "7") << "a label that is no text is shown as text";
  EXPECT_FALSE(state.choices[2].current) << "a flag counts only when exactly true";
  EXPECT_EQ(accountSubtitle(state.choices[0]), "登录名：alice · 当前登录");
}

TEST(VelmoraAccountsCard, TheSelectionKeepsTheOrderOfChoosingAndRemovingTakesEveryEntryOfTheId) {
  VelmoraAccountsState state;
  state.selection = decodeAllowedAccounts(R"(["bob","alice"])");
  state.choices = {{"alice", "A"}, {"twin", "T1"}, {"twin", "T2"}, {"bob", "B"}};
  // The selection goes from bob, alice to alice, then alice, twin, then alice, twin, bob. The
  // order of `choices` has no influence on it.
  setAccountChecked(state, "bob", false);
  setAccountChecked(state, "twin", true);
  setAccountChecked(state, "bob", true);
  EXPECT_EQ(state.selection, (std::vector<std::string>{"alice", "twin", "bob"})) << "unchecked and checked: at the end";
  setAccountChecked(state, "twin", true);
  EXPECT_EQ(state.selection.size(), 3u) << "an id is chosen once, however many entries share it";
  // Removing works by id and takes the account out of the selection and the choices together, four
  // choices becoming two.
  removeAccount(state, "twin");
  EXPECT_EQ(state.selection, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(state.choices.size(), 2u) << "both entries of the id go";
  EXPECT_EQ(state.message, "已从待保存列表移除，请保存接入账号后生效。");
  // Empty text and JSON that is no list both decode to an empty selection instead of failing.
  EXPECT_TRUE(decodeAllowedAccounts("").empty());
  EXPECT_TRUE(decodeAllowedAccounts(R"({"a":1})").empty());
}

TEST_F(PreparationTest, TheAccountsCardSavesTheChosenAccountsInOrderOnceTheSettingsAreUnlocked) {
  set("velmora-accounts-value", R"(["bob","alice"])");
  set("velmora-local-accounts",
      accounts::list(json::array({{{"id", "alice"}, {"label", "Alice"}, {"current", true}},
                                  {{"id", "carol"}, {"label", "Carol"}}}),
                     nullptr));
  make();
  auto card = std::make_shared<VelmoraAccountsCard>(impl.get(), model, /*embedded=*/true);
  // The card has its rows as soon as it is constructed. "bob" is saved but not in the list read
  // without error, so he comes last and is marked as not found.
  EXPECT_EQ(accounts::ids_and_status(card->state()),
            (std::vector<std::string>{"alice:当前登录", "carol:本机账号", "bob:已保存，本机未找到"}));
  int changes = 0;
  card->changed = [&] { ++changes; };
  // Picks the account writes out of all main_set_common calls, in order, and parses them so that
  // the comparison is one of values and not of text.
  auto saved_values = [&] {
    std::vector<json> out;
    for (const json& call : backdoor->calls_of("main_set_common")) {
      if (call["args"]["key"] == "velmora-accounts") out.push_back(json::parse(call["args"]["value"].get<std::string>()));
    }
    return out;
  };

  // Unchecking and rechecking moves "bob" behind "carol": bob, alice becomes alice, carol, bob,
  // the order the save must write.
  card->setChecked("bob", false);
  card->setChecked("carol", true);
  card->setChecked("bob", true);
  // The "移除" button stands only beside an entry marked missing by a list read without error.
  common::CustomAlertDialog d;
  runtime::TaskSet tasks;
  d.content = card->content([&](runtime::Task<void> t) { tasks.add(std::move(t)); });
  const common::ButtonNode* remove = common::find_button(d, "移除");
  // "bob" is the entry that brings the button here, being the only one not found on this Mac.
  ASSERT_NE(remove, nullptr);

  // The unlock refused: nothing written, nothing said.
  answer = false;
  auto refused = card->save();
  settle();
  ASSERT_TRUE(refused.is_ready());
  EXPECT_TRUE(saved_values().empty());
  EXPECT_EQ(card->state().message, "");
  // A refused save has to clear this mark again, or the card would look as if it were still
  // working.
  EXPECT_FALSE(card->state().saving);

  // Unlocked by the administrator check: the selection in the order it was chosen.
  answer = true;
  backdoor->script("main_check_super_user_permission", json{{"result", true}});
  // The refused save has already asked once, so the later counts are compared with this number and
  // not with 0.
  const std::size_t asked = dialogs.size();
  auto first = card->save();
  settle();
  ASSERT_TRUE(first.is_ready());
  EXPECT_EQ(saved_values(), (std::vector<json>{json::array({"alice", "carol", "bob"})}));
  EXPECT_EQ(card->state().message, "已保存，可以使用这些账号连接此电脑");
  EXPECT_EQ(dialogs.size(), asked + 1) << "one confirmation before the check";
  EXPECT_GT(changes, 0);

  // Refreshing keeps the selection in memory; every box unchecked writes [] and closes this Mac, asking nothing.
  for (const char* id : {"alice", "carol", "bob"}) card->setChecked(id, false);
  // The core still holds alice, carol, bob from the first save. A refresh that took over the
  // stored list would undo the unchecking, and the next save would not write [].
  card->refresh();
  EXPECT_TRUE(card->state().selection.empty());
  EXPECT_EQ(card->state().refreshTurns, 1);
  auto empty = card->save();
  settle();
  ASSERT_TRUE(empty.is_ready());
  ASSERT_EQ(saved_values().size(), 2u);
  // The empty list is written as a value of its own; closing the computer to connections is a save
  // like any other, with its own message.
  EXPECT_EQ(saved_values()[1], json::array());
  EXPECT_EQ(card->state().message, "已关闭接受连接");
  EXPECT_EQ(dialogs.size(), asked + 1) << "unlocked once, for the rest of the process";

  // The core's own outcome text is shown as it comes.
  card->setChecked("alice", true);
  // The scripted reply holds for a single call, so it is set directly before the save whose write
  // it should answer. The text shown then comes from "velmora-setting-result" instead of the usual
  // success message.
  backdoor->script("main_set_common", json{{"result", nullptr}, {"times", 1}});
  set("velmora-setting-result", "服务未运行");
  auto remark = card->save();
  settle();
  ASSERT_TRUE(remark.is_ready());
  EXPECT_EQ(card->state().message, "服务未运行");
}

}  // namespace
}  // namespace velmora::ui::models
