#pragma once
// The tab pages of the settings page, each built from the shared setting controls. A tab is built again as a whole
// after a change that shows or hides rows, so every row shows what the core stored. UI thread only.

#include <QScrollArea>
#include <functional>
#include <vector>

#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"

namespace velmora::ui::desktop::pages {

struct TabEnv {
  const DesktopSettingPage::Deps* deps = nullptr;
  SettingContext context;
  bridge::ParlaneImpl* core() const { return context.core ? context.core() : nullptr; }
  std::string tr(const std::string& key) const { return context.tr(key); }
};

// A scrolling tab whose content `build` makes; rebuild() makes it again (the old content goes, hidden at once).
class RebuildingTab : public QScrollArea {
 public:
  using Build = std::function<void(RebuildingTab& tab, QWidget* content)>;
  RebuildingTab(const char* name, Build build, QWidget* parent = nullptr);
  void rebuild();
  // Runs `fn` on the next turn of the event loop while the tab lives (a rebuild from inside a row's handler).
  void rebuildSoon();
  // Inline (the product hub's overview): no scrolling of its own; the tab is as tall as its content and the page
  // around it scrolls.
  void setInline(bool on);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Keeps `subscription` for the tab's life.
  void keep(runtime::Subscription subscription) { kept_.push_back(std::move(subscription)); }

 private:
  Build build_;
  bool pending_ = false;
  bool inline_ = false;
  std::vector<runtime::Subscription> kept_;
};

// In the product, a Security or Network tab rebuilds whenever the readiness checklist notifies (its unlock shows at
// once); elsewhere nothing.
void follow_readiness(const TabEnv& env, RebuildingTab* tab);
// Whether the readiness checklist unlocked the security settings (the product only).
bool unlocked_by_readiness(const TabEnv& env);

// The product's notice over a locked tab: "远程修改设置需先验证管理员身份。" with the checklist's unlock button.
// None outside the product or without the checklist's unlock (the standard lock card stands there).
QWidget* make_product_unlock_notice(const TabEnv& env);

RebuildingTab* make_general_tab(const TabEnv& env);
RebuildingTab* make_safety_tab(const TabEnv& env);
RebuildingTab* make_network_tab(const TabEnv& env);
RebuildingTab* make_display_tab(const TabEnv& env);
RebuildingTab* make_account_tab(const TabEnv& env);
RebuildingTab* make_about_tab(const TabEnv& env);

// The product theme the tabs' kit controls draw with (the page's, else the light product theme).
common::ThemeData product_theme_of(const TabEnv& env);

// Adds a stretch under the cards and the 15 of space the tabs keep below.
void finish_column(QWidget* content);

}  // namespace velmora::ui::desktop::pages
