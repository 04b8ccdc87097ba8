#include <gtest/gtest.h>

#include <QScreen>
#include <thread>

#include "velmora/host/app/serial_queue.hpp"
#include "velmora/host/app/work_area_cache.hpp"
#include "velmora/host/channel/host_channel.hpp"
#include "channel_fakes.hpp"
#include "velmora/host/platform/linux_platform.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using velmora::testing_qt::spin_turns;
using velmora::testing_qt::spin_until;
using ui::runtime::Reply;
using ui::runtime::Value;

// Scripted microphone permission. A test sets the public fields before the call, and they stay in
// force until changed.
class FakeAudio final : public AudioCapturePermission {
 public:
  AudioAuthorization status() override { return status_; }
  void request(std::function<void(bool)> answer) override {
    // The platform answers on a thread of its own.
    std::thread([answer, granted = granted_] { answer(granted); }).detach();
  }
  AudioAuthorization status_ = AudioAuthorization::kNotDetermined;
  bool granted_ = false;
};

// One window with its engine and the host channel installed on it, as the main window sets it up.
struct HostChannelTest : velmora::testing_qt::WithQtApp, ::testing::Test {
  HostChannelTest() {
    // The window becomes the view's parent and owner, so the raw pointer is never deleted here.
    // The entry callback does nothing because these tests need only the messenger, not a running
    // user interface.
    view = new ui_engine::EngineView([](ui_engine::EngineView&, const std::vector<std::string>&) {}, {}, &window);
    window.setCentralWidget(view);
    services.main_queue = &main_queue;
    services.login_queue = &login_queue;
    services.network_queue = &network_queue;
    services.login_startup = &login;
    // This and the two lambdas below are evaluated when the channel calls them, not at install.
    // That lets a test change `bundle` halfway through and see the next call follow it.
    services.software_update = [this]() -> SoftwareUpdateService& { return update; };
    services.command_routing = &routing;
    services.network_check = &network;
    services.relative_mouse = &mouse;
    services.audio = &audio;
    services.appearance = &appearance;
    services.work_areas = &work_areas;
    services.bundle_identifier = [this] { return bundle; };
    // Only records the request. Really quitting would end the loop that the tests spin.
    services.terminate = [this](QWidget* sender) {
      terminate_sender = sender;
      ++terminations;
    };
    // Install must come before the first invoke. The services hold plain pointers to fixture
    // members, and a later test replaces one of them after this line, so it counts on the handlers
    // looking at `services` on each call.
    HostChannel::install(view->registrar(std::string(ui::consts::kHostRegistrarKey)), &window, services);
    channel = std::make_unique<ui::runtime::MethodChannel>(view->messenger(), ui::runtime::MessengerEnd::kUi,
                                                           std::string(ui::consts::kHostChannelName));
  }

  // Calls the host and waits for the reply; fails when more than one reply arrives.
  Reply call(const std::string& method, Value arguments = {}) {
    // Shared with the callback, so a reply that comes after the wait has given up still writes to
    // live memory instead of a dead local.
    auto replies = std::make_shared<std::vector<Reply>>();
    channel->invoke_method(method, std::move(arguments), [replies](Reply reply) { replies->push_back(reply); });
    EXPECT_TRUE(spin_until([&] { return !replies->empty(); })) << method << " got no reply";
    // Gives a wrong second reply ten more turns to arrive; without them the count below would be
    // read too early to notice it.
    spin_turns(10);
    EXPECT_EQ(replies->size(), 1u) << method << " must be answered exactly once";
    // With no reply the expectation above has already failed; the placeholder only avoids calling
    // front() on an empty vector.
    return replies->empty() ? Reply::not_implemented() : replies->front();
  }

  ui_engine::ManagedWindow window;
  ui_engine::EngineView* view = nullptr;
  ui::runtime::QtScheduler main_queue;
  SerialQueue login_queue{"test.login-settings"};
  SerialQueue network_queue{"test.network-check"};
  StandInLoginStartup login;
  StandInSoftwareUpdate update{"42"};
  StandInRemoteCommandRouting routing;
  StandInNetworkCheck network;
  StandInRelativeMouse mouse;
  FakeAudio audio;
  LinuxWindowAppearance appearance;
  WorkAreaCache work_areas;
  std::optional<std::string> bundle = std::string(ui::consts::kProductBundleIdentifier);
  HostServices services;
  QWidget* terminate_sender = nullptr;
  int terminations = 0;
  // Declared last, so it is destroyed first, while the window, its view and the messenger it uses
  // still exist.
  std::unique_ptr<ui::runtime::MethodChannel> channel;
};

TEST_F(HostChannelTest, OutsideTheProductBundleTheLoginItemIsUnavailableAndRoutesAnswerFalse) {
  // Another identifier and no identifier at all must be treated alike.
  for (const std::optional<std::string>& other : {std::optional<std::string>("local.velmora.other"),
                                                  std::optional<std::string>()}) {
    bundle = other;
    for (const char* method : {"velmoraStartupState", "velmoraStartupSet"}) {
      const Reply reply = call(method, Value::map({{"enabled", true}}));
      ASSERT_TRUE(reply.is_error()) << method;
      EXPECT_EQ(reply.error().code, "startup_unavailable");
      EXPECT_EQ(reply.error().message, "无法读取系统自启状态");
      EXPECT_TRUE(reply.error().details.is_null());
    }
    EXPECT_EQ(call("velmoraRemoteCommandRoute", Value::map({{"owner", "tab"}, {"enabled", true}})),
              Reply::success(false));
    EXPECT_TRUE(routing.calls.empty());
    // The other methods work as in the product.
    EXPECT_EQ(call("setWindowTheme", Value::map({{"themeName", "dark"}})), Reply::success());
    EXPECT_EQ(LinuxWindowAppearance::of(window), Appearance::kDark);
  }
  // velmoraStartupSet was sent with a valid true in both passes, so an empty list shows the
  // refusal comes before the login item is touched.
  EXPECT_TRUE(login.set_calls().empty());
}

TEST_F(HostChannelTest, LoginItemAnswersFromItsQueueAndFailuresNeverSayWhy) {
  struct Case {
    const char* method;
    Value argument;
    // In both scripted answers an empty optional stands for an operation that failed.
    std::optional<StartupState> state_answer;
    std::optional<StartupState> set_answer;
    Reply expected;
    // The values expected to reach the login item, in order; empty means that it must not be
    // changed.
    std::vector<bool> set_calls;
  };
  // One error serves failed reads, failed writes and bad arguments, so the UI cannot tell the
  // causes apart.
  const Reply failed = Reply::error("startup_failed", "系统自启设置未完成，请重试");
  const StartupState on{true, false};
  const StartupState approval{false, true};
  const Case cases[] = {
      {"velmoraStartupState", {}, approval, std::nullopt,
       Reply::success(Value::map({{"enabled", false}, {"approvalRequired", true}})), {}},
      // A failed read answers the message about an unfinished setting, not about reading.
      {"velmoraStartupState", {}, std::nullopt, std::nullopt, failed, {}},
      {"velmoraStartupSet", Value::map({{"enabled", true}}), std::nullopt, on,
       Reply::success(Value::map({{"enabled", true}, {"approvalRequired", false}})), {true}},
      {"velmoraStartupSet", Value::map({{"enabled", false}}), std::nullopt, std::nullopt, failed, {false}},
      // Without a Boolean "enabled" nothing is changed.
      {"velmoraStartupSet", {}, std::nullopt, on, failed, {}},
      {"velmoraStartupSet", Value::map({{"enabled", "yes"}}), std::nullopt, on, failed, {}},
      {"velmoraStartupSet", Value::list({true}), std::nullopt, on, failed, {}},
  };
  for (const Case& c : cases) {
    StandInLoginStartup fresh;
    services.login_startup = &fresh;
    fresh.script(c.state_answer, c.set_answer);
    EXPECT_EQ(call(c.method, c.argument), c.expected) << c.method << " " << c.argument.debug_string();
    EXPECT_EQ(fresh.set_calls(), c.set_calls) << c.method << " " << c.argument.debug_string();
  }
  services.login_startup = &login;
}

TEST_F(HostChannelTest, CommandRouteNeedsATextOwnerAndReadsItsFlagsLeniently) {
  // Three ways to lack a text owner: the key is missing, it holds a number, or the argument is no
  // map. Each answers false and leaves the routes alone.
  EXPECT_EQ(call("velmoraRemoteCommandRoute", Value::map({{"enabled", true}})), Reply::success(false));
  EXPECT_EQ(call("velmoraRemoteCommandRoute", Value::map({{"owner", 5}})), Reply::success(false));
  EXPECT_EQ(call("velmoraRemoteCommandRoute", Value("tab")), Reply::success(false));
  EXPECT_TRUE(routing.calls.empty());
  // With an owner but no "enabled" the owner's route is set off (removed) and the answer is true.
  EXPECT_EQ(call("velmoraRemoteCommandRoute", Value::map({{"owner", "tab-1"}})), Reply::success(true));
  EXPECT_EQ(call("velmoraRemoteCommandRoute",
                 Value::map({{"owner", "tab-2"}, {"enabled", true}, {"voiceEnabled", "yes"}, {"voice", "{\"k\":1}"}})),
            Reply::success(true));
  // Five calls were made, but only the two with a text owner reach the routing. The size is
  // asserted because the lines below index into the list.
  ASSERT_EQ(routing.calls.size(), 2u);
  EXPECT_EQ(routing.calls[0].owner, "tab-1");
  EXPECT_FALSE(routing.calls[0].enabled);
  EXPECT_EQ(routing.calls[0].voice_json, "");
  EXPECT_EQ(routing.calls[0].window, &window);
  EXPECT_TRUE(routing.calls[1].enabled);
  // The text "yes" is not a Boolean, so it reads as false, yet the rest of the call still goes
  // through.
  EXPECT_FALSE(routing.calls[1].voice_enabled);
  EXPECT_EQ(routing.calls[1].voice_json, "{\"k\":1}");
}

TEST_F(HostChannelTest, WindowThemeSelectsDarkForAnyTextButLightAndActsOnTheCallingWindow) {
  // A missing or non-text name means light, as does "light" itself; other text, even an unknown
  // name such as "sepia", means dark. The window keeps its look between cases, and the expected
  // value flips from the first case through the fourth, so a call that did nothing would show.
  const std::pair<Value, Appearance> cases[] = {
      {Value::map({{"themeName", "dark"}}), Appearance::kDark},
      {Value::map({}), Appearance::kLight},
      {Value::map({{"themeName", "sepia"}}), Appearance::kDark},
      {Value::map({{"themeName", "light"}}), Appearance::kLight},
      {Value::map({{"themeName", 1}}), Appearance::kLight},
  };
  for (const auto& [argument, appearance_expected] : cases) {
    EXPECT_EQ(call("setWindowTheme", argument), Reply::success());
    EXPECT_EQ(LinuxWindowAppearance::of(window), appearance_expected) << argument.debug_string();
  }
}

TEST_F(HostChannelTest, BumpMouseReadsMapsListsOrNothing) {
  mouse.bump_answer = true;
  EXPECT_EQ(call("bumpMouse", Value::list({5})), Reply::success(true));
  EXPECT_EQ(call("bumpMouse", Value::map({{"dx", 3}})), Reply::success(true));
  EXPECT_EQ(call("bumpMouse"), Reply::success(true));
  EXPECT_EQ(call("bumpMouse", Value::list({1.5, -2})), Reply::success(true));
  EXPECT_EQ(call("bumpMouse", Value::map({{"dx", "3"}, {"dy", -4}})), Reply::success(true));
  using Bump = std::pair<std::int64_t, std::int64_t>;
  // A missing or unusable part counts as 0 without spoiling the other one. So [5] gives (5, 0),
  // and [1.5, -2] gives (0, -2): the fraction is dropped to 0, not rounded or cut to 1. The text
  // "3" also reads as 0, which leaves (0, -4).
  EXPECT_EQ(mouse.bumps, (std::vector<Bump>{{5, 0}, {3, 0}, {0, 0}, {0, -2}, {0, -4}}));
  mouse.bump_answer = false;
  EXPECT_EQ(call("bumpMouse", Value::list({1, 1})), Reply::success(false));
}

TEST_F(HostChannelTest, RelativeMouseGetsThisWindowsChannelAndDisableAnswersTrue) {
  mouse.enable_answer = true;
  EXPECT_EQ(call("enableNativeRelativeMouseMode"), Reply::success(true));
  ASSERT_NE(mouse.enabled_channel, nullptr);
  EXPECT_EQ(mouse.enabled_channel->name(), ui::consts::kHostChannelName);
  // The host calls back on that channel; the UI end receives "onMouseDelta".
  std::optional<Value> delta;
  // The same channel name serves both directions; this handler takes the calls that the host makes
  // to the UI.
  channel->set_method_call_handler([&](const ui::runtime::MethodCall& c, ui::runtime::ReplySink reply) {
    if (c.method == "onMouseDelta") delta = c.arguments;
    reply.success();
  });
  mouse.enabled_channel->invoke_method("onMouseDelta", Value::map({{"dx", 2}, {"dy", -1}}), nullptr);
  ASSERT_TRUE(spin_until([&] { return delta.has_value(); }));
  EXPECT_EQ(*delta, Value::map({{"dx", 2}, {"dy", -1}}));
  EXPECT_EQ(call("disableNativeRelativeMouseMode"), Reply::success(true));
  EXPECT_EQ(mouse.disables, 1);
}

TEST_F(HostChannelTest, WorkAreaIsNullUntilTheWindowWentFullScreen) {
  window.show();
  // Success without a value is null: showing the window normally does not fill the cache.
  EXPECT_EQ(call("getMacOSWorkAreaSize"), Reply::success());
  window.showFullScreen();
  // The change to full screen is handled through the event loop, so the test waits for the cache
  // entry itself before asking over the channel.
  ASSERT_TRUE(spin_until([&] { return work_areas.size_for(&window).has_value(); }));
  const Reply reply = call("getMacOSWorkAreaSize");
  ASSERT_TRUE(reply.is_success());
  const Value::List* size = reply.value().as_list();
  ASSERT_NE(size, nullptr);
  ASSERT_EQ(size->size(), 2u);
  // The available geometry leaves out space the desktop reserves, such as panels, so it can be
  // smaller than the screen. The reply lists width first, then height, as doubles.
  const QSize area = window.screen()->availableGeometry().size();
  EXPECT_EQ((*size)[0], Value(static_cast<double>(area.width())));
  EXPECT_EQ((*size)[1], Value(static_cast<double>(area.height())));
}

TEST_F(HostChannelTest, MicrophoneStatusMapsToIntegersAndTheRequestAnswersFromTheMainQueue) {
  const std::pair<AudioAuthorization, std::int64_t> statuses[] = {
      {AudioAuthorization::kNotDetermined, 0},
      {AudioAuthorization::kAuthorized, 1},
      {AudioAuthorization::kDenied, -1},
      {AudioAuthorization::kRestricted, -1},
  };
  // Denied and restricted share -1, so the UI learns only that recording is not allowed, while 0
  // means the user can still be asked.
  for (auto [status, number] : statuses) {
    audio.status_ = status;
    EXPECT_EQ(call("canRecordAudio"), Reply::success(number));
  }
  // The fake answers from a detached thread, so these two calls also check that the reply finds
  // its way back to the thread spinning the loop.
  audio.granted_ = true;
  EXPECT_EQ(call("requestRecordAudio"), Reply::success(true));
  audio.granted_ = false;
  EXPECT_EQ(call("requestRecordAudio"), Reply::success(false));
}

TEST_F(HostChannelTest, UpdaterNetworkCheckAndTerminateAnswerAsTheTableSays) {
  EXPECT_EQ(call("velmoraUpdateState"), Reply::success(Value::map({{"phase", "current"},
                                                                   {"current", "42"},
                                                                   {"target", ""},
                                                                   {"percent", 0},
                                                                   {"message", ""}})));
  EXPECT_EQ(call("velmoraUpdateCheck"), Reply::success());
  EXPECT_EQ(call("velmoraUpdateActivate"), Reply::success());
  EXPECT_EQ(update.checks, 1);
  EXPECT_EQ(update.activations, 1);

  network.script(true);
  EXPECT_EQ(call("velmoraLocalNetworkCheck"), Reply::success(true));
  EXPECT_EQ(call("velmoraLocalNetworkCancel"), Reply::success());

  // "terminate" answers null before the application is asked to quit, with the main window as sender.
  bool replied_before_quit = false;
  // Sent directly and not through call(), which returns only after extra loop turns, when the
  // order of reply and quit could no longer be seen. The callback reads the counter at the moment
  // the reply arrives, and it must still be 0.
  channel->invoke_method("terminate", {}, [&](Reply reply) {
    replied_before_quit = reply == Reply::success() && terminations == 0;
  });
  ASSERT_TRUE(spin_until([&] { return terminations == 1; }));
  EXPECT_TRUE(replied_before_quit);
  EXPECT_EQ(terminate_sender, &window);
}

TEST_F(HostChannelTest, UnlistedAndCaseDifferentNamesAreNotImplemented) {
  // Names are matched exactly, including case. "onMouseDelta" is a real name, but it goes from
  // host to UI, so the host does not answer it either.
  for (const char* method : {"Terminate", "setwindowtheme", "velmorastartupstate", "onMouseDelta", "", "bump_mouse"}) {
    EXPECT_TRUE(call(method).is_not_implemented()) << method;
  }
  // "Terminate" with a capital letter must not have quit the application.
  EXPECT_EQ(terminations, 0);
}

TEST_F(HostChannelTest, AViewInNoWindowAnswersFalseOrNull) {
  ui_engine::EngineView bare([](ui_engine::EngineView&, const std::vector<std::string>&) {}, {});
  // The fixture's window is still passed in, but the view sits in no window. Methods that act on
  // the calling window must look at the view's own window and not fall back to this one.
  HostChannel::install(bare.registrar(std::string(ui::consts::kHostRegistrarKey)), &window, services);
  ui::runtime::MethodChannel bare_channel(bare.messenger(), ui::runtime::MessengerEnd::kUi,
                                          std::string(ui::consts::kHostChannelName));
  std::vector<Reply> replies;
  auto record = [&](Reply reply) { replies.push_back(reply); };
  bare_channel.invoke_method("velmoraRemoteCommandRoute", Value::map({{"owner", "x"}}), record);
  bare_channel.invoke_method("setWindowTheme", Value::map({{"themeName", "dark"}}), record);
  bare_channel.invoke_method("getMacOSWorkAreaSize", {}, record);
  ASSERT_TRUE(spin_until([&] { return replies.size() == 3; }));
  // The route answers false, while the theme and the work area answer null rather than an error.
  // The comparison also expects the replies in the order of the calls.
  EXPECT_EQ(replies, (std::vector<Reply>{Reply::success(false), Reply::success(), Reply::success()}));
  // The request for dark was answered as a success but changed nothing, so the fixture's window
  // stays light.
  EXPECT_EQ(LinuxWindowAppearance::of(window), Appearance::kLight);
  EXPECT_TRUE(routing.calls.empty());
}

}  // namespace
}  // namespace velmora::host
