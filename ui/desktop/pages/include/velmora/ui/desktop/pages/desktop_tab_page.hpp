#pragma once
// DesktopTabPage: the main window's root page. Its tab list holds the home tab (first, never closable) and at most
// one settings tab opened on demand; the strip shows tabs only while the settings tab is open. Registered in the
// window's object registry (the controller and the settings opener), so the settings and the main-window hub find
// them. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/desktop/widgets/desktop_tab.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

namespace velmora::ui::desktop::pages {

// The opener of the settings tab, found in the registry.
struct SettingsTabOpener {
  std::function<void(const std::string& initialPage)> open;
};

class DesktopTabPage : public QWidget {
  Q_OBJECT

 public:
  struct Deps {
    widgets::DesktopTabWindow window;
    runtime::ObjectRegistry* registry = nullptr;
    std::function<QWidget*()> home_page;
    std::function<QWidget*(const std::string& initialPage)> settings_page;
    bool product = false;
    bool incoming_only = false;
    bool settings_disabled = false;
    // Resizes the window of an incoming-only build: the home size (and not resizable) or the settings size.
    std::function<void(bool home)> fit_incoming_only;
    std::function<void(const std::string&)> log;
    // The product's brand mark of a size (the product look of the home tab); the home icon while there is none.
    std::function<QWidget*(int size)> brand_mark;
  };

  explicit DesktopTabPage(Deps deps, QWidget* parent = nullptr);
  ~DesktopTabPage() override;

  widgets::DesktopTabController& controller() { return *controller_; }
  widgets::DesktopTab& tabBar() { return *bar_; }

  // Opens the settings tab, or selects it when it is open (its page keeps the settings tab it shows).
  static void onAddSetting(runtime::ObjectRegistry& registry, const std::string& initialPage = "general");

 private:
  void addSettingsTab(const std::string& initialPage);

  Deps deps_;
  std::shared_ptr<widgets::DesktopTabController> controller_;
  widgets::DesktopTab* bar_ = nullptr;
};

}  // namespace velmora::ui::desktop::pages
