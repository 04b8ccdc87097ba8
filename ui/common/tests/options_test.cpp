// The option helpers: their key rules as tables, and their core reads and writes against the stand-in core.

#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/printer_options.hpp"

#include <gtest/gtest.h>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::common {
namespace {

using bridge::testing::CoreFixture;
using nlohmann::json;

// Keys fall into two groups. Default-on keys, such as "enable-...", are off for "N" alone, so both
// "" and "anything" read as on. Default-off keys, such as "allow-...", "stop-service",
// "direct-server" and "force-always-relay", are on for "Y" alone.
TEST(OptionRules, UnsetValuesReadByTheKeysRule) {
  struct Case {
    const char* key;
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"enable-udp-punch", "", true},
      {"allow-display-wakelock", "", false},
      {"stop-service", "", false},
      {"direct-server", "", false},
      {"force-always-relay", "", false},
      {"keep-awake-during-outgoing-sessions", "", true},
      {"enable-udp-punch", "Y", true},
      {"allow-display-wakelock", "Y", true},
      {"allow-display-wakelock", "N", false},
      {"enable-lan-discovery", "N", false},
      {"enable-lan-discovery", "anything", true},
      {"allow-x", "yes", false},  // only "Y" is on for default-off keys
      {"stop-service", "Y", true},
      {"other", "N", false},
  };
  for (const Case& c : cases) EXPECT_EQ(option2bool(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

// The last two arguments are the texts stored for a value that equals the key's default: empty in
// an ordinary build, "Y" and "N" for a custom client. A value that differs from the default is
// written out in both builds.
TEST(OptionRules, StoredValuesOfOrdinaryAndCustomClientBuilds) {
  struct Case {
    const char* key;
    bool on;
    const char* ordinary;
    const char* custom;
  };
  const Case cases[] = {
      {"enable-lan-discovery", true, "", "Y"},
      {"enable-lan-discovery", false, "N", "N"},
      {"allow-display-wakelock", false, "", "N"},
      {"allow-display-wakelock", true, "Y", "Y"},
      {"enable-webrtc", true, "Y", "Y"},
      {"enable-udp-punch", false, "N", "N"},
      {"enable-ipv6-punch", true, "Y", "Y"},
      {"direct-server", false, "", "N"},
      {"theme-unrelated", true, "Y", "Y"},
      {"theme-unrelated", false, "N", "N"},
  };
  // Turning "enable-lan-discovery" on gives "" or "Y" by build, but turning it off gives "N" in
  // both. "enable-webrtc", "enable-udp-punch" and "enable-ipv6-punch" store an explicit "Y" or "N"
  // even in an ordinary build, despite their prefix.
  for (const Case& c : cases) {
    EXPECT_EQ(bool2option(c.key, c.on, "", ""), c.ordinary) << c.key << " " << c.on;
    EXPECT_EQ(bool2option(c.key, c.on, "Y", "N"), c.custom) << c.key << " " << c.on;
  }
}

// The printer to drop is the app name followed by " Printer". With the app name "Velmora" the
// middle entry goes; with "Other" the same entry stays.
TEST(OptionRules, PrinterNamesDropTheAppsOwnAndSurviveBadData) {
  std::vector<std::string> logs;
  auto log = [&](const std::string& line) { logs.push_back(line); };
  EXPECT_EQ(parse_printer_names(R"(["Office", "Velmora Printer", "Home"])", "Velmora", log),
            (std::vector<std::string>{"Office", "Home"}));
  // An empty answer means no printers and is no error, so nothing is logged, unlike the malformed
  // text below.
  EXPECT_TRUE(parse_printer_names("", "Velmora", log).empty());
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(parse_printer_names("not json", "Velmora", log).empty());
  ASSERT_EQ(logs.size(), 1u);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The parser's own message follows the prefix and is left open.
  EXPECT_EQ(logs[0].rfind("failed to parse printer names, err: ", 0), 0u);
  // An entry that is not a string is turned into text, 3 into "3", and does not spoil the rest of
  // the list.
  EXPECT_EQ(parse_printer_names("[3, \"Velmora Printer\"]", "Other", log),
            (std::vector<std::string>{"3", "Velmora Printer"}));
}

TEST(OptionRules, ResponseBodiesDecodeWithReplacementAndLocalesAreComplete) {
  EXPECT_EQ(decode_http_response("ok \xC3\xA9"), "ok \xC3\xA9");
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, whose three bytes are EF BF BD. The
  // literals are split before "b" because a hex escape would otherwise take the b as another
  // digit.
  EXPECT_EQ(decode_http_response("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Size, both ends and two inner positions are pinned, so an entry added, lost or moved ahead of
  // them is noticed.
  EXPECT_EQ(supportedLocales.size(), 43u);
  EXPECT_EQ(supportedLocales.front(), "en-US");
  EXPECT_EQ(supportedLocales[19], "kz");
  EXPECT_EQ(supportedLocales[23], "et");
  EXPECT_EQ(supportedLocales.back(), "hr");
}

class CommonHelpersTest : public CoreFixture {
 protected:
  void SetUp() override {
    // The base comes first, since it prepares the core that the helpers reach through impl.
    CoreFixture::SetUp();
    host = std::make_shared<runtime::MethodChannel>(messenger, runtime::MessengerEnd::kUi, "host");
    host_end = std::make_unique<runtime::MethodChannel>(messenger, runtime::MessengerEnd::kHost, "host");
    // The core is handed over as a getter, not as a pointer, so the helpers can also cope with a
    // window that has none.
    helpers = std::make_unique<CommonHelpers>([this] { return impl.get(); }, host, nullptr,
                                              [this](const std::string& line) { logs.push_back(line); });
    helpers->set_locale_name("de_DE");
  }
  // Lists the keys in the order in which the core was asked for them, which shows how a text was
  // cut up.
  std::vector<std::string> translate_names() {
    std::vector<std::string> names;
    for (const auto& entry : backdoor->calls_of("translate")) names.push_back(entry["args"]["name"]);
    return names;
  }

  // Declared ahead of both channels, so it outlives them when the fixture is torn down.
  runtime::Messenger messenger{scheduler};
  std::shared_ptr<runtime::MethodChannel> host;
  std::unique_ptr<runtime::MethodChannel> host_end;
  std::unique_ptr<CommonHelpers> helpers;
  std::vector<std::string> logs;
};

// Writes through the helper, then looks at the raw text in the core as well as at the helper's
// reading of it. "Off" for an "allow-" key is its default and leaves "", which reads back as off.
TEST_F(CommonHelpersTest, BooleanOptionsRoundTripThroughTheCore) {
  runtime::Task<CoreResult<void>> set_off = helpers->mainSetBoolOption("allow-display-wakelock", false);
  ASSERT_TRUE(await(set_off));
  auto stored = impl->mainGetOptionSync("allow-display-wakelock");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "");  // the default, stored as unset in an ordinary build
  runtime::Task<CoreResult<void>> set_on = helpers->mainSetBoolOption("allow-display-wakelock", true);
  ASSERT_TRUE(await(set_on));
  EXPECT_EQ(*impl->mainGetOptionSync("allow-display-wakelock"), "Y");
  EXPECT_TRUE(*helpers->mainGetBoolOptionSync("allow-display-wakelock"));
  runtime::Task<CoreResult<bool>> read = helpers->mainGetBoolOption("allow-display-wakelock");
  auto read_value = await(read);
  ASSERT_TRUE(read_value);
  EXPECT_TRUE(*read_value);

  // Local options follow the same key rules through their own setters and getters. An "enable-"
  // key that was never written reads as on.
  runtime::Task<CoreResult<void>> local = helpers->mainSetLocalBoolOption("enable-open-new-connections-in-tabs", false);
  ASSERT_TRUE(await(local));
  EXPECT_FALSE(*helpers->mainGetLocalBoolOptionSync("enable-open-new-connections-in-tabs"));
  EXPECT_TRUE(*helpers->mainGetLocalBoolOptionSync("enable-never-set"));
}

// The flag decides what the default options are, and it is kept after the first answer. The many
// reads below therefore cost a single core call.
TEST_F(CommonHelpersTest, CustomClientFlagIsReadOnceAndDrivesTheDefaults) {
  backdoor->script("is_custom_client", json{{"result", true}});
  EXPECT_EQ(helpers->defaultOptionYes(), "Y");
  EXPECT_EQ(helpers->defaultOptionTheme(), "system");
  EXPECT_EQ(helpers->defaultOptionWhitelist(), ",");
  EXPECT_EQ(helpers->defaultOptionApproveMode(), "password-click");
  EXPECT_EQ(helpers->defaultOptionAccessMode(), "custom");
  EXPECT_EQ(helpers->defaultOptionLang(), "default");
  EXPECT_EQ(helpers->bool2option("enable-lan-discovery", true), "Y");
  EXPECT_EQ(helpers->bool2option("allow-display-wakelock", false), "N");
  EXPECT_EQ(backdoor->calls_of("is_custom_client").size(), 1u);

  CommonHelpers ordinary([this] { return impl.get(); }, host, nullptr, nullptr);
  backdoor->parlane_test_clear_scripts();
  EXPECT_EQ(ordinary.defaultOptionYes(), "");
  EXPECT_EQ(ordinary.defaultOptionNo(), "");
  EXPECT_EQ(ordinary.bool2option("enable-lan-discovery", true), "");
}

// An empty name is not kept, so a window that asks too early recovers later. Once a name has
// arrived, later changes in the core are not seen.
TEST_F(CommonHelpersTest, AnEmptyAppNameIsAskedForAgainAndAKnownOneIsKept) {
  backdoor->parlane_test_set_app_name("");
  EXPECT_EQ(helpers->appName(), "");
  EXPECT_FALSE(helpers->isProduct());
  backdoor->parlane_test_set_app_name("Velmora");
  EXPECT_EQ(helpers->appName(), "Velmora");
  EXPECT_TRUE(helpers->isProduct());
  backdoor->parlane_test_set_app_name("Other");
  // The core now says "Other", but the kept name answers without a call.
  EXPECT_EQ(helpers->appName(), "Velmora");
  // Asked by the first read, by isProduct while still empty, and by the read that got the name.
  EXPECT_EQ(backdoor->calls_of("main_get_app_name_sync").size(), 3u);
}

// A text that starts with "Failed" is cut at ": " and its pieces are translated one by one, then
// put together again. "Retry: now" has the same separator but goes to the core whole.
TEST_F(CommonHelpersTest, FailureTextsAreTranslatedPieceByPiece) {
  auto whole = helpers->translate("Failed to connect: Connection refused: timeout");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "Failed to connect: Connection refused: timeout");
  EXPECT_EQ(translate_names(), (std::vector<std::string>{"Failed to connect", "Connection refused", "timeout"}));
  // Emptied so that the next list holds the two calls below and not the three above.
  backdoor->parlane_test_clear_call_log();
  ASSERT_TRUE(helpers->translate("Retry: now"));
  ASSERT_TRUE(helpers->translate("Failed to connect"));
  EXPECT_EQ(translate_names(), (std::vector<std::string>{"Retry: now", "Failed to connect"}));
  // The name given to set_locale_name in SetUp travels with the request.
  EXPECT_EQ(backdoor->calls_of("translate")[0]["args"]["locale"], "de_DE");
}

// The stand-in core's texts: a key that is not English has its English text, its placeholders filled with the app
// name; a key that is its own text shows no braces around a name; other braces stay.
TEST_F(CommonHelpersTest, KeysAreEnglishWithTheirPlaceholdersFilled) {
  backdoor->parlane_test_set_app_name("Velmora");
  const std::pair<const char*, const char*> cases[] = {
      {"new-version-of-{Parlane}-tip", "A new version of Velmora is available."},
      {"powered_by_me", "Powered by Velmora"},
      {"enter-2fa-title", "Two-factor authentication"},
      {"Downloading {Velmora}", "Downloading Velmora"},
      {"About {Parlane}", "About Velmora"},
      {"Install {Velmora} Printer", "Install Velmora Printer"},
      {"Connect", "Connect"},
      {"{} and {a1}", "{} and {a1}"},
      {"unclosed {Velmora", "unclosed {Velmora"},
  };
  // A failed translation appears as "?" and so counts as a mismatch. "About {Parlane}" must show
  // the app name, and "Downloading {Velmora}" must lose its braces, while "{}" and an unclosed
  // brace pass through untouched.
  for (const auto& [key, english] : cases) EXPECT_EQ(helpers->translate(key).value_or("?"), english) << key;
}

// Several small readers share this test, so scripts are cleared between the two printer answers
// and each option is set right before it is read.
TEST_F(CommonHelpersTest, WhitelistsPrintersHeadersAndVersions) {
  // A single comma counts as empty, since it is what a custom client has as its default whitelist.
  // The comparison is exact: ",," already counts as filled.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {",", false}, {"10.0.0.1", true}, {",,", true}}) {
    runtime::Task<CoreResult<void>> set = impl->mainSetOption("whitelist", value);
    ASSERT_TRUE(await(set));
    EXPECT_EQ(*helpers->whitelistNotEmpty(), expected) << value;
  }
  // The last value set above was ",,", so the plain whitelist is filled while the one for ids is
  // still empty; the two are kept apart.
  EXPECT_FALSE(*helpers->idWhitelistNotEmpty());

  backdoor->script("main_get_printer_names", json{{"result", R"(["A", "Velmora Printer", "B"])"}});
  EXPECT_EQ(*helpers->getPrinterNames(), (std::vector<std::string>{"A", "B"}));
  backdoor->parlane_test_clear_scripts();
  backdoor->script("main_get_printer_names", json{{"error", {{"code", "x"}, {"message", "no printers"}}}});
  EXPECT_FALSE(helpers->getPrinterNames());  // a failing core call reaches the caller

  // Without a stored token the header is still present, with nothing after "Bearer ".
  EXPECT_EQ(helpers->getHttpHeaders()->at("Authorization"), "Bearer ");
  runtime::Task<CoreResult<void>> token = impl->mainSetLocalOption("access_token", "t0k");
  ASSERT_TRUE(await(token));
  EXPECT_EQ(helpers->getHttpHeaders()->at("Authorization"), "Bearer t0k");

  // Parts are compared as numbers: 3 is below 10, although as text "1.2.3" would sort after
  // "1.2.10".
  EXPECT_LT(*helpers->versionCmp("1.2.3", "1.2.10"), 0);
  EXPECT_EQ(*helpers->versionCmp("1.2.3", "1.2.3"), 0);
  EXPECT_GT(*helpers->versionCmp("2.0.0", "1.9.9"), 0);

  backdoor->parlane_test_set_buildin_option("disable-change-id", "Y");
  EXPECT_TRUE(*helpers->isChangeIdDisabled());
  EXPECT_FALSE(*helpers->isUnlockPinDisabled());
}

// The host answers with an integer: 0 is undetermined, -1 is denied, and both 1 and the unlisted 7
// read as authorized.
TEST_F(CommonHelpersTest, MicrophoneProbesMapTheHostsAnswers) {
  std::int64_t status = 0;
  // The handler refers to status, so each pass of the loop changes the next answer without setting
  // a new handler.
  host_end->set_method_call_handler([&](const runtime::MethodCall& call, runtime::ReplySink reply) {
    if (call.method == "canRecordAudio") {
      reply.success(status);
    } else if (call.method == "requestRecordAudio") {
      reply.success(true);
    } else {
      reply.not_implemented();
    }
  });
  const std::pair<std::int64_t, PermissionAuthorizeType> cases[] = {
      {1, PermissionAuthorizeType::authorized},
      {0, PermissionAuthorizeType::undetermined},
      {-1, PermissionAuthorizeType::denied},
      {7, PermissionAuthorizeType::authorized},
  };
  for (auto [answer, expected] : cases) {
    status = answer;
    runtime::Task<CoreResult<PermissionAuthorizeType>> probe = helpers->osxCanRecordAudio();
    // Call and reply travel over the messenger, which runs on this scheduler. Without running the
    // pending work the probe would not be ready and its result could not be read.
    scheduler.run_pending();
    ASSERT_TRUE(probe.is_ready());
    EXPECT_EQ(*probe.result(), expected) << answer;
  }
  runtime::Task<CoreResult<bool>> request = helpers->osxRequestAudio();
  scheduler.run_pending();
  EXPECT_TRUE(*request.result());

  // The text "1" in place of the number 1: it is not converted, and the probe ends ready with an
  // error instead of a permission.
  host_end->set_method_call_handler([](const runtime::MethodCall&, runtime::ReplySink reply) { reply.success("1"); });
  runtime::Task<CoreResult<PermissionAuthorizeType>> wrong = helpers->osxCanRecordAudio();
  scheduler.run_pending();
  ASSERT_TRUE(wrong.is_ready());
  ASSERT_FALSE(wrong.result());
  EXPECT_EQ(wrong.result().error().code, kHostCallFailed);
}

// With a null core, helpers that return a plain value fall back to empty or false, while those
// that return a CoreResult report NOT_BOUND. Code that must tell "off" from "no core" needs the
// second kind.
TEST_F(CommonHelpersTest, AnUnboundWindowFailsInsteadOfCallingTheCore) {
  CommonHelpers unbound([] { return nullptr; }, host, nullptr, nullptr);
  EXPECT_EQ(unbound.appName(), "");
  EXPECT_FALSE(unbound.isCustomClient());
  ASSERT_FALSE(unbound.mainGetBoolOptionSync("enable-x"));
  EXPECT_EQ(unbound.mainGetBoolOptionSync("enable-x").error().code, "NOT_BOUND");
}


// The stored print-job choices: a "selected" action whose printer is gone falls back (both choices stored again);
// an unknown action reads as the default printer for this load only; undecodable printer names count as none.
TEST_F(CommonHelpersTest, PrinterOptionsLoadFallsBackOnlyForASelectedPrinterThatIsGone) {
  // Each row has the state before loading, what load returns, and what is stored afterwards. In
  // the loaded value the order is action, names, chosen name.
  const struct {
    const char* what;
    const char* names;  // the core's answer
    const char* action;
    const char* selected;
    PrinterOptions loaded;
    const char* storedAction;
    const char* storedSelected;
  } cases[] = {
      {"selected and installed", R"(["Office","Lab","Velmora Printer"])", "selected", "Lab",
       {"selected", {"Office", "Lab"}, "Lab"}, "selected", "Lab"},
      {"selected but gone", R"(["Office","Lab"])", "selected", "Gone", {"", {"Office", "Lab"}, "Office"}, "", "Office"},
      {"selected, no printers", "[]", "selected", "Gone", {"", {}, ""}, "", ""},
      {"selected, names no JSON array", "{\"Lab\":1}", "selected", "Lab", {"", {}, ""}, "", ""},
      {"unknown action", R"(["Office"])", "print-twice", "Gone", {"", {"Office"}, "Gone"}, "print-twice", "Gone"},
      {"dismiss keeps a gone name", R"(["Office"])", "dismiss", "Gone", {"dismiss", {"Office"}, "Gone"}, "dismiss",
       "Gone"},
  };
  for (const auto& c : cases) {
    // Removes the previous row's printer answer, so each row sees its own list.
    backdoor->parlane_test_clear_scripts();
    backdoor->script("main_get_printer_names", {{"result", c.names}});
    for (auto [key, value] : {std::pair{"printer-incomming-job-action", c.action},
                              std::pair{"printer-selected-name", c.selected}}) {
      runtime::Task<CoreResult<void>> set = impl->mainSetLocalOption(key, value);
      ASSERT_TRUE(await(set)) << c.what;
    }
    // Seeding wrote two local options itself; without this they would be counted as writes made by
    // load.
    backdoor->parlane_test_clear_call_log();
    const PrinterOptions loaded = PrinterOptions::load(*impl, "Velmora");
    // Lets the writes that load may have started finish before the options are read back.
    settle();
    EXPECT_EQ(loaded.action, c.loaded.action) << c.what;
    EXPECT_EQ(loaded.printerNames, c.loaded.printerNames) << c.what;
    EXPECT_EQ(loaded.printerName, c.loaded.printerName) << c.what;
    EXPECT_EQ(impl->mainGetLocalOption("printer-incomming-job-action").value_or("?"), c.storedAction) << c.what;
    EXPECT_EQ(impl->mainGetLocalOption("printer-selected-name").value_or("?"), c.storedSelected) << c.what;
    // A fallback stores both choices even if one is unchanged, so the count is 2 or 0 and not 1.
    // For "selected but gone" the action turns from "selected" to "" and the name from "Gone" to
    // "Office": 2 writes. For "print-twice" the loaded action differs but the stored one stays: 0
    // writes.
    const bool rewrites = std::string(c.storedAction) != c.action || std::string(c.storedSelected) != c.selected;
    EXPECT_EQ(backdoor->calls_of("main_set_local_option").size(), rewrites ? 2u : 0u) << c.what;
  }
}
}  // namespace
}  // namespace velmora::ui::common
