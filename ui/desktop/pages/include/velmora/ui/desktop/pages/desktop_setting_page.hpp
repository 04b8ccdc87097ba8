#pragma once
// DesktopSettingPage: the main window's settings tab. A column with the heading and the offered tabs, and the page
// of the selected tab; the whole content is guarded against changes made through an incoming session (it takes no
// input while a remote mouse is steering this computer, and is veiled while an incoming video session runs and
// the access settings do not let the remote side change the configuration). A page that is not embedded registers
// its tab switcher and selected tab in the window's registry, where switch2page finds them. UI thread only.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/setting_controls.hpp"
#include "velmora/ui/desktop/pages/settings_tabs.hpp"
#include "velmora/ui/desktop/pages/velmora_unlock_source.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QStackedWidget;

namespace velmora::ui::common {
struct DialogEnvironment;
class OverlayDialogManager;
}  // namespace velmora::ui::common

namespace velmora::ui::desktop::pages {

// The registry tags of a standard (not embedded) page's two entries.
inline constexpr const char* kSettingPageControllerTag = "settingPageController";
inline constexpr const char* kSettingPageTabKeyTag = "settingPageTabKey";

// The page controller as the registry holds it: the shown page and a jump to another.
struct SettingPageController {
  std::function<void(std::size_t index)> jumpTo;
  std::function<std::size_t()> page;
};

// The offered tabs of a window, worked out once (a change of the core's modes shows in a new window).
struct SettingsTabList {
  std::vector<SettingsTabKey> keys;
};

class DesktopSettingPage : public QWidget {
 public:
  struct Deps {
    std::function<bridge::ParlaneImpl*()> core = [] { return nullptr; };
    common::CommonHelpers* common = nullptr;
    runtime::ObjectRegistry* registry = nullptr;
    runtime::Scheduler* scheduler = nullptr;
    common::DialogEnvironment* env = nullptr;
    common::OverlayDialogManager* dialogs = nullptr;
    std::function<std::string(const std::string&)> translate;
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> open_url;
    // The window's count of incoming video connections (the home page's poller refreshes it); none: 0.
    runtime::Observable<int64_t>* video_count = nullptr;
    // The theme card: the preference, whether "theme" is fixed, and the choice.
    std::function<common::ThemeMode()> theme_preference;
    std::function<void(common::ThemeMode)> choose_theme;
    // The account tab's user: the local option "user_info" (JSON) and an avatar's full address.
    std::function<std::string()> user_info;
    std::function<std::optional<std::string>(const std::string&)> resolve_avatar;
    // The home page's dialogs: set the permanent password, sign in, sign out (none: the button is disabled).
    std::function<void()> set_password;
    // The same dialog, running `notEmpty` once a non-empty password was stored (the verification method waits for it).
    std::function<void(std::function<void()> notEmpty)> set_password_then;
    std::function<void()> login;
    std::function<void()> logout;
    // Whether the service is connected (the home page's status); "Change ID" waits for it. None: connected.
    std::function<bool()> service_ready;
    // Every window rebuilds (a language change); none: only this page.
    std::function<void()> reload_all_windows;
    // The product's pieces: the window's host channel (the start-at-login card; none: the card reads nothing), the
    // display preference applied in every window after a change, and the theme of the product's controls.
    std::shared_ptr<runtime::MethodChannel> host;
    std::function<void()> display_preference_changed;
    std::optional<common::ThemeData> product_theme;
    // The product's readiness checklist: its unlock opens the Security and Network tabs, which rebuild whenever it
    // notifies. Outside the product it is not used.
    VelmoraUnlockSource readiness;
    // Whether the system asks for reduced motion (read as each tab is built); none: it does not.
    std::function<bool()> reduce_motion;
  };

  DesktopSettingPage(Deps deps, SettingsTabKey initialPage = SettingsTabKey::general, bool embedded = false,
                     bool generalOnly = false, QWidget* parent = nullptr);
  ~DesktopSettingPage() override;

  // The window's offered tabs (worked out at the first call and kept in the registry).
  static std::vector<SettingsTabKey> tabKeys(runtime::ObjectRegistry& registry, bridge::ParlaneImpl* core);
  // Brings the settings tab to the front on `key`; a tab that is not offered does nothing. Errors go to `log`.
  static void switch2page(runtime::ObjectRegistry& registry, bridge::ParlaneImpl* core, SettingsTabKey key,
                          const std::function<void(const std::string&)>& log = {});

  SettingsTabKey selected() const { return selected_->get(); }
  const std::vector<SettingsTabKey>& keys() const { return keys_; }
  // Taps the tab list's item of `key` (as the user does).
  void select(SettingsTabKey key);
  bool guardFlag() const { return guard_; }
  bool blocked() const { return block_->get(); }
  bool veiled() const;
  // The pointer check (runs when the pointer enters and when the app comes back to the foreground).
  void checkPointer();

 private:
  QWidget* build_frame(QWidget* content_parent);
  QWidget* build_tab(SettingsTabKey key);
  void jump(std::size_t index);
  void refresh_guard();
  void schedule_guard();
  void apply_guard();
  void paint_tab_items();

  Deps deps_;
  bool embedded_ = false;
  std::vector<SettingsTabKey> keys_;
  runtime::TaskSet tasks_;
  SettingContext context_;
  std::shared_ptr<runtime::Observable<SettingsTabKey>> selected_;
  std::shared_ptr<SettingPageController> controller_;
  std::shared_ptr<runtime::Observable<bool>> block_;
  bool guard_ = false;
  runtime::ScopedTimer guard_timer_;
  std::vector<runtime::Subscription> subscriptions_;
  QStackedWidget* stack_ = nullptr;
  std::vector<QWidget*> tab_items_;
  QWidget* content_ = nullptr;
  QWidget* veil_ = nullptr;
};

}  // namespace velmora::ui::desktop::pages
