#pragma once
// The product home's settings section: an overview (the heading "设置" with one destination button per category,
// then the compact general preferences) and, once a destination is chosen, that category's page with a way back.
// Also the pieces the product's settings screens share: the unlock button that follows the readiness checklist,
// the framed preferences window, and one standard settings tab embedded without its tab list. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/desktop/pages/velmora_unlock_source.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::ui::models {
class VelmoraPreparation;
}

namespace velmora::ui::desktop::pages {

// The hub's category pages, in the order their destinations are offered; the last shows the product's about page
// with its licences.
enum class VelmoraSettingsCategory { security, setup, licenses };
const std::vector<VelmoraSettingsCategory>& velmora_settings_categories();
std::string velmora_settings_category_title(VelmoraSettingsCategory category);
std::string velmora_settings_category_description(VelmoraSettingsCategory category);
// The category's name in object names ("security", "setup", "licenses").
std::string velmora_settings_category_name(VelmoraSettingsCategory category);

// The preferences window's height in a window `window_height` high: 56 less, at least 240 and at most 780.
int velmora_preferences_window_height(int window_height);
inline constexpr int kVelmoraPreferencesWindowWidth = 900;

// The checklist model as an unlock source (the unlock runs as the model's own task).
VelmoraUnlockSource velmora_unlock_source(std::shared_ptr<models::VelmoraPreparation> model);

// VelmoraSettingsUnlock: "解锁修改设置", hidden (taking no space) once the checklist unlocked the settings, disabled
// while it is busy. Compact in headings, the larger form where it stands alone.
class VelmoraSettingsUnlock : public QWidget {
 public:
  VelmoraSettingsUnlock(const common::ThemeData& theme, VelmoraUnlockSource source, bool compact,
                        QWidget* parent = nullptr);
  ~VelmoraSettingsUnlock() override;
  QPushButton* button() const { return button_; }
  void follow();

 private:
  VelmoraUnlockSource source_;
  QPushButton* button_ = nullptr;
  runtime::Subscription changes_;
};

// VelmoraPreferences: one standard tab embedded in a product page, without the tab list; `overview` gives the
// general tab's compact form, which the hub scrolls. A new tab always gets a fresh page.
QWidget* make_velmora_preferences(const DesktopSettingPage::Deps& deps, SettingsTabKey tab, bool overview,
                                  QWidget* parent = nullptr);

// VelmoraPreferencesWindow: the framed product dialog over the home; the header (brand mark, title, subtitle,
// close), a divider and the body. `close` runs on the close button.
class VelmoraPreferencesWindow : public QWidget {
 public:
  VelmoraPreferencesWindow(const common::ThemeData& theme, const std::string& title, const std::string& subtitle,
                           QWidget* body, std::function<void()> close, QWidget* parent = nullptr);
  // Sizes the window for a host window `window_height` high.
  void fitTo(int window_height);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  common::ThemeData theme_;
};

class VelmoraSettingsHub : public QWidget {
 public:
  struct Deps {
    common::ThemeData theme;
    // The body of a category page (made anew at each opening); none: an empty page.
    std::function<QWidget*(VelmoraSettingsCategory)> category_body;
    // The overview's preferences (the general tab in overview form); none: nothing below the heading.
    std::function<QWidget*()> overview_preferences;
    // The action in the security page's heading (the compact unlock button); none: no action.
    std::function<QWidget*()> security_action;
  };

  explicit VelmoraSettingsHub(Deps deps, QWidget* parent = nullptr);

  std::optional<VelmoraSettingsCategory> chosen() const { return chosen_; }
  void open(VelmoraSettingsCategory category);
  void back();
  // The overview's scroll area (none while a category page is shown).
  QScrollArea* overviewScroll() const { return overview_scroll_; }

 private:
  void rebuild();
  QWidget* build_overview();
  QWidget* build_category(VelmoraSettingsCategory category);

  Deps deps_;
  std::optional<VelmoraSettingsCategory> chosen_;
  // The overview's place under "velmora-preferences-overview", kept while a category page is shown.
  int overview_offset_ = 0;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  QScrollArea* overview_scroll_ = nullptr;
};

}  // namespace velmora::ui::desktop::pages
