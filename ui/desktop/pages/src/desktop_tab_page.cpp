#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "velmora/ui/desktop/widgets/action_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::desktop::pages {

using widgets::DesktopTabController;
using widgets::DesktopTabType;
using widgets::TabInfo;

DesktopTabPage::DesktopTabPage(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("DesktopTabPage"));
  DesktopTabController::Deps cd;
  cd.scheduler = deps_.window.scheduler;
  cd.incoming_only = deps_.window.incoming_only;
  cd.log = deps_.log;
  controller_ = std::make_shared<DesktopTabController>(DesktopTabType::main, std::move(cd));
  if (deps_.registry) {
    // The window's count of remote sessions starts again at 1 with the page.
    models::RemoteCountState::init(*deps_.registry);
    deps_.registry->put(controller_);
    deps_.registry->put(std::make_shared<SettingsTabOpener>(
        SettingsTabOpener{[this](const std::string& initial) { addSettingsTab(initial); }}));
  }
  TabInfo home;
  home.key = "Home";
  home.label = "Home";
  home.selectedIcon = "home";
  home.unselectedIcon = "home_outlined";
  home.closable = false;
  home.page = deps_.home_page ? deps_.home_page() : new QWidget();
  home.page->setObjectName(home.page->objectName().isEmpty() ? QStringLiteral("Home") : home.page->objectName());
  if (deps_.incoming_only) {
    controller_->onSelected = [this](const std::string& key) {
      if (deps_.fit_incoming_only) deps_.fit_incoming_only(key == "Home");
    };
  }
  controller_->add(std::move(home));

  widgets::DesktopTabOptions options;
  if (deps_.product) {
    // The product look: a light veil on the selected tab, nothing behind the others; the home tab is the brand
    // mark alone, the other tabs their icon and label side by side, as narrow as their content.
    options.selectedTabBackgroundColor = 0x61FFFFFF;
    options.unSelectedTabBackgroundColor = 0x00000000;
    options.selectedBorderColor = 0x00000000;
    options.tabBuilder = [this](const std::string& key, QWidget* icon, QWidget* label, widgets::TabThemeConf conf) {
      auto* content = new QWidget();
      auto* row = new QHBoxLayout(content);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(0);
      if (key == "Home") {
        QWidget* mark = deps_.brand_mark ? deps_.brand_mark(24) : nullptr;
        if (mark != nullptr) {
          row->addWidget(mark);
        } else if (icon != nullptr) {
          row->addWidget(icon);
        }
        return content;
      }
      if (icon != nullptr) {
        icon->setFixedSize(conf.iconSize, conf.iconSize);
        row->addWidget(icon);
        row->addSpacing(5);
      }
      row->addWidget(label);
      content->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
      return content;
    };
  }
  if (!deps_.product && !deps_.incoming_only && !deps_.settings_disabled) {
    widgets::ActionIconOptions button;
    button.message = deps_.window.translate ? deps_.window.translate("Settings") : std::string("Settings");
    button.symbol = widgets::font_symbol("Tabbar", 0xE628).value_or("menu");
    button.iconSize = 12;
    button.boxSize = 27;
    if (deps_.window.tabbar) button.theme = deps_.window.tabbar();
    button.onTap = [this] { addSettingsTab("general"); };
    auto* settings = new widgets::ActionIcon(std::move(button));
    settings->setObjectName(QStringLiteral("settingsButton"));
    options.tail = settings;
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  bar_ = new widgets::DesktopTab(*controller_, deps_.window, std::move(options), this);
  column->addWidget(bar_);
}

DesktopTabPage::~DesktopTabPage() {
  // The tab bar holds the controller by reference: it (and the pages below it) go first, while the controller,
  // which the members release before the widget's children are deleted, still exists.
  controller_->onSelected = nullptr;
  delete bar_;
  bar_ = nullptr;
  if (deps_.registry) {
    deps_.registry->remove<DesktopTabController>();
    deps_.registry->remove<SettingsTabOpener>();
  }
}

void DesktopTabPage::addSettingsTab(const std::string& initialPage) {
  TabInfo settings;
  settings.key = "Settings";
  settings.label = "Settings";
  settings.selectedIcon = "build";
  settings.unselectedIcon = "build_outlined";
  settings.closable = true;
  // A second call while the tab is open only selects it: no new page is made for nothing.
  if (controller_->indexOf("Settings") < 0) {
    settings.page = deps_.settings_page ? deps_.settings_page(initialPage) : new QWidget();
    settings.page->setObjectName(QStringLiteral("Settings"));
  }
  controller_->add(std::move(settings));
}

void DesktopTabPage::onAddSetting(runtime::ObjectRegistry& registry, const std::string& initialPage) {
  if (auto opener = registry.find<SettingsTabOpener>()) opener->open(initialPage);
}

}  // namespace velmora::ui::desktop::pages
