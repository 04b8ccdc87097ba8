// The product main window's readiness gate against the stand-in core: the checklist page stands in front of the
// home until every item passes and the core accepted the completion state; a row that passed cannot be activated
// (the accounts row always can); and the home comes back as soon as the last item passes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/pages/velmora_setup.hpp"
#include "velmora/ui/main/launcher.hpp"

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
    // The installed copy (the stand-in is none): its home stands behind the gate.
    backdoor->script("main_is_installed", json{{"result", true}});
  }
  void TearDown() override {
    window.reset();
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
  template <class W>
  W* shown(const char* name) {
    for (W* w : gate()->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(gate())) return w;
    }
    return nullptr;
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
  EXPECT_FALSE(gate()->showsContent());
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

  // The service, an account and the network request: the next check passes everything.
  backdoor->script("main_is_installed_daemon", json{{"result", true}});
  backdoor->parlane_test_set_common("velmora-accounts-value", R"(["alice"])");
  auto requested = launcher->bind()->mainSetLocalOption("velmora-network-check-requested", "Y");
  ASSERT_TRUE(settle_until([&] { return requested.is_ready(); }));
  shown<QPushButton>("setupRecheck")->click();
  ASSERT_TRUE(settle_until([&] { return gate()->showsContent(); }));
  EXPECT_GE(network_checks, 1);
  EXPECT_EQ(*launcher->bind()->mainGetOptionSync("velmora-setup-complete"), "Y");

  // An account withdrawn: the checklist comes back.
  backdoor->parlane_test_set_common("velmora-accounts-value", "[]");
  model->run(model->refresh());
  ASSERT_TRUE(settle_until([&] { return !gate()->showsContent(); }));
}

TEST_F(SetupGateTest, TheHomesSettingsSectionIsTheHubWithTheStandardTabsEmbedded) {
  backdoor->script("main_is_installed_daemon", json{{"result", true}});
  backdoor->parlane_test_set_common("velmora-accounts-value", R"(["alice"])");
  launch();
  auto requested = launcher->bind()->mainSetLocalOption("velmora-network-check-requested", "Y");
  ASSERT_TRUE(settle_until([&] { return requested.is_ready(); }));
  auto model = view->ui().registry().find<models::VelmoraPreparation>();
  ASSERT_TRUE(model);
  model->run(model->refresh());
  ASSERT_TRUE(settle_until([&] { return gate()->showsContent(); }));
  auto* product_home = dynamic_cast<desktop::pages::VelmoraHome*>(gate()->findChild<QWidget*>(QStringLiteral("VelmoraHome")));
  ASSERT_NE(product_home, nullptr);
  product_home->state().selectSection(2);
  auto hub_of = [&] {
    return dynamic_cast<desktop::pages::VelmoraSettingsHub*>(gate()->findChild<QWidget*>(QStringLiteral("velmoraSettingsHub")));
  };
  ASSERT_TRUE(settle_until([&] { return hub_of() != nullptr; }));
  desktop::pages::VelmoraSettingsHub* hub = hub_of();
  EXPECT_NE(hub->findChild<QWidget*>(QStringLiteral("velmoraPreferences_general")), nullptr)
      << "the overview shows the general tab";
  hub->findChild<QPushButton*>(QStringLiteral("velmoraDestination_security"))->click();
  ASSERT_TRUE(settle_until([&] { return hub->findChild<QWidget*>(QStringLiteral("velmoraPreferences_safety")) != nullptr; }));
  EXPECT_NE(hub->findChild<QWidget*>(QStringLiteral("safetyTab")), nullptr);
  EXPECT_NE(hub->findChild<QWidget*>(QStringLiteral("velmoraSettingsUnlock")), nullptr);
  hub->findChild<QPushButton*>(QStringLiteral("velmoraSettingsBack"))->click();
  hub->findChild<QPushButton*>(QStringLiteral("velmoraDestination_setup"))->click();
  ASSERT_TRUE(settle_until([&] { return hub->findChild<QWidget*>(QStringLiteral("VelmoraSetupPage")) != nullptr; }));
}

}  // namespace
}  // namespace velmora::ui::main
