// The settings page in a window of its own, for the checks that drive it as a user does (clicks and typing through
// the X server):
//   velmora-settings-driver [--custom] [--installed] [--pin PIN] [--product]
// Runs against the stand-in core found beside this program (its options under HOME), as the standard build (every
// row of the General tab); `--custom` as a custom client, `--installed` as an installed app (Security and Network
// start locked), `--pin` with that unlock PIN kept by the core; `--product` shows the product's settings hub (its
// overview with the preferences) instead of the page. Dialogs open over the page as in the app's window.
// The test asks this program, one JSON line per request on standard input, and gets one JSON line back on standard
// output:
//   {"where": NAME}   the screen centre of the shown widget named NAME and, for an option row or a choice, whether its
//                     box is checked and whether it takes input: {"x","y","checked","enabled"} or {"error"}
//   {"tab": KEY}      shows the tab "general", "safety", "network" or "display": {"ok"} or {"error"}
//   {"option": KEY, "family": "main"|"local"|"default"}   the core's stored option KEY (main when no family): {"value"}
//   {"dialogs"}       how many dialogs are open: {"count"}
//   {"button": TEXT}  the screen centre of an open dialog's button with that text: {"x","y",...} or {"error"}
//   {"names": PREFIX} the object names of the shown widgets that begin with PREFIX: {"names"}
//   {"menu": TEXT}    the screen centre of the open pop-up menu's entry with that text: {"x","y",...} or {"error"}
//   {"fields"}        the open dialogs' field texts and labels, and the focused widget's class
// The program ends at the end of its input.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "json_line_requests.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/pages/settings_tabs.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;

QWidget* find_shown(QWidget* root, const QString& name) {
  for (QWidget* w : root->findChildren<QWidget*>(name)) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const auto program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (auto loaded = velmora::platform::parlane::load_core_from(program_dir); !loaded) {
    std::fprintf(stderr, "velmora-settings-driver: %s\n", loaded.error().c_str());
    return 1;
  }
  bool custom = false, installed = false, product = false;
  std::string pin;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--custom") == 0) custom = true;
    if (std::strcmp(argv[i], "--installed") == 0) installed = true;
    if (std::strcmp(argv[i], "--product") == 0) product = true;
    if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc) pin = argv[++i];
  }
  QApplication app(argc, argv);
  const auto backdoor = velmora::platform::parlane::find_test_backdoor();
  // The standard build: the General tab with every card; or the product.
  backdoor.parlane_test_set_app_name(product ? "Velmora" : "Parlane");
  if (custom) backdoor.parlane_test_script("is_custom_client", R"({"result":true})");
  if (installed) backdoor.parlane_test_script("main_is_installed", R"({"result":true})");
  runtime::QtScheduler scheduler;
  bridge::WindowBinding binding(scheduler);
  auto created = bridge::ParlaneImpl::create(binding, std::make_shared<bridge::ProcessSymbols>());
  if (!created) return 1;
  std::unique_ptr<bridge::ParlaneImpl> core = std::move(created).value();
  common::CommonHelpers helpers([&core] { return core.get(); }, nullptr, nullptr, nullptr);
  runtime::ObjectRegistry registry;
  if (!pin.empty()) {
    const auto set = core->mainSetUnlockPin(pin);
    if (!set || !set->empty()) std::fprintf(stderr, "velmora-settings-driver: the PIN was not stored\n");
  }
  auto translate = [&helpers](const std::string& key) { return helpers.translate(key).value_or(key); };
  common::BackNavigation back;
  common::OverlayDialogManager dialogs(scheduler, back);
  common::ToastLayer toasts(scheduler);
  common::DialogEnvironment env;
  env.scheduler = &scheduler;
  env.toasts = &toasts;
  env.core = [&core] { return core.get(); };
  env.translate = translate;
  env.isProduct = [product] { return product; };

  desktop::pages::DesktopSettingPage::Deps deps;
  deps.core = [&core] { return core.get(); };
  deps.common = &helpers;
  deps.registry = &registry;
  deps.scheduler = &scheduler;
  deps.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  deps.translate = translate;
  deps.env = &env;
  deps.dialogs = &dialogs;
  const common::ThemeData theme = common::MyTheme::lightTheme();
  std::unique_ptr<QWidget> shown;
  desktop::pages::DesktopSettingPage* page = nullptr;
  if (product) {
    const common::ThemeData kit = desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{theme});
    deps.product_theme = kit;
    desktop::pages::VelmoraSettingsHub::Deps hub;
    hub.theme = kit;
    hub.overview_preferences = [deps]() -> QWidget* {
      return desktop::pages::make_velmora_preferences(deps, desktop::pages::SettingsTabKey::general, true);
    };
    hub.category_body = [deps](desktop::pages::VelmoraSettingsCategory) -> QWidget* {
      return desktop::pages::make_velmora_preferences(deps, desktop::pages::SettingsTabKey::safety, false);
    };
    shown = std::make_unique<desktop::pages::VelmoraSettingsHub>(std::move(hub));
  } else {
    page = new desktop::pages::DesktopSettingPage(std::move(deps));
    shown.reset(page);
  }
  QWidget& root = *shown;
  root.setWindowTitle(QStringLiteral("Settings"));
  common::views::apply_theme(root, theme);
  common::views::QtOverlay::Look look;
  look.theme = [&theme]() -> const common::ThemeData& { return theme; };
  auto* overlay = new common::views::QtOverlay(&root, look);
  overlay->showToasts(toasts);
  dialogs.keyState().setOverlay(overlay);
  root.resize(1000, 900);
  root.move(0, 0);
  root.show();

  desktop::pages::tools::answer_json_lines(app, [&](const json& request) {
    json answer = {{"error", "unknown request"}};
    if (!request.is_object()) {
      // keeps the error
    } else if (request.contains("where") && request["where"].is_string()) {
      QWidget* w = find_shown(&root, QString::fromStdString(request["where"].get<std::string>()));
      if (w == nullptr) {
        answer = {{"error", "not shown"}};
      } else {
        const QPoint centre = w->mapToGlobal(w->rect().center());
        // An option row's box, or the button a choice row holds (or is).
        QAbstractButton* box = w->findChild<QCheckBox*>(QStringLiteral("optionBox"));
        if (box == nullptr) box = qobject_cast<QAbstractButton*>(w);
        if (box == nullptr) box = w->findChild<QAbstractButton*>();
        answer = {{"x", centre.x()},
                  {"y", centre.y()},
                  {"checked", box != nullptr && box->isChecked()},
                  {"enabled", w->isEnabled() && (box == nullptr || box->isEnabled())}};
      }
    } else if (request.contains("tab") && request["tab"].is_string()) {
      answer = {{"error", "no such tab"}};
      for (desktop::pages::SettingsTabKey key : page != nullptr ? page->keys() : std::vector<desktop::pages::SettingsTabKey>{}) {
        if (desktop::pages::settings_tab_name(key) == request["tab"].get<std::string>()) {
          page->select(key);
          answer = {{"ok", true}};
        }
      }
    } else if (request.contains("names") && request["names"].is_string()) {
      const QString prefix = QString::fromStdString(request["names"].get<std::string>());
      json names = json::array();
      for (QWidget* w : root.findChildren<QWidget*>()) {
        if (w->isVisible() && w->objectName().startsWith(prefix)) names.push_back(w->objectName().toStdString());
      }
      answer = {{"names", names}};
    } else if (request.contains("option") && request["option"].is_string()) {
      const std::string key = request["option"].get<std::string>();
      const std::string family = request.value("family", "main");
      const auto value = family == "local"     ? core->mainGetLocalOption(key)
                         : family == "default" ? core->mainGetUserDefaultOption(key)
                                               : core->mainGetOptionSync(key);
      answer = {{"value", value.value_or("")}};
    } else if (request.contains("dialogs")) {
      answer = {{"count", dialogs.tags().size()}};
    } else if (request.contains("button") && request["button"].is_string()) {
      // A dialog's button by its text.
      answer = {{"error", "not shown"}};
      for (QAbstractButton* button : overlay->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && button->text().toStdString() == request["button"].get<std::string>()) {
          const QPoint centre = button->mapToGlobal(button->rect().center());
          answer = {{"x", centre.x()}, {"y", centre.y()}, {"checked", button->isChecked()}, {"enabled", button->isEnabled()}};
        }
      }
    } else if (request.contains("menu") && request["menu"].is_string()) {
      // An entry of the open pop-up menu by its text.
      answer = {{"error", "not shown"}};
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      for (QAction* action : menu != nullptr ? menu->actions() : QList<QAction*>{}) {
        if (action->text().toStdString() == request["menu"].get<std::string>()) {
          const QPoint centre = menu->mapToGlobal(menu->actionGeometry(action).center());
          answer = {{"x", centre.x()}, {"y", centre.y()}, {"checked", action->isChecked()}, {"enabled", action->isEnabled()}};
        }
      }
    } else if (request.contains("fields")) {
      // What the open dialogs show: their fields' texts and their labels.
      json fields = json::array(), labels = json::array();
      for (QLineEdit* field : overlay->findChildren<QLineEdit*>()) {
        if (field->isVisible()) fields.push_back(field->text().toStdString());
      }
      for (QLabel* label : overlay->findChildren<QLabel*>()) {
        if (label->isVisible()) labels.push_back(label->text().toStdString());
      }
      QWidget* focused = QApplication::focusWidget();
      answer = {{"fields", fields},
                {"labels", labels},
                {"focus", focused != nullptr ? focused->metaObject()->className() : ""}};
    }
    return answer;
  });
  return app.exec();
}
