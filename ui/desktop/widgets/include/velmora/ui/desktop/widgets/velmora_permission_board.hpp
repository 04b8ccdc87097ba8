#pragma once
// The product's grid of permission toggles: a rounded card with a bold title over tiles two to a row. A tile is an
// outlined button with a symbol and its label; it shows whether the permission is on (tinted, and toggled for
// accessibility) and is disabled when it has no action. UI thread only.

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace velmora::ui::desktop::widgets {

class ElidedLinesLabel;

struct VelmoraPermissionTileSpec {
  bool granted = false;
  std::string icon;   // a product symbol name
  std::string label;  // translated
  std::function<void()> onPressed;  // none: the tile is shown disabled
};

// The label as a tile shows it: without the first leading "Enable ", "启用" or "允许".
std::string velmoraPermissionTileLabel(const std::string& label);

class VelmoraPermissionTile final : public QPushButton {
 public:
  explicit VelmoraPermissionTile(VelmoraPermissionTileSpec spec, QWidget* parent = nullptr);
  bool granted() const { return spec_.granted; }
  QString shownLabel() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VelmoraPermissionTileSpec spec_;
  ElidedLinesLabel* label_ = nullptr;
};

class VelmoraPermissionBoard final : public QWidget {
 public:
  VelmoraPermissionBoard(const std::string& title, std::vector<VelmoraPermissionTileSpec> tiles,
                         QWidget* parent = nullptr);
  const std::vector<VelmoraPermissionTile*>& tiles() const { return tiles_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<VelmoraPermissionTile*> tiles_;
};

}  // namespace velmora::ui::desktop::widgets
