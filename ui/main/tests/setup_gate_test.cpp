// The product main window's readiness gate against the stand-in core: the checklist page stands in front of the
// home until every item passes and the core accepted the completion state; a row that passed cannot be activated
// (the accounts row always can); and the home comes back as soon as the last item passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/velmora_accounts_panel.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/pages/velmora_setup.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "product_machine.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using desktop::pages::VelmoraSetupGate;
using nlohmann::json;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

class GatePlatform final : public models::PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override { return std::string("/tmp/velmora-docs"); }
  std::string computer_name() override { return "test-host"; }
  std::optional<std::string> system_guid() override { return std::string("GUID-GATE"); }
  std::string locale_name() override { return "en_US"; }
};

class SetupGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    QApplication::setQuitOnLastWindowClosed(false);
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<bridge::testing::Backdoor>();
    backdoor->parlane_test_reset();
    backdoor->parlane_test_set_app_name("Velmora");
    // The copy in the Applications folder, with every privacy permission granted: its home stands behind the gate.
    mac().reset();
    mac().install_app();
    mac().grant_all(true);
  }
  static product_testing::ProductMachine& mac() { return product_testing::ProductMachine::instance(); }
  void TearDown() override {
    window.reset();
    mac().reset();
    backdoor->parlane_test_flush(5000);
  }
  void launch() {
    window = std::make_unique<ui_engine::ManagedWindow>();
    window->setCentralWidget(view = new ui_engine::EngineView([](ui_engine::EngineView&, const std::vector<std::string>&) {},
                                                              {}, window.get()));
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    view->messenger().set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                                  [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                                    if (call.method == "velmoraLocalNetworkCheck") {
                                      ++network_checks;
                                      reply.success(runtime::Value(true));
                                      return;
                                    }
                                    reply.success();
                                  });
    LauncherEnvironment env = default_launcher_environment();
    env.exit_process = [](int) {};
    env.platform_info = std::make_shared<GatePlatform>();
    launcher = &view->ui().make_global<Launcher>(*view, std::move(env));
    launcher->main({});
    ASSERT_TRUE(settle_until([&] { return gate() != nullptr; })) << "the product home stands behind the gate";
  }
  VelmoraSetupGate* gate() {
    if (launcher->root() == nullptr) return nullptr;
    // By name: the gate has no meta-object of its own for findChild to tell it from other widgets.
    return dynamic_cast<VelmoraSetupGate*>(launcher->root()->findChild<QWidget*>(QStringLiteral("VelmoraSetupGate")));
  }
  // Whether the gate shows the home (`true`) or the checklist (`false`); a gate not built yet (the root is
  // still coming up on a loaded machine) is neither, so a wait goes on instead of touching nothing.
  bool shows(bool content) {
    VelmoraSetupGate* g = gate();
    return g != nullptr && g->showsContent() == content;
  }
  template <class W>
  W* shown(const char* name) {
    VelmoraSetupGate* g = gate();
    if (g == nullptr) return nullptr;
    for (W* w : g->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(g)) return w;
    }
    return nullptr;
  }
  // The checklist items that did not pass at the model's last check, for the failure messages.
  std::string failing_items() {
    auto model = view->ui().registry().find<models::VelmoraPreparation>();
    std::string out;
    if (!model) return "no model";
    for (const auto& [id, passed] : model->results()) {
      if (!passed) out += id + " ";
    }
    return out + "(" + model->message() + ")";
  }
  bool settle_until(const std::function<bool()>& done) {
    return spin_until([&] {
      backdoor->parlane_test_flush(20);
      return done();
    }, std::chrono::milliseconds(8000));
  }

  velmora::testing::TempHome home;
  std::unique_ptr<bridge::testing::Backdoor> backdoor;
  std::unique_ptr<ui_engine::ManagedWindow> window;
  ui_engine::EngineView* view = nullptr;
  Launcher* launcher = nullptr;
  int network_checks = 0;
};

TEST_F(SetupGateTest, TheChecklistStandsBeforeTheHomeUntilEveryItemPasses) {
  launch();
  ASSERT_TRUE(settle_until([&] { return shown<QLabel>("setupSummary") != nullptr; }));
  EXPECT_TRUE(shows(false));
  // The stand-in has no service, no account is allowed and nobody asked for the network.
  auto model = view->ui().registry().find<models::VelmoraPreparation>();
  ASSERT_TRUE(model);
  ASSERT_TRUE(settle_until([&] {
    auto* summary = shown<QLabel>("setupSummary");
    if (model->busy() || model->refreshing()) return false;
    return summary != nullptr && summary->text().startsWith(QStringLiteral("5 / 8"));
  })) << shown<QLabel>("setupSummary")->text().toStdString();
  ASSERT_NE(shown<QWidget>("setupRow_screen"), nullptr);
  EXPECT_FALSE(shown<QWidget>("setupRow_screen")->isEnabled()) << "a passed permission row cannot be activated";
  EXPECT_FALSE(shown<QWidget>("setupRow_install")->isEnabled());
  EXPECT_TRUE(shown<QWidget>("setupRow_service")->isEnabled());
  EXPECT_TRUE(shown<QWidget>("setupRow_settings")->isEnabled()) << "the accounts row can always be opened";
  EXPECT_EQ(network_checks, 0);

  // The progress trough (right of the 5 of 8 done) follows the window's appearance: light, then dark.
  auto trough = [&] {
    QImage picture = shown<QWidget>("setupProgress")->grab().toImage();
    return picture.pixelColor(picture.width() - 6, picture.height() / 2);
  };
  ASSERT_NE(shown<QWidget>("setupProgress"), nullptr);
  EXPECT_GT(trough().lightness(), 128) << trough().name().toStdString();
  auto themed = launcher->theme().changeDarkMode(common::ThemeMode::dark);
  ASSERT_TRUE(settle_until([&] { return themed.is_ready() && shown<QWidget>("setupProgress") != nullptr; }));
  EXPECT_TRUE(settle_until([&] { return trough().lightness() < 128; })) << trough().name().toStdString();
  auto light = launcher->theme().changeDarkMode(common::ThemeMode::light);
  ASSERT_TRUE(settle_until([&] { return light.is_ready(); }));

  // The service, an account and the network request: the next check passes everything.
  mac().install_daemon();
  mac().start_service();
  backdoor->parlane_test_set_common("velmora-accounts-value", R"(["alice"])");
  auto requested = launcher->bind()->mainSetLocalOption("velmora-network-check-requested", "Y");
  ASSERT_TRUE(settle_until([&] { return requested.is_ready(); }));
  shown<QPushButton>("setupRecheck")->click();
  ASSERT_TRUE(settle_until([&] { return shows(true); })) << failing_items();
  EXPECT_GE(network_checks, 1);
  EXPECT_EQ(*launcher->bind()->mainGetOptionSync("velmora-setup-complete"), "Y");
  {
    // The completion is in the options file, as Python's tomllib reads it.
    ASSERT_TRUE(backdoor->parlane_test_flush(5000));
    const velmora::testing::OracleResult stored = velmora::testing::run_python(
        "import pathlib, sys, tomllib\n"
        "files = [f for root in sys.argv[1:] for f in pathlib.Path(root).rglob('Velmora2.toml')]\n"
        "values = [tomllib.load(open(f, 'rb')).get('options', {}).get('velmora-setup-complete') for f in files]\n"
        "print([v for v in values if v is not None])\n",
        {home.path().string(), mac().root().string()});
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(stored.out, "['Y']\n");
  }

  // An account withdrawn: the checklist comes back.
  backdoor->parlane_test_set_common("velmora-accounts-value", "[]");
  model->run(model->refresh());
  ASSERT_TRUE(settle_until([&] { return shows(false); }));
}

// Each way the simulated Mac can fall short of ready, from a ready product: the checklist comes back with the
// items that fail, and the home returns once the machine is mended.
TEST_F(SetupGateTest, EachMissingPieceOfTheMachineBringsTheChecklistBack) {
  mac().install_daemon();
  backdoor->parlane_test_set_common("velmora-accounts-value", R"(["alice"])");
  mac().start_service();
  launch();
  auto requested = launcher->bind()->mainSetLocalOption("velmora-network-check-requested", "Y");
  ASSERT_TRUE(settle_until([&] { return requested.is_ready(); }));
  auto model = view->ui().registry().find<models::VelmoraPreparation>();
  ASSERT_TRUE(model);
  model->run(model->refresh());
  ASSERT_TRUE(settle_until([&] { return shows(true); })) << failing_items();

  struct Shortfall {
    const char* what;
    std::function<void()> fall;
    std::function<void()> mend;
    std::vector<std::string> failing;
  };
  const std::vector<Shortfall> shortfalls = {
      {"the app taken out of the Applications folder", [] { mac().remove_app(); }, [] { mac().install_app(); },
       // Without an installed copy no permission can be told apart either.
       {"install", "screen", "accessibility", "input", "microphone"}},
      {"the service stopped", [] { mac().stop_service(); }, [] { mac().start_service(); }, {"service"}},
      {"the service's daemon list removed", [] { mac().remove_daemon(); }, [] { mac().install_daemon(); }, {"service"}},
      {"screen recording withdrawn", [] { mac().set_grant("screen_capture", false); },
       [] { mac().set_grant("screen_capture", true); }, {"screen"}},
      {"accessibility withdrawn", [] { mac().set_grant("accessibility", false); },
       [] { mac().set_grant("accessibility", true); }, {"accessibility"}},
      {"input monitoring denied", [] { mac().set_grant("input_monitoring", 1); },
       [] { mac().set_grant("input_monitoring", 0); }, {"input"}},
      {"the microphone not authorised", [] { mac().set_grant("audio", 2); }, [] { mac().set_grant("audio", 3); },
       {"microphone"}},
      {"every permission withdrawn", [] { mac().grant_all(false); }, [] { mac().grant_all(true); },
       {"screen", "accessibility", "input", "microphone"}},
  };
  for (const Shortfall& shortfall : shortfalls) {
    SCOPED_TRACE(shortfall.what);
    // A check already under way may have read the machine before the change: the next one starts after it.
    ASSERT_TRUE(settle_until([&] { return !model->refreshing() && !model->busy(); }));
    shortfall.fall();
    model->run(model->refresh());
    ASSERT_TRUE(settle_until([&] { return shows(false) && !model->refreshing() && !model->busy(); }));
    std::vector<std::string> failing;
    for (const auto& [id, passed] : model->results()) {
      if (!passed) failing.push_back(id);
    }
    std::vector<std::string> expected = shortfall.failing;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(failing, expected);
    for (const std::string& id : expected) {
      const std::string name = "setupRow_" + id;
      EXPECT_TRUE(settle_until([&] {
        QWidget* row = shown<QWidget>(name.c_str());
        return row != nullptr && row->isEnabled();
      })) << id << ": a failing row is shown and can be activated";
    }
    ASSERT_TRUE(settle_until([&] { return !model->refreshing() && !model->busy(); }));
    shortfall.mend();
    model->run(model->refresh());
    ASSERT_TRUE(settle_until([&] { return shows(true); })) << failing_items();
  }
}

// The accounts row opens "接入账号" with the allowed-accounts card embedded: this Mac's accounts from the core, and a
// save that first asks to unlock the settings; "返回准备清单" closes it.
TEST_F(SetupGateTest, TheAccountsRowOpensTheAccountsDialogWithTheEmbeddedCard) {
  backdoor->parlane_test_set_common(
      "velmora-local-accounts", R"({"accounts":[{"id":"alice","label":"Alice","current":true}],"error":null})");
  launch();
  auto model = view->ui().registry().find<models::VelmoraPreparation>();
  ASSERT_TRUE(model);
  // As a person would: once the checklist stands, its accounts row clicked.
  ASSERT_TRUE(settle_until([&] {
    return shown<QWidget>("setupRow_settings") != nullptr && !model->refreshing() && !model->busy();
  }));
  shown<QWidget>("setupRow_settings")->setFocus();
  QMouseEvent press(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(shown<QWidget>("setupRow_settings"), &press);
  common::OverlayDialogManager& dialogs = launcher->windowDialogs().manager();
  // The item's explanation comes first.
  ASSERT_TRUE(settle_until([&] { return dialogs.top() != nullptr && common::find_button(dialogs.top()->body(), "继续"); }));
  common::find_button(dialogs.top()->body(), "继续")->on_pressed();
  ASSERT_TRUE(settle_until([&] {
    return dialogs.top() != nullptr && common::find_button(dialogs.top()->body(), "返回准备清单") != nullptr;
  })) << (dialogs.top() != nullptr ? common::shown_texts(dialogs.top()->body()).front() : std::string("no dialog"));
  const std::vector<std::string> texts = common::shown_texts(dialogs.top()->body());
  for (const char* expected : {"接入账号", "以下是本机登录账号。连接时验证对应账号的系统密码。", "登录名：alice · 当前登录"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
  EXPECT_NE(common::find_button(dialogs.top()->body(), "保存接入账号"), nullptr);
  common::find_button(dialogs.top()->body(), "返回准备清单")->on_pressed();
  ASSERT_TRUE(settle_until([&] { return dialogs.top() == nullptr; }));
}

TEST_F(SetupGateTest, TheHomesSettingsSectionIsTheHubWithTheStandardTabsEmbedded) {
  mac().install_daemon();
  mac().start_service();
  backdoor->parlane_test_set_common("velmora-accounts-value", R"(["alice"])");
  launch();
  auto requested = launcher->bind()->mainSetLocalOption("velmora-network-check-requested", "Y");
  ASSERT_TRUE(settle_until([&] { return requested.is_ready(); }));
  auto model = view->ui().registry().find<models::VelmoraPreparation>();
  ASSERT_TRUE(model);
  model->run(model->refresh());
  ASSERT_TRUE(settle_until([&] { return shows(true); })) << failing_items();
  ASSERT_NE(gate(), nullptr);
  auto* product_home = dynamic_cast<desktop::pages::VelmoraHome*>(gate()->findChild<QWidget*>(QStringLiteral("VelmoraHome")));
  ASSERT_NE(product_home, nullptr);
  // The "此电脑" page carries the allowed-accounts panel with the stored choice.
  auto* accounts = product_home->findChild<desktop::pages::VelmoraAccountsPanel*>(QStringLiteral("velmoraAccountsPanel"));
  ASSERT_NE(accounts, nullptr);
  ASSERT_FALSE(accounts->options().empty());
  EXPECT_EQ(accounts->options().back()->property("accountId").toString(), QStringLiteral("alice"));
  EXPECT_TRUE(accounts->options().back()->checked());
  product_home->state().selectSection(2);
  auto hub_of = [&] {
    VelmoraSetupGate* g = gate();
    return g == nullptr ? nullptr
                        : dynamic_cast<desktop::pages::VelmoraSettingsHub*>(
                              g->findChild<QWidget*>(QStringLiteral("velmoraSettingsHub")));
  };
  ASSERT_TRUE(settle_until([&] { return hub_of() != nullptr; }));
  // The home may build its settings section again while the test waits (the checklist notifies), so the hub is
  // looked up afresh for every step; one that went away fails the step instead of being touched.
  auto shows = [&](const char* name) {
    QPointer<desktop::pages::VelmoraSettingsHub> hub(hub_of());
    return !hub.isNull() && hub->findChild<QWidget*>(QString::fromLatin1(name)) != nullptr;
  };
  auto press = [&](const char* name) {
    QPointer<desktop::pages::VelmoraSettingsHub> hub(hub_of());
    ASSERT_FALSE(hub.isNull()) << "no settings hub to press " << name << " in";
    QPointer<QPushButton> button(hub->findChild<QPushButton*>(QString::fromLatin1(name)));
    ASSERT_FALSE(button.isNull()) << name;
    button->click();
  };
  EXPECT_TRUE(shows("velmoraPreferences_general")) << "the overview shows the general tab";
  ASSERT_NO_FATAL_FAILURE(press("velmoraDestination_security"));
  ASSERT_TRUE(settle_until([&] { return shows("velmoraPreferences_safety"); }));
  EXPECT_TRUE(shows("safetyTab"));
  EXPECT_TRUE(shows("velmoraSettingsUnlock"));
  ASSERT_NO_FATAL_FAILURE(press("velmoraSettingsBack"));
  ASSERT_NO_FATAL_FAILURE(press("velmoraDestination_setup"));
  ASSERT_TRUE(settle_until([&] { return shows("VelmoraSetupPage"); }));
  // The licences: the product's about page.
  ASSERT_NO_FATAL_FAILURE(press("velmoraSettingsBack"));
  ASSERT_NO_FATAL_FAILURE(press("velmoraDestination_licenses"));
  ASSERT_TRUE(settle_until([&] { return shows("velmoraAbout"); }));
}

}  // namespace
}  // namespace velmora::ui::main
