#pragma once
// The product's about page: the licences of the two open-source components the product is built on (expandable
// entries with their shipped texts), a way to the page of every other dependency's licence, and the app's version
// with its build badge. UI thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/pages/velmora_licenses.hpp"

class QLabel;
class QPushButton;

namespace velmora::ui::desktop::pages {

struct VelmoraLicenseInfo {
  std::string name;
  std::string version;
  std::string license;
  std::string text_file;  // an asset path
};
// The about page's two entries.
const std::vector<VelmoraLicenseInfo>& velmora_about_licenses();

struct VelmoraPackageInfo {
  std::string version;
  std::string build_number;
};
// The package information of this build.
VelmoraPackageInfo velmora_build_package_info();

// The version line: pending, failed (none), or "版本 " and the version.
std::string velmora_version_line(bool pending, const std::optional<VelmoraPackageInfo>& info);

// An expandable licence card, collapsed when made; its text is read the first time it opens and kept.
class VelmoraLicenseEntry : public QWidget {
 public:
  VelmoraLicenseEntry(const common::ThemeData& theme, VelmoraLicenseInfo info,
                      std::function<std::optional<std::string>(const std::string&)> read_text,
                      QWidget* parent = nullptr);
  bool isOpen() const { return open_; }
  void toggle();
  QLabel* textLabel() const { return text_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  common::ThemeData theme_;
  VelmoraLicenseInfo info_;
  std::function<std::optional<std::string>(const std::string&)> read_text_;
  bool open_ = false;
  bool loaded_ = false;
  bool hovered_ = false;
  QLabel* chevron_ = nullptr;
  QWidget* box_ = nullptr;
  QLabel* text_ = nullptr;
};

class VelmoraAbout : public QWidget {
 public:
  struct Deps {
    common::ThemeData theme;
    // The app's package information, asked for once when the page is made; none: unavailable.
    std::function<std::optional<VelmoraPackageInfo>()> package_info;
    // A shipped licence text by asset path; none: unreadable. Unset: the app's packaged assets.
    std::function<std::optional<std::string>(const std::string&)> read_text;
    // The licence registry for the licences page; unset: the UI engine's registry of the app's packages.
    std::function<LicenseRegistryResult()> load_registry;
  };

  explicit VelmoraAbout(Deps deps, QWidget* parent = nullptr);
  ~VelmoraAbout() override;

  // Opens the licences page over the window this page is in (the "其他依赖许可" button).
  void openLicenses();
  VelmoraLicensesPage* licensesPage() const { return licenses_; }
  QLabel* versionLabel() const { return version_; }
  QLabel* buildBadge() const { return badge_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show_package(const std::optional<VelmoraPackageInfo>& info);

  Deps deps_;
  QWidget* pair_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* badge_ = nullptr;
  QPointer<VelmoraLicensesPage> licenses_;
};

}  // namespace velmora::ui::desktop::pages
