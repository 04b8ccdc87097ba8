#pragma once
// The install page of an upstream build (the product shows its own installer instead): where to install, which
// shortcuts and whether the virtual printer, the licence notice, and handing the choice to the core.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::desktop::pages {

class InstallPageState {
 public:
  // `options_json` is the core's install options (values are texts); `path` its install path.
  InstallPageState(std::string path, const std::string& options_json);

  runtime::Observable<std::string>& path() { return path_; }
  runtime::Observable<bool>& startMenuShortcuts() { return start_menu_; }
  runtime::Observable<bool>& desktopIcon() { return desktop_icon_; }
  runtime::Observable<bool>& printer() { return printer_; }
  runtime::Observable<bool>& showProgress() { return show_progress_; }
  runtime::Observable<bool>& buttonsEnabled() { return buttons_enabled_; }

  // A row or its box toggles the flag, but only while the buttons are enabled.
  void toggle(runtime::Observable<bool>& flag);
  // " startmenu", " desktopicon", " printer" in that order, for the set flags.
  std::string optionsString() const;
  // Freezes the page (no way back) and returns the options and path to hand to the core.
  std::pair<std::string, std::string> install();
  // The picked folder joined with the application name; a cancelled picker (none) changes nothing.
  void pickedFolder(const std::optional<std::string>& folder, const std::string& appName);

 private:
  runtime::Observable<std::string> path_;
  runtime::Observable<bool> start_menu_{true}, desktop_icon_{true}, printer_{false};
  runtime::Observable<bool> show_progress_{false}, buttons_enabled_{true};
};

// The page's view over the core of the window. `close_window` closes the window (Cancel); `dark` is the theme's
// mode, which fills the licence notice's box.
QWidget* make_install_page(bridge::ParlaneImpl* core, std::function<void()> close_window,
                           std::function<std::string(const std::string&)> translate, bool dark = false);

}  // namespace velmora::ui::desktop::pages
