#pragma once
// The product's page of third-party licences: the UI engine's licence registry as a searchable list of packages
// and, beside it (or alone on a narrow page), the paragraphs of every licence that names the shown package. The
// table, filter and layout rules are free functions so they are tested without a display. UI thread only.

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/platform/ui_engine/license_registry.hpp"
#include "velmora/ui/common/theme_data.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui::desktop::pages {

using LicenseRegistry = std::vector<platform::ui_engine::LicenseEntry>;
using LicenseRegistryResult = velmora::Result<LicenseRegistry, platform::ui_engine::LicenseFailure>;

// Package name to the entries that name it; an entry naming several packages is listed under each, in the
// registry's order.
using LicenseTable = std::map<std::string, std::vector<platform::ui_engine::LicenseEntry>>;
LicenseTable build_license_table(const LicenseRegistry& registry);

// The package names whose lower-case form contains the lower-case `query`, sorted by their lower-case forms.
std::vector<std::string> filter_license_packages(const LicenseTable& table, const std::string& query);

inline constexpr int kLicensesWideWidth = 720;
inline bool licenses_page_wide(int available_width) { return available_width >= kLicensesWideWidth; }

// The package the detail panel shows: the selected one; with none selected on a wide page, the first name in
// sorted order (whatever the query hides).
std::optional<std::string> shown_license_package(const LicenseTable& table, const std::optional<std::string>& selected,
                                                 bool wide);

// The back button: "组件列表" on a narrow page with a package selected (a click clears the selection), otherwise
// "开源与许可" (a click closes the page).
std::string licenses_back_label(bool wide, bool selected);

// A paragraph's left indent: 16 pixels a level from level 1, at most 4 levels; centred (-1) and 0 get none.
int license_paragraph_indent(int level);

class VelmoraLicensesPage : public QWidget {
 public:
  struct Deps {
    common::ThemeData theme;
    // The licence registry, read once when the page is first built.
    std::function<LicenseRegistryResult()> load;
    // Closes the page (the back button with nothing to go back to).
    std::function<void()> close;
  };

  explicit VelmoraLicensesPage(Deps deps, QWidget* parent = nullptr);

  const std::optional<std::string>& selected() const { return selected_; }
  void select(std::optional<std::string> package);
  void setQuery(const std::string& query);
  QPushButton* backButton() const { return back_; }
  bool loaded() const { return table_.has_value(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void load();
  void back();
  void rebuild();
  QWidget* build_list();
  QWidget* build_detail(const std::string& package);

  Deps deps_;
  // None while loading; an empty table with `failed_` when the registry failed.
  std::optional<LicenseTable> table_;
  bool failed_ = false;
  std::string query_;
  std::optional<std::string> selected_;
  bool wide_ = true;
  QPushButton* back_ = nullptr;
  QLineEdit* search_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_ = nullptr;
};

}  // namespace velmora::ui::desktop::pages
