// Links and command-line forms: what each asks for, and the road of a connection through the pre-check to the
// manager. Links are split by our parser and, as a second reader, by Python's urllib.parse.

#include "velmora/ui/utils/connect.hpp"
#include "velmora/ui/utils/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_windows.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/utils/window_geometry.hpp"

namespace velmora::ui::utils {
namespace {

using Args = std::vector<std::string>;

TEST(UrlLinkToCmdArgs, EachLinkFormGivesItsArguments) {
  struct Case {
    const char* link;
    std::optional<Args> args;
  };
  const Case cases[] = {
      {"velmora://connection/new/123456789?password=p%20w&relay=1",
       Args{"--connect", "123456789", "--password", "p w", "--relay"}},
      {"velmora://file-transfer/123", Args{"--file-transfer", "123"}},
      {"velmora://file-transfer/", std::nullopt},
      {"velmora://123456789/r@host.example?key=abc", Args{"--connect", "123456789/r@host.example?key=abc"}},
      {"velmora://123456789/r", Args{"--connect", "123456789/r"}},
      {"velmora://123456789", Args{"--connect", "123456789"}},
      {"velmora://12/", std::nullopt},
      {"velmora://123456789/other", std::nullopt},
      {"velmora:///", Args{}},
      {"velmora://", Args{}},
      {"velmora://config/x", std::nullopt},
      {"velmora://password/x", std::nullopt},
      {"velmora://terminal-admin/9?PASSWORD=x&Switch_UUID=s", Args{"--terminal-admin", "9", "--password", "x", "--switch_uuid", "s"}},
      {"velmora://rdp/55?key=k", Args{"--rdp", "55?key=k"}},
      {"velmora://play/77", Args{"--play", "77"}},
      // An authority of fewer than three characters names no peer, however many bytes they take.
      {"velmora://%E2%82%AC9", std::nullopt},
      {"velmora://%FF", std::nullopt},
      {"velmora://\xC3\xA9t\xC3\xA9", Args{"--connect", "\xC3\xA9t\xC3\xA9"}},
      // A "%" that starts no escape is the character itself.
      {"velmora://connect/77?password=50%off%2", Args{"--connect", "77", "--password", "50%off%2"}},
  };
  for (const Case& c : cases) {
    const auto uri = parse_uri(c.link);
    ASSERT_TRUE(uri) << c.link;
    EXPECT_EQ(urlLinkToCmdArgs(*uri), c.args) << c.link;
  }
  for (const char* bad : {"no scheme", "1abc://x", "velmora://a\nb"}) {
    EXPECT_FALSE(parse_uri(bad)) << bad;
  }
}

TEST(UrlLinkToCmdArgs, OurSplitAgreesWithPythonsUrllib) {
  const char* links[] = {"velmora://connection/new/123?password=a%26b+c&relay",
                         "velmora://123456789/r@host?key=K%3D&x=1#frag", "velmora:///", "Velmora://Play/7?Key=1",
                         // Escapes of bytes that are no UTF-8: a lone byte, a cut sequence, a bad second byte.
                         "velmora://%FF12/new/4%E2%82?password=%C3%28&k%FEy=%E2%82%AC%80",
                         // A "%" that starts no escape: at the end, before one hex digit, before others, doubled.
                         "velmora://a%zz/%4?password=100%&key=%%41%g1+%2", "velmora://a%2"};
  for (const char* link : links) {
    const auto ours = parse_uri(link);
    ASSERT_TRUE(ours) << link;
    const auto python = velmora::testing::run_python(
        "import sys, urllib.parse as u, json\n"
        "p = u.urlsplit(sys.argv[1])\n"
        "q = {}\n"
        "for k, v in u.parse_qsl(p.query, keep_blank_values=True):\n"
        "    q.setdefault(k.lower(), v)\n"
        "print(json.dumps([p.scheme, u.unquote(p.netloc), u.unquote(p.path), q]))\n",
        {link});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    const auto theirs = nlohmann::json::parse(python.out);
    EXPECT_EQ(ours->scheme, theirs[0]) << link;
    EXPECT_EQ(ours->authority, theirs[1]) << link;
    EXPECT_EQ(ours->path, theirs[2]) << link;
    EXPECT_EQ(nlohmann::json(ours->query), theirs[3]) << link;
  }
}

TEST(UrlLinkToCmdArgs, ATextIsALinkExactlyWhenPythonsUrllibCanSplitIt) {
  // Brackets in the authority belong to an IPv6 literal only: "[123456789" opened a session to that text.
  const char* texts[] = {"velmora://[123456789", "velmora://123]456", "velmora://[123456789]",
                         "velmora://[123456789]/r", "velmora://[1.2.3.4]", "velmora://[::1]", "velmora://[::1]:21118/",
                         "velmora://[::1]x", "velmora://x[::1]", "velmora://[fe80::1%25eth0]", "velmora://[fe80::1%]",
                         "velmora://[::ffff:1.2.3.4]", "velmora://[1:2:3:4:5:6:7:8]", "velmora://[1:2:3:4:5:6:7:8:9]",
                         "velmora://[::ffff:1.2.3]", "velmora://[1::2::3]", "velmora://[::00001]",
                         "velmora://[1:2:3:4:5:6:7::]", "velmora://[::1:2:3:4:5:6:7]", "velmora://[:1]", "velmora://[1:]",
                         "velmora://[1:2:3:4:5:6:1.2.3.4]", "velmora://[::1.2.3.04]", "velmora://[]",
                         "velmora://[v1.x]", "velmora://[v.x]", "velmora://[v1.]", "velmora://[vg.x]",
                         "velmora://u[s]er@123456789", "velmora://u[s]er@v1.x:5", "velmora://u]@[::1", "velmora://connect/[123]?password=[x]",
                         "velmora://123456789?key=[", "velmora://123456789#[", "velmora://[::1]]", "velmora://[[::1]"};
  for (const char* text : texts) {
    const auto python = velmora::testing::run_python(
        "import sys, urllib.parse as u\n"
        "try:\n"
        "    u.urlsplit(sys.argv[1]); print('link')\n"
        "except ValueError:\n"
        "    print('none')\n",
        {text});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(parse_uri(text) ? "link\n" : "none\n", python.out) << text;
  }
}

TEST(ParseLinkArguments, TheLastActionDecidesAndAMissingValueLeavesTheListUnhandled) {
  const auto rdp = parseLinkArguments({"--rdp", "55", "--password", "pw"});
  ASSERT_TRUE(rdp);
  EXPECT_EQ(rdp->kind, UriLinkType::rdp);
  EXPECT_EQ(rdp->id, "55");
  EXPECT_EQ(rdp->password, "pw");
  EXPECT_FALSE(rdp->forceRelay);
  const auto last = parseLinkArguments({"--connect", "1", "--unknown", "--view-camera", "2", "--relay"});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, UriLinkType::viewCamera);
  EXPECT_EQ(last->id, "2");
  EXPECT_EQ(last->forceRelay, true);
  EXPECT_FALSE(parseLinkArguments({"--connect"}));
  EXPECT_FALSE(parseLinkArguments({"--connect", "1", "--password"}));
  EXPECT_FALSE(parseLinkArguments({"--relay"}));
  EXPECT_TRUE(parseLinkArguments({"--terminal-admin", "3"})->terminalAdmin);
}

class ConnectTest : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ParlaneMultiWindowManager::Deps md;
    md.scheduler = &scheduler;
    md.windows = &service;
    manager = std::make_unique<ParlaneMultiWindowManager>(std::move(md));
    WindowGeometry::Deps gd;
    gd.scheduler = &scheduler;
    gd.impl = [this] { return impl.get(); };
    gd.manager = manager.get();
    gd.own_window = [this] { return std::make_unique<testing::FakeWindowHandle>(main_window); };
    gd.screens = &screens;
    gd.state = &state;
    gd.globals = [this]() -> const WindowGlobals& { return globals; };
    geometry = std::make_unique<WindowGeometry>(std::move(gd));
    ConnectHelper::Deps d;
    d.scheduler = &scheduler;
    d.impl = [this] { return impl.get(); };
    d.manager = manager.get();
    d.geometry = geometry.get();
    d.globals = [this]() -> const WindowGlobals& { return globals; };
    d.prepare_velmora_connection = [this](std::string id) -> runtime::Task<bool> {
      prechecked.push_back(id);
      co_return precheck_answer;
    };
    d.log = [this](const std::string& line) { logs.push_back(line); };
    helper = std::make_unique<ConnectHelper>(std::move(d));
    globals.currentDesktopType = DesktopType::main;
  }
  nlohmann::json launch(std::size_t i) { return nlohmann::json::parse(service.created.at(i)); }
  void run_task(runtime::Task<void> task) {
    for (int i = 0; i < 50 && !task.is_ready(); ++i) settle();
    ASSERT_TRUE(task.is_ready());
  }

  testing::FakeMultiWindowService service{scheduler};
  std::unique_ptr<ParlaneMultiWindowManager> manager;
  testing::FixedScreens screens;
  StateGlobal state;
  WindowGlobals globals;
  std::shared_ptr<testing::FakeWindowState> main_window = std::make_shared<testing::FakeWindowState>();
  std::unique_ptr<WindowGeometry> geometry;
  std::unique_ptr<ConnectHelper> helper;
  std::vector<std::string> prechecked;
  bool precheck_answer = true;
  std::vector<std::string> logs;
};

TEST_F(ConnectTest, AnIdTypedInGroupsIsUsedWithoutBlanksAndARelayIdForcesTheRelay) {
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "123456789"}, {"times", 1}});
  run_task(helper->connect("123 456 789", true));
  ASSERT_EQ(service.created.size(), 1u);
  EXPECT_EQ(launch(0)["type"], 2);
  EXPECT_EQ(launch(0)["id"], "123456789");
  EXPECT_EQ(launch(0)["forceRelay"], false);
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "55"}, {"times", 1}});
  run_task(helper->connect("55/r", false, false, false, true));
  ASSERT_EQ(service.created.size(), 2u);
  EXPECT_EQ(launch(1)["type"], 4);
  EXPECT_EQ(launch(1)["id"], "55");
  EXPECT_EQ(launch(1)["forceRelay"], true);
  EXPECT_EQ(launch(1)["isRDP"], false);
}

TEST_F(ConnectTest, ThePreCheckHoldsBackConnectionsAndLinksAlike) {
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "7"}});
  precheck_answer = false;
  run_task(helper->connect("7"));
  EXPECT_FALSE(main_window->visible);
  EXPECT_TRUE(helper->handleUriLink(Args{"--connect", "7", "--password", "secret"}));
  settle();
  EXPECT_TRUE(service.created.empty());
  EXPECT_EQ(prechecked, (std::vector<std::string>{"7", "7"}));
  // A link held back brings the main window forward (a start link had it hidden); a typed connection leaves it.
  EXPECT_TRUE(main_window->visible);
  EXPECT_TRUE(manager->shownWindowIds.count(0));
  for (const auto& line : logs) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  precheck_answer = true;
  EXPECT_TRUE(helper->handleUriLink(Args{"--rdp", "7", "--password", "secret"}));
  settle();
  ASSERT_EQ(service.created.size(), 1u);
  EXPECT_EQ(launch(0)["isRDP"], true);
  EXPECT_EQ(launch(0)["password"], "secret");
}

TEST_F(ConnectTest, LinksOpenTheirKindOnTheNextTurnAndAnEmptyLinkBringsTheMainWindowForward) {
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "9"}});
  EXPECT_TRUE(helper->handleUriLink(std::nullopt, std::nullopt, std::string("velmora://terminal-admin/9")));
  EXPECT_TRUE(service.created.empty());  // not yet: the next turn
  settle();
  ASSERT_EQ(service.created.size(), 1u);
  EXPECT_EQ(launch(0)["type"], 5);
  // Left for the new terminal window, which takes it as it starts.
  EXPECT_EQ(impl->mainGetEnv(kTerminalAdminVariable).value(), "Y");
  ASSERT_TRUE(impl->mainSetEnv(kTerminalAdminVariable, ""));

  EXPECT_FALSE(helper->handleUriLink(Args{"--connect"}));
  EXPECT_FALSE(helper->handleUriLink(std::nullopt, std::nullopt, std::string("velmora://12/")));
  EXPECT_TRUE(helper->handleUriLink(std::nullopt, std::nullopt, std::string("velmora:///")));
  settle();
  EXPECT_TRUE(main_window->visible);
  EXPECT_TRUE(manager->shownWindowIds.count(0));
}

TEST_F(ConnectTest, OnlyLinksOfTheAppsOwnSchemeOpenAWindow) {
  // A web address handed to the app named a peer by its host and opened a remote desktop to it.
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "123456789"}});
  struct Case {
    const char* link;
    bool opens;
  };
  const Case cases[] = {
      {"https://123456789/", false},
      {"http://123456789", false},
      {"ftp://connection/new/123456789?password=pw", false},
      {"velmorax://123456789", false},
      {"velmor://123456789", false},
      {"mailto:123456789", false},
      // Schemes are the same whatever their case.
      {"VELMORA://123456789", true},
      {"Velmora://connect/123456789", true},
      {"velmora://123456789", true},
  };
  // A session opens in a new window or, once one is there, as its new tab.
  auto opened = [this] {
    const std::size_t count = service.created.size() + service.calls_of("new_remote_desktop").size();
    service.created.clear();
    service.calls.clear();
    return count;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper->handleUriLink(std::nullopt, std::nullopt, std::string(c.link)), c.opens) << c.link;
    const auto parsed = parse_uri(c.link);
    ASSERT_TRUE(parsed) << c.link;
    EXPECT_EQ(helper->handleUriLink(std::nullopt, *parsed), c.opens) << c.link;
    settle();
    EXPECT_EQ(opened(), c.opens ? 2u : 0u) << c.link;
  }
  // The command-line form is read as arguments: a foreign link among them is an unknown argument.
  EXPECT_TRUE(helper->handleUriLink(Args{"https://1/", "--connect", "123456789"}));
  EXPECT_FALSE(helper->handleUriLink(Args{"https://123456789/"}));
  settle();
  EXPECT_EQ(opened(), 1u);
}

TEST_F(ConnectTest, ALinkOrArgumentsThatAreNoUtf8OpenTheirWindowWithTheReplacement) {
  // Such a link or list was taken as handled and then opened nothing: its launch JSON could not be written.
  EXPECT_TRUE(helper->handleUriLink(std::nullopt, std::nullopt,
                                    std::string("velmora://connection/new/12%FF?password=p%FE")));
  settle();
  ASSERT_EQ(service.created.size(), 1u);
  EXPECT_EQ(launch(0)["id"], "12\xEF\xBF\xBD");
  EXPECT_EQ(launch(0)["password"], "p\xEF\xBF\xBD");
  // The command-line form alike.
  EXPECT_TRUE(helper->handleUriLink(Args{"--file-transfer", "34\xff", "--password", "q\xe2\x82"}));
  settle();
  ASSERT_EQ(service.created.size(), 2u);
  EXPECT_EQ(launch(1)["id"], "34\xEF\xBF\xBD");
  EXPECT_EQ(launch(1)["password"], "q\xEF\xBF\xBD");
}

TEST_F(ConnectTest, AnAdministratorTerminalLinkThatStartsNoWindowLeavesNoRequestForTheNextTerminal) {
  // The pre-check refuses: no window, and the next ordinary terminal is not an administrator one.
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "9"}});
  precheck_answer = false;
  EXPECT_TRUE(helper->handleUriLink(Args{"--terminal-admin", "9"}));
  settle();
  EXPECT_TRUE(service.created.empty());
  EXPECT_EQ(impl->mainGetEnv(kTerminalAdminVariable).value(), "");
  // A terminal window of that peer is brought forward instead of a new one starting.
  precheck_answer = true;
  manager->terminalWindowIds = {4};
  service.answer = [](const testing::Invocation& call) {
    return std::optional<runtime::Reply>(call.method == "active_session" ? runtime::Reply::success(runtime::Value(true))
                                                                         : runtime::Reply::success());
  };
  EXPECT_TRUE(helper->handleUriLink(Args{"--terminal-admin", "9"}));
  settle();
  EXPECT_TRUE(service.created.empty());
  EXPECT_EQ(service.calls_of("active_session").size(), 1u);
  EXPECT_EQ(impl->mainGetEnv(kTerminalAdminVariable).value(), "");
}

TEST_F(ConnectTest, ASubWindowAsksTheMainWindowToConnect) {
  globals.currentDesktopType = DesktopType::remote;
  globals.currentWindowId = 3;
  backdoor->script("main_handle_relay_id", nlohmann::json{{"result", "42"}});
  run_task(helper->connect("42", false, true, false, false, std::string("pw")));
  const auto calls = service.calls_of("connect");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 0);
  EXPECT_EQ(calls[0].arguments.string_at("id", ""), "42");
  EXPECT_TRUE(calls[0].arguments.bool_at("isViewCamera", false));
  EXPECT_EQ(calls[0].arguments.string_at("password", ""), "pw");
  EXPECT_TRUE(service.created.empty());
}

TEST_F(ConnectTest, AnotherDisplayInItsOwnWindowIsAskedOfTheMainWindowAsPythonReadsIt) {
  struct Case {
    std::optional<WindowType> type;
    std::optional<ScreenRect> rect;
    const char* expected;  // Python's repr of the request's pairs
  };
  const Case cases[] = {
      {WindowType::ViewCamera, ScreenRect{1600, 0, 2880, 800},
       "[('window_id', 4), ('peer_id', 'p1'), ('display', 1), ('display_count', 3), ('window_type', 3), "
       "('screen_rect', [('l', 1600.0), ('t', 0.0), ('r', 2880.0), ('b', 800.0)])]"},
      {std::nullopt, std::nullopt,  // no window kind yet: a remote window's
       "[('window_id', 4), ('peer_id', 'p1'), ('display', 1), ('display_count', 3), ('window_type', 1)]"},
  };
  globals.currentWindowId = 4;
  for (const Case& c : cases) {
    service.calls.clear();
    globals.currentWindowType = c.type;
    helper->openMonitorInNewTabOrWindow(1, "p1", 3, c.rect);
    settle();
    const auto calls = service.calls_of("open_monitor_session");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, kMainWindowId);
    ASSERT_NE(calls[0].arguments.as_string(), nullptr);
    const auto python = velmora::testing::run_python(
        "import json,sys\n"
        "print(repr(json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)))\n",
        {}, *calls[0].arguments.as_string());
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(python.out, std::string(c.expected) + "\n");
  }
}

TEST(LoggableArguments, SecretsAreLeftOutOfEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  const Case cases[] = {
      {{"--connect", "7", "--password", "pw1", "--switch_uuid", "tok"}, "[--connect, 7, --password, ***, --switch_uuid, ***]"},
      {{"velmora://connection/new/7?password=pw1&relay"}, "[velmora://connection/new/7?...]"},
      {{"multi_window", "3", R"({"type":1,"id":"7","password":"pw1","forceRelay":null,"connToken":"tok"})"},
       R"([multi_window, 3, {"type":1,"id":"7","password":"***","forceRelay":null,"connToken":"***"}])"},
      {{"multi_window", "3", R"({"type":1,"id":"7","password":null})"}, R"([multi_window, 3, {"type":1,"id":"7","password":null}])"},
      {{"--password"}, "[--password]"},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_arguments(c.args), c.logged);
}

}  // namespace
}  // namespace velmora::ui::utils
