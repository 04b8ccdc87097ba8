// Renders the product home (connect and this-computer sections, wide and narrow, with the section's foot and the
// readiness checklist opened over it; the update pill in each phase the host reports), the settings hub (overview and
// security page, wide and narrow), the preferences window, the about page and the licences page (wide and narrow),
// the preference kit's groups, the settings' shared controls and the allowed-accounts panel (wide and narrow) and the installer's stages, in
// the light and the dark theme, to PNG files for review:
//   velmora-home-screenshots OUT_DIR
// Runs against the stand-in core found beside this program, its records filled through the test backdoor.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QPushButton>
#include <QElapsedTimer>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/setting_widgets/combo_box.hpp"
#include "velmora/ui/common/setting_widgets/custom_image_quality.hpp"
#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_controls.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/desktop/pages/velmora_about.hpp"
#include "velmora/ui/desktop/pages/velmora_accounts_panel.hpp"
#include "velmora/ui/models/velmora_accounts_card.hpp"
#include "velmora/ui/desktop/pages/velmora_installer.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/pages/velmora_setup.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/models/velmora_preparation.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_update_pill.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;

// Waits by running the event loop, since replies, timers, layout and animations move on only while
// events are handled; a plain sleep would leave the picture as it was. Each pass handles events
// for up to about 10 ms, so the wait can end a little late.
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

// Returns 2 for wrong arguments, 1 when the core cannot be set up or a picture fails, and 0
// otherwise. The result covers saving and the presence of the update pills; whether a picture
// looks right is left to the person viewing it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-home-screenshots OUT_DIR\n");
    return 2;
  }
  // The directory must exist beforehand: it is not created here, and saving into a missing one
  // fails and turns the exit code to 1.
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  // A home directory per process id keeps runs at the same time apart. It is put into HOME before
  // the core is loaded and before Qt starts, so that neither begins with the user's own home.
  const auto home_dir = std::filesystem::temp_directory_path() / ("velmora-home-shots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home_dir);
  ::setenv("HOME", home_dir.c_str(), 1);
  // The link is resolved to the real program file, so the core is looked for beside it whatever
  // the working directory is.
  const auto program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (auto loaded = velmora::platform::parlane::load_core_from(program_dir); !loaded) {
    std::fprintf(stderr, "velmora-home-screenshots: %s\n", loaded.error().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  const auto backdoor = velmora::platform::parlane::find_test_backdoor();
  runtime::QtScheduler scheduler;
  bridge::WindowBinding window(scheduler);
  auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
  if (!created) return 1;
  // The pages reach the core through lambdas that hold this variable by reference, and some models
  // take the bare pointer. It therefore has to outlive them all; pages are confined to the loop
  // below, and the checklist model is released before main returns.
  std::unique_ptr<bridge::ParlaneImpl> core = std::move(created).value();
  // The entries differ on purpose: their labels come under name, hostname and alias in turn, one
  // address carries a port, and some fields are left out, so one picture shows several kinds of
  // row. The first address is also stored as a favourite further down.
  const json recent = json::array({{{"address", "192.168.9.245"}, {"name", "书房 iMac"}, {"platform", "Mac"}, {"online", true},
                                    {"role", "controller"}},
                                   {{"address", "127.0.0.1:21118"}, {"hostname", "Back"}, {"incoming", true}},
                                   {{"address", "192.168.9.30"}, {"alias", "Lab"}, {"role", "controlled"}}});
  const json devices = json::array({{{"id", "lan-1"}, {"address", "192.168.9.20"}, {"name", "客厅 Mac mini"}, {"platform", "Mac"}},
                                    {{"id", "lan-2"}, {"address", "192.168.9.31"}, {"hostname", "studio-pc"}}});
  // Each list goes in as a product command of its own. The text from dump() lives until the call
  // ends, which is as long as the pointer from c_str() is used here.
  for (const json& c : {json{{"recent", recent}}, json{{"devices", devices}}}) backdoor.parlane_test_product(c.dump().c_str());
  // The allowed accounts: one stored id this computer does not have.
  backdoor.parlane_test_set_common("velmora-accounts-value", R"(["alice","former"])");
  // Read with the allowed list above, this gives three cases: the first id is allowed and present,
  // the second is present but not allowed, and "former" is allowed but absent from this computer.
  backdoor.parlane_test_set_common(
      "velmora-local-accounts",
      json{{"accounts", json::array({{{"id", "alice"}, {"label", "Alice Chen"}, {"current", true}},
                                      {{"id", "bob"}, {"label", "Bob"}}})},
           {"error", nullptr}}
          .dump()
          .c_str());
  // The favourite must be stored before the first home is built, since the lifted-row picture
  // needs a row in that list. The task is polled with events running, as it may need the loop to
  // finish.
  auto stored = core->mainStoreFav({"192.168.9.245"});
  while (!stored.is_ready()) app.processEvents(QEventLoop::AllEvents, 5);

  // The readiness checklist's model, as the app window makes it (the stand-in answers its reads).
  common::DialogEnvironment dialog_env;
  // The environment is filled before the context and the model are made from it, and it is
  // declared ahead of them so that it is destroyed after them.
  dialog_env.scheduler = &scheduler;
  dialog_env.core = [&core] { return core.get(); };
  dialog_env.isProduct = [] { return true; };
  common::BackNavigation back;
  runtime::ObjectRegistry checklist_registry;
  models::StateGlobal state_global;
  models::SessionContext checklist_context{scheduler, dialog_env, back, checklist_registry, state_global,
                                           models::WindowRole::kMain, {}, {}};
  // One checklist model serves every home below; the page factories share its ownership. It is
  // shut down once, after the last picture, not with each window.
  std::shared_ptr<models::VelmoraPreparation> preparation = models::VelmoraPreparation::instance(checklist_context);

  // Each result is combined as "save && ok", with the save on the left. In that order a failed
  // picture is remembered but does not stop the later ones from being written; "ok && save" would
  // skip them.
  bool ok = true;
  for (bool dark : {false, true}) {
    const common::ThemeData& theme = dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
    const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
    // File names call a width wide from 960 up, so 1200 gives "wide" and 900 "narrow". With two
    // sections and two themes that makes eight base pictures.
    for (int width : {1200, 900}) {
      for (int section : {0, 1}) {
        desktop::pages::VelmoraHomeViewDeps deps;
        deps.state.core = [&core] { return core.get(); };
        deps.state.scheduler = &scheduler;
        deps.theme = theme;
        // Held by value in the factory below, which the home may call after this point, so it does
        // not depend on this local variable.
        const common::ThemeData accounts_theme = desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{theme});
        deps.accountsPanel = [&core, accounts_theme]() -> QWidget* {
          return desktop::pages::make_velmora_accounts_home_panel(
              accounts_theme, std::make_shared<models::VelmoraAccountsCard>(core.get(), nullptr, /*embedded=*/false));
        };
        deps.preparationPage = [preparation]() -> QWidget* {
          return new desktop::pages::VelmoraSetupPage(preparation, /*embedded=*/true, /*settingsPage=*/false);
        };
        // A new home for each width and section, so a folded card, scrolled page or open dialog
        // does not carry over into the next combination. Within one home the steps do build on
        // each other, hence the plain picture comes first.
        desktop::pages::VelmoraHome home(std::move(deps));
        common::views::apply_theme(home, theme);
        home.resize(width, 860);
        // The section is chosen before the window is shown, so the wait below is spent on the page
        // that gets photographed.
        home.state().selectSection(section);
        home.show();
        spin(300);
        const QString file = QStringLiteral("%1/home-%2-%3-%4.png")
                                 .arg(out_dir, section == 0 ? QStringLiteral("connect") : QStringLiteral("computer"),
                                      width >= 960 ? QStringLiteral("wide") : QStringLiteral("narrow"), look);
        // grab() paints this widget and its children, not the screen. The dialogs photographed
        // below appear because they are drawn inside the home; a separate top-level window would
        // be missing.
        ok = home.grab().save(file, "PNG") && ok;
        if (section == 1) {
          const QString size = width >= 960 ? QStringLiteral("wide") : QStringLiteral("narrow");
          // The section's foot with the allowed-accounts panel, scrolled to.
          for (QScrollArea* scroll : home.findChildren<QScrollArea*>()) {
            // The scroll maximum is known only once the shown page has been laid out, so this has
            // to follow the wait above. Hidden areas, such as those of the other section, are left
            // alone.
            if (scroll->isVisible()) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
          }
          spin(200);
          ok = home.grab().save(QStringLiteral("%1/home-computer-accounts-%2-%3.png").arg(out_dir, size, look), "PNG") && ok;
          // The readiness checklist opened by the overview's button, over the whole window.
          for (QPushButton* b : home.findChildren<QPushButton*>(QStringLiteral("velmoraChecklistButton"))) {
            // Clicking hidden copies of the button as well could open the checklist more than
            // once.
            if (b->isVisible()) b->click();
          }
          spin(500);
          ok = home.grab().save(QStringLiteral("%1/home-computer-checklist-%2-%3.png").arg(out_dir, size, look), "PNG") && ok;
          // The checklist and the discovery dialog share this close button name, so the lookup
          // relies on one of them being open at a time.
          if (auto* close = home.findChild<QToolButton*>(QStringLiteral("velmoraPreferencesClose"))) close->click();
          spin(100);
        }
        if (section == 0) {
          // The discovery dialog over the connect section.
          for (QPushButton* b : home.findChildren<QPushButton*>(QStringLiteral("velmora-discover-button"))) b->click();
          spin(400);
          const QString size = width >= 960 ? QStringLiteral("wide") : QStringLiteral("narrow");
          ok = home.grab().save(QStringLiteral("%1/home-connect-discovery-%2-%3.png").arg(out_dir, size, look), "PNG") && ok;
          if (auto* close = home.findChild<QToolButton*>(QStringLiteral("velmoraPreferencesClose"))) close->click();
          // Gives the closing time to finish; in the wide window the folded-card picture follows
          // in the same home and must not show the dialog.
          spin(100);
        }
        // Taken at one width: these file names have no width in them, so a second pass would
        // overwrite the first.
        if (section == 0 && width >= 960) {
          // The recent card folded by its heading, after its motion.
          for (QPushButton* b : home.findChildren<QPushButton*>()) {
            // The heading is found by the start of its text, which leaves room for more text after
            // it.
            if (b->text().startsWith(QStringLiteral("最近连接"))) b->click();
          }
          spin(400);
          ok = home.grab().save(QStringLiteral("%1/home-connect-recent-folded-%2.png").arg(out_dir, look), "PNG") && ok;
          // A favourites row as it is lifted while dragged.
          if (auto* list = home.findChild<QWidget*>(QStringLiteral("velmora-favorite-list"))) {
            QWidget* row = nullptr;  // the shown one (rows made before wait hidden for their deletion)
            for (QWidget* candidate : list->findChildren<QWidget*>(QStringLiteral("velmora-terminal-row"))) {
              if (candidate->isVisible()) row = candidate;
            }
            if (row != nullptr) {
              // The lifted look is set directly on the row, with no real drag, then taken off
              // after the picture.
              desktop::pages::velmoraLiftRow(row, theme, true, false);
              spin(100);
              ok = home.grab().save(QStringLiteral("%1/home-connect-favorite-lifted-%2.png").arg(out_dir, look), "PNG") && ok;
              desktop::pages::velmoraLiftRow(row, theme, false, false);
            }
          }
        }
      }
    }
    // The update pill at the rail's foot in each phase the host reports, the wide rail beside the narrow one. The
    // host end of the window's channel answers the state the loop sets.
    {
      // Both ends of the channel live in this process on one messenger and meet by the shared name
      // "host". They are made anew for each theme and go away with this block.
      runtime::Messenger messenger(scheduler);
      auto ui_end = std::make_shared<runtime::MethodChannel>(messenger, runtime::MessengerEnd::kUi, "host");
      runtime::MethodChannel host_end(messenger, runtime::MessengerEnd::kHost, "host");
      runtime::Value update_state;
      // The state is captured by reference and read when a call arrives, so assigning update_state
      // changes the next answer without a new handler. Other methods get an empty success, so a
      // caller is not left waiting.
      host_end.set_method_call_handler([&update_state](const runtime::MethodCall& call, runtime::ReplySink reply) {
        if (call.method == "velmoraUpdateState") {
          reply.success(update_state);
        } else {
          reply.success();
        }
      });
      // Declared after the channel ends and the state, so the homes are destroyed before what they
      // talk to. Both stay alive through all the phases, and each pill is seen moving from one
      // phase to the next.
      std::vector<std::unique_ptr<desktop::pages::VelmoraHome>> homes;
      for (int width : {1200, 900}) {
        desktop::pages::VelmoraHomeViewDeps deps;
        deps.state.core = [&core] { return core.get(); };
        deps.state.scheduler = &scheduler;
        deps.theme = theme;
        deps.host = ui_end;
        homes.push_back(std::make_unique<desktop::pages::VelmoraHome>(std::move(deps)));
        common::views::apply_theme(*homes.back(), theme);
        homes.back()->resize(width, 560);
        homes.back()->show();
      }
      // Target goes with the phases that concern a particular build, and percent only with the
      // download. The phase word also ends up in the file name, so the words must stay distinct.
      const runtime::Value phases[] = {
          runtime::Value::map({{"phase", "checking"}}),
          runtime::Value::map({{"phase", "latest"}}),
          runtime::Value::map({{"phase", "available"}, {"target", 1234}}),
          runtime::Value::map({{"phase", "downloading"}, {"target", 1234}, {"percent", 37}}),
          runtime::Value::map({{"phase", "verifying"}, {"target", 1234}}),
          runtime::Value::map({{"phase", "installing"}, {"target", 1234}}),
          runtime::Value::map({{"phase", "ready"}, {"target", 1234}}),
          runtime::Value::map({{"phase", "checkError"}}),
          runtime::Value::map({{"phase", "error"}, {"target", 1234}}),
      };
      for (const runtime::Value& phase : phases) {
        update_state = phase;
        std::vector<QImage> feet;
        for (auto& home : homes) {
          auto* pill = home->findChild<desktop::widgets::VelmoraUpdatePill*>(QStringLiteral("VelmoraUpdatePill"));
          // A home without a pill adds no picture; the count check after the loop then marks the
          // run as failed.
          if (pill == nullptr) continue;
          // Asks the host for the new phase at once instead of waiting for the pill to read by
          // itself. The task is detached, so the wait on the next line is what gives the reply
          // time to arrive.
          runtime::start_detached(pill->read());
          spin(400);  // the reply and the pill's growth
          QWidget* rail = pill->parentWidget();
          // Only the lowest 150 units of the rail are kept. For a rail 560 high the cut starts at
          // 410; the lower bound of 0 keeps the start inside a rail shorter than 150.
          const int foot = 150;
          // Taken from the home, which paints the rail's backdrop.
          const QPoint at = rail->mapTo(home.get(), QPoint(0, std::max(rail->height() - foot, 0)));
          feet.push_back(home->grab(QRect(at, QSize(rail->width(), foot))).toImage());
        }
        // The picture needs both rails side by side. With one missing the phase is skipped and the
        // run fails, but the remaining phases are still drawn.
        if (feet.size() != 2) {
          ok = false;
          continue;
        }
        QImage both(feet[0].width() + 24 + feet[1].width(), std::max(feet[0].height(), feet[1].height()),
                    QImage::Format_ARGB32);
        both.setDevicePixelRatio(feet[0].devicePixelRatio());
        // A new QImage has undefined pixels. The fill gives the gap between the rails, and the
        // space under a shorter one, a defined colour.
        both.fill(QColor::fromRgba(theme.colorScheme.surface));
        {
          // The block ends the painter before the image is saved; painting has to be finished by
          // then.
          QPainter painter(&both);
          painter.drawImage(0, 0, feet[0]);
          painter.drawImage(static_cast<int>(feet[0].width() / feet[0].devicePixelRatio()) + 24, 0, feet[1]);
        }
        // The name comes from the phase's own word, giving for example
        // home-update-pill-ready-dark.png. The fallback covers a phase without a text under that
        // key.
        const runtime::Value* word = phase.find("phase");
        const QString name = word != nullptr && word->as_string() != nullptr ? QString::fromStdString(*word->as_string())
                                                                             : QStringLiteral("phase");
        ok = both.save(QStringLiteral("%1/home-update-pill-%2-%3.png").arg(out_dir, name, look), "PNG") && ok;
      }
    }
    // The settings hub: its overview and the security page (its unlock in the heading), wide and narrow.
    common::CommonHelpers helpers([&core] { return core.get(); }, nullptr, nullptr, nullptr);
    // The registry and the helpers are handed out by address, so they are declared ahead of the
    // hubs and live until the end of this theme's pass.
    runtime::ObjectRegistry registry;
    const common::ThemeData product = desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{theme});
    // Builds a fresh set of dependencies for every settings page, as one hub can ask for more than
    // one. A key without a translation is shown as the key itself.
    auto page_deps = [&] {
      desktop::pages::DesktopSettingPage::Deps d;
      d.core = [&core] { return core.get(); };
      d.common = &helpers;
      d.translate = [&helpers](const std::string& key) { return helpers.translate(key).value_or(key); };
      d.registry = &registry;
      d.scheduler = &scheduler;
      d.product_theme = product;
      return d;
    };
    for (int width : {1100, 700}) {
      for (bool security : {false, true}) {
        desktop::pages::VelmoraSettingsHub::Deps hub_deps;
        hub_deps.theme = product;
        hub_deps.overview_preferences = [&]() -> QWidget* {
          return desktop::pages::make_velmora_preferences(page_deps(), desktop::pages::SettingsTabKey::general, true);
        };
        // The requested category is ignored: security is the one category opened here, so the
        // safety page serves for whichever is asked.
        hub_deps.category_body = [&](desktop::pages::VelmoraSettingsCategory) -> QWidget* {
          return desktop::pages::make_velmora_preferences(page_deps(), desktop::pages::SettingsTabKey::safety, false);
        };
        hub_deps.security_action = [&]() -> QWidget* {
          return new desktop::pages::VelmoraSettingsUnlock(product, desktop::pages::VelmoraUnlockSource{}, true);
        };
        desktop::pages::VelmoraSettingsHub hub(std::move(hub_deps));
        common::views::apply_theme(hub, theme);
        hub.resize(width, 820);
        // Without this call the hub stays on its overview, which is the other picture of the pair.
        // Opening before show() leaves the whole wait to the security page.
        if (security) hub.open(desktop::pages::VelmoraSettingsCategory::security);
        hub.show();
        spin(300);
        const QString file = QStringLiteral("%1/settings-hub-%2-%3-%4.png")
                                 .arg(out_dir, security ? QStringLiteral("security") : QStringLiteral("overview"),
                                      width >= 960 ? QStringLiteral("wide") : QStringLiteral("narrow"), look);
        ok = hub.grab().save(file, "PNG") && ok;
      }
    }
    {
      auto* body = new QLabel(QStringLiteral("局域网内可连接的设备会显示在这里。"));
      desktop::pages::VelmoraPreferencesWindow preferences(product, "局域网设备", "同一网络中的电脑", body, [] {});
      common::views::apply_theme(preferences, theme);
      preferences.fitTo(860);
      preferences.show();
      spin(200);
      ok = preferences.grab().save(QStringLiteral("%1/preferences-window-%2.png").arg(out_dir, look), "PNG") && ok;
    }
    {
      desktop::pages::VelmoraAbout::Deps about_deps;
      about_deps.theme = product;
      about_deps.package_info = [] {
        return std::optional<desktop::pages::VelmoraPackageInfo>(desktop::pages::velmora_build_package_info());
      };
      desktop::pages::VelmoraAbout about(std::move(about_deps));
      common::views::apply_theme(about, theme);
      about.resize(900, 640);
      about.show();
      spin(100);
      // The entries are looked up after the page has been shown and given time to build them. The
      // first is opened so the picture has both an open and closed entries; an empty list is
      // accepted and leaves the page as it is.
      auto entries =
          about.findChildren<desktop::pages::VelmoraLicenseEntry*>(QStringLiteral("velmoraLicenseEntry"));
      if (!entries.isEmpty()) entries.front()->toggle();
      spin(200);
      ok = about.grab().save(QStringLiteral("%1/about-%2.png").arg(out_dir, look), "PNG") && ok;
    }
    // The licences page from the UI engine's registry of this machine's packages: wide, then narrow with the
    // first package selected.
    for (int width : {1100, 640}) {
      desktop::pages::VelmoraLicensesPage page({product,
                                                [] {
                                                  return velmora::platform::ui_engine::read_license_registry(
                                                      velmora::platform::ui_engine::app_packages());
                                                },
                                                [] {}});
      common::views::apply_theme(page, theme);
      page.resize(width, 760);
      page.show();
      spin(300);
      // The selection needs a loaded page. If loading has not finished after the wait, the narrow
      // picture shows the page with nothing selected.
      if (width < 960 && page.loaded()) {
        // Builds the package names from the same registry source that the page was given, so the
        // chosen name is one it should know. A failed read becomes an empty registry, which yields
        // no names and no selection.
        auto names = desktop::pages::filter_license_packages(
            desktop::pages::build_license_table(
                velmora::platform::ui_engine::read_license_registry(velmora::platform::ui_engine::app_packages()).value_or(
                    desktop::pages::LicenseRegistry{})),
            "");
        if (!names.empty()) page.select(names.front());
        spin(200);
      }
      const QString file = QStringLiteral("%1/licenses-%2-%3.png")
                               .arg(out_dir, width >= 960 ? QStringLiteral("wide") : QStringLiteral("narrow"), look);
      ok = page.grab().save(file, "PNG") && ok;
    }
    // The preference kit's groups: a collection of sections in row form (flowing radios, the service's line, an
    // options grid of toggles), a pair, the recording options and directory, and the access layout.
    for (int width : {1000, 600}) {
      namespace kit = desktop::widgets;
      // The page is a bare pointer while it is being filled. Adding a widget to its layout makes
      // that widget a child of the page, so the unique_ptr taken further down frees the whole
      // tree.
      auto* page = new QWidget();
      auto* column = new QVBoxLayout(page);
      column->setContentsMargins(20, 20, 20, 20);
      auto noop = [](const std::string&) {};
      // The three radios share "dark" as the current value, so the one whose own value is "dark"
      // is the chosen one. Their callback does nothing, which keeps the choice fixed.
      std::vector<QWidget*> radios = {new kit::VelmoraPreferenceRadio(product, "浅色", "light", "dark", noop),
                                      new kit::VelmoraPreferenceRadio(product, "深色", "dark", "dark", noop),
                                      new kit::VelmoraPreferenceRadio(product, "跟随系统", "system", "dark", noop)};
      auto* service_state = new QLabel(QStringLiteral("后台服务正在运行"));
      auto* service_stop = new QPushButton(QStringLiteral("停止"));
      std::vector<QWidget*> toggles;
      for (const char* label : {"自动录制传入会话", "自动录制传出会话", "允许剪贴板同步", "保持唤醒"}) {
        // The comparison turns the label into a std::string so that the text is compared, not the
        // pointer. One toggle of the four matches and is shown on.
        toggles.push_back(new kit::VelmoraPreferenceToggle(product, label, std::string(label) == "允许剪贴板同步",
                                                           [](bool) {}));
      }
      std::vector<QWidget*> rows = {
          new kit::VelmoraSettingsSection(product, "Theme", radios, kit::SectionPlace::row),
          new kit::VelmoraSettingsSection(product, "Service", {service_state, service_stop}, kit::SectionPlace::row),
          new kit::VelmoraSettingsSection(product, "Recording", {new kit::VelmoraPreferenceOptions(toggles, 2)},
                                          kit::SectionPlace::row)};
      column->addWidget(kit::make_settings_collection(product, "连接与软件偏好", rows));
      auto* first = new QLabel(QStringLiteral("第一项（并排从 820 起）"));
      auto* second = new QLabel(QStringLiteral("第二项"));
      // The two widths lie on either side of the 820 named in the label: less the 20 margins, the
      // page leaves 960 at width 1000 and 560 at width 600, so one picture has the pair side by
      // side and the other stacked.
      column->addWidget(new kit::VelmoraSettingsPair(first, second));
      std::vector<QWidget*> recording = {new kit::VelmoraPreferenceToggle(product, "录制传入", true, [](bool) {}),
                                         new kit::VelmoraPreferenceToggle(product, "录制传出", false, [](bool) {})};
      column->addWidget(new kit::VelmoraPreferenceOptions(recording, 2, false, /*recording=*/true));
      column->addWidget(kit::make_recording_directory(product, "录制目录", new QLabel(QStringLiteral("/home/ada/Videos")),
                                                      new QPushButton(QStringLiteral("更改")), true));
      auto* locked = new QLabel(QStringLiteral("（已锁定的设置）"));
      column->addWidget(kit::make_settings_access_layout(new QLabel(QStringLiteral("远程修改设置需先验证管理员身份。")),
                                                         locked));
      // The stretch takes the spare height, so the groups stay at the top at their own size
      // instead of being pulled apart.
      column->addStretch(1);
      std::unique_ptr<QWidget> shown(page);
      common::views::apply_theme(*shown, theme);
      shown->resize(width, 900);
      shown->show();
      spin(200);
      // The limit for "wide" is 900 here, which parts this loop's 1000 from 600.
      const QString file = QStringLiteral("%1/preference-kit-%2-%3.png")
                               .arg(out_dir, width >= 900 ? QStringLiteral("wide") : QStringLiteral("narrow"), look);
      ok = shown->grab().save(file, "PNG") && ok;
    }
    // The settings' shared controls: the drop-down in the product look (its window's marker) and in an upstream
    // subtree, and its product form, the kit's select.
    {
      namespace sw = common::setting_widgets;
      // Keys and values are parallel lists matched by position: the initial key "click" is second
      // and so shows "Accept sessions via click". Each drop-down gets a spec of its own, differing
      // only in product form and in being enabled.
      auto spec = [](bool product_form, bool enabled) {
        sw::ComboBoxSpec c;
        c.keys = {"password", "click", ""};
        c.values = {"Accept sessions via password", "Accept sessions via click", "Accept sessions via both"};
        c.initialKey = "click";
        c.onChanged = [](const std::string&) {};
        c.enabled = enabled;
        c.productStyle = product_form;
        return c;
      };
      auto* page = new QWidget();
      auto* column = new QVBoxLayout(page);
      column->setContentsMargins(20, 20, 20, 20);
      column->setSpacing(10);
      auto caption = [&](const char* text) { column->addWidget(new QLabel(QString::fromUtf8(text))); };
      caption("Drop-down in the product look");
      column->addWidget(new sw::ComboBox(theme, spec(false, true)));
      column->addWidget(new sw::ComboBox(theme, spec(false, false)));
      // A container of its own, so that its drop-downs can be given a theme different from the
      // rest of the page.
      auto* upstream = new QWidget();
      auto* upstream_column = new QVBoxLayout(upstream);
      upstream_column->addWidget(new QLabel(QStringLiteral("Drop-down in an upstream subtree")));
      upstream_column->addWidget(new sw::ComboBox(theme, spec(false, true)));
      upstream_column->addWidget(new sw::ComboBox(theme, spec(false, false)));
      column->addWidget(upstream);
      caption("Product form (the kit's select)");
      column->addWidget(new sw::ComboBox(product, spec(true, true)));
      column->addWidget(new sw::ComboBox(product, spec(true, false)));
      caption("Trackpad speed and custom image quality");
      sw::TrackpadSpeedSpec speed;
      speed.speed = std::make_shared<int>(250);
      speed.compact = true;
      column->addWidget(new sw::TrackpadSpeedWidget(&scheduler, std::move(speed)));
      sw::CustomImageQualitySpec quality;
      quality.quality = 150;
      quality.fps = 60;
      quality.onQualitySettled = [](double) {};
      quality.onFpsSettled = [](double) {};
      column->addWidget(new sw::CustomImageQualityWidget(&scheduler, std::move(quality)));
      column->addStretch(1);
      std::unique_ptr<QWidget> shown(page);
      common::views::apply_theme(*shown, product);
      // Themed after the whole page, so that the look set last on this subtree is its own and not
      // the product's.
      common::views::apply_theme(*upstream, theme);
      shown->resize(640, 760);
      shown->show();
      spin(200);
      ok = shown->grab().save(QStringLiteral("%1/setting-widgets-%2.png").arg(out_dir, look), "PNG") && ok;
    }
    // The allowed-accounts panel of the "此电脑" page: one stored id this computer does not have, wide and narrow.
    for (int width : {820, 560}) {
      // A new card for each width, so the panel loads its accounts afresh. The card gets the bare
      // core pointer and must not outlive the core.
      auto card = std::make_shared<models::VelmoraAccountsCard>(core.get(), nullptr, /*embedded=*/false);
      std::unique_ptr<QWidget> panel(desktop::pages::make_velmora_accounts_home_panel(product, card));
      common::views::apply_theme(*panel, theme);
      // A first size only: heightForWidth() is not positive when the layout has no height tied to
      // its width, and 420 then stands in.
      panel->resize(width, panel->heightForWidth(width) > 0 ? panel->heightForWidth(width) : 420);
      panel->show();
      spin(200);
      // The rows are filled in during the wait, so the final height is taken from the size hint
      // afterwards. The second, shorter wait lets the new size be laid out before the picture.
      panel->resize(width, panel->sizeHint().height());
      spin(100);
      // The limit is 680 here, making 820 wide and 560 narrow.
      const QString file = QStringLiteral("%1/accounts-panel-%2-%3.png")
                               .arg(out_dir, width >= 680 ? QStringLiteral("wide") : QStringLiteral("narrow"), look);
      ok = panel->grab().save(file, "PNG") && ok;
    }
    for (const char* stage : {"", "active", "installing", "done"}) {
      const json c{{"install", {{"info", {{"installed", std::string(stage) != ""}, {"version", "1.2"}, {"build", 7}}},
                                {"state", {{"stage", stage}, {"message", ""}}}}}};
      backdoor.parlane_test_product(c.dump().c_str());
      desktop::pages::VelmoraInstallerDeps deps;
      deps.core = [&core] { return core.get(); };
      deps.scheduler = &scheduler;
      deps.theme = theme;
      // Newer than the installed 1.2 build 7 reported above, so the page has an update to present
      // when something is installed.
      deps.version = "1.3";
      deps.build = "8";
      desktop::pages::VelmoraInstaller page(std::move(deps));
      common::views::apply_theme(page, theme);
      page.resize(1000, 760);
      page.show();
      spin(300);
      const QString file = QStringLiteral("%1/installer-%2-%3.png")
                               .arg(out_dir, *stage ? QString::fromLatin1(stage) : QStringLiteral("ready"), look);
      ok = page.grab().save(file, "PNG") && ok;
    }
  }
  {
    // The shutdown is awaited with events running while the core, the scheduler and the dialog
    // environment still exist. Only then is the model released.
    auto shut = preparation->shutdown();
    while (!shut.is_ready()) app.processEvents(QEventLoop::AllEvents, 5);
  }
  preparation.reset();
  // The error_code form of remove_all does not throw on a file system error, so a leftover scratch
  // directory cannot change the exit code.
  std::error_code ignored;
  std::filesystem::remove_all(home_dir, ignored);
  return ok ? 0 : 1;
}
