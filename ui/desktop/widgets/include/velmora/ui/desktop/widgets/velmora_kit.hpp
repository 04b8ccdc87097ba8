#pragma once
// The building blocks of the product's screens beside the dialog frame: the translucent card, section and page
// headings, the brand mark and the sidebar's brand lockup, the status pill, the copy button, the hover-highlight
// surface and the submenu entry of product menus. Each takes its colours from the theme it is given (the product
// theme on product screens). The numbers they are drawn with are plain functions, so they are checked without a
// display.

#include <QMenu>
#include <QPointer>
#include <QVariantAnimation>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"

class QLabel;
class QPainter;
class QPushButton;

namespace velmora::ui::desktop::widgets {

// A soft shadow under `shape` (a rounded rectangle of `radius`), moved down by `dy` and spread over `blur`.
void paint_soft_shadow(QPainter& painter, const QRectF& shape, double radius, double dy, double blur, QColor colour);

// Muted: on-surface-variant, or on-surface when the scheme has none.
common::Argb muted_of(const common::ColorScheme& scheme);
// `colour` at `percent` % opacity.
common::Argb at_percent(common::Argb colour, double percent);

struct PanelLook {
  common::Argb fill, border, shadow;
  double radius = 20, shadow_dy = 6, shadow_blur = 20;
};
PanelLook panel_look(const common::ColorScheme& scheme);

struct StatusLook {
  common::Argb text, fill;
};
StatusLook status_look(const common::ColorScheme& scheme, bool positive);

struct BrandMarkLook {
  double padding, radius, shadow_blur;
};
BrandMarkLook brand_mark_look(double size);

struct LockupLayout {
  int mark_size, area_height;
  bool show_name, show_badge;
  bool centred;
  int badge_left, badge_top;  // the badge's place over the mark area (left ignored when centred)
};
LockupLayout lockup_layout(bool compact, const std::string& buildText);

// The hover surface's fill: the primary colour at `strength` while enabled and hovered, else transparent.
common::Argb hover_fill(common::Argb primary, double strength, bool enabled, bool hovered);

// VelmoraPanel: the frosted card. Qt widgets have no backdrop blur, so the card is its translucent fill over what
// lies behind, with its shadow and side.
class VelmoraPanel : public QWidget {
 public:
  VelmoraPanel(const common::ThemeData& theme, QWidget* child, int padding = 24, QWidget* parent = nullptr);
  // Paints the card (shadow, fill, side) of a widget of `size` into `painter` directly.
  static void paintCard(QPainter& painter, const PanelLook& look, QSize size);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PanelLook look_;
  // The card's corners and sides, drawn once: a long card repaints as nine pieces of it instead of seven
  // translucent rounded rectangles of its full size.
  QPixmap frame_;
};

// VelmoraSectionHeading: the symbol in a 22-wide slot, the title, and an indented muted subtitle.
QWidget* make_section_heading(const common::ThemeData& theme, const std::string& title, const std::string& symbol,
                              const std::optional<std::string>& subtitle = std::nullopt,
                              std::optional<common::TextStyle> titleStyle = std::nullopt, QWidget* parent = nullptr);

// VelmoraPageHeading: title and subtitle on the left, the actions on the right; the actions wrap to a run of their
// own, 12 below, when they do not fit beside the title.
QWidget* make_page_heading(const common::ThemeData& theme, const std::string& title, const std::string& subtitle,
                           const std::vector<QWidget*>& actions, int trailingInset = 0, QWidget* parent = nullptr);

// VelmoraBrandMark: the app's logo on a softly shaded square; announced as the image "Velmora".
class VelmoraBrandMark : public QWidget {
 public:
  explicit VelmoraBrandMark(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
};

// VelmoraBrandLockup: the sidebar's logo block. A click on the mark runs `checkForUpdates`.
class VelmoraBrandLockup : public QWidget {
 public:
  VelmoraBrandLockup(const common::ThemeData& theme, const std::string& buildText, bool compact,
                     std::function<void()> checkForUpdates, QWidget* parent = nullptr);
  VelmoraBrandMark* mark() const { return mark_; }
  QLabel* badge() const { return badge_; }
  QWidget* name() const { return name_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  VelmoraBrandMark* mark_ = nullptr;
  QLabel* badge_ = nullptr;
  QWidget* name_ = nullptr;
  std::function<void()> check_;
};

// VelmoraStatus: a pill of text in the positive colour or muted.
QLabel* make_status(const common::ThemeData& theme, const std::string& text, bool positive, QWidget* parent = nullptr);

// VelmoraCopyChip: an outlined button 32 high with the copy symbol; a press runs `onPressed`.
QPushButton* make_copy_chip(const common::ThemeData& theme, const std::string& label, std::function<void()> onPressed,
                            QWidget* parent = nullptr);

// VelmoraHoverSurface: a rounded fill of the primary colour behind its child while the pointer is over it.
class VelmoraHoverSurface : public QWidget {
 public:
  VelmoraHoverSurface(const common::ThemeData& theme, QWidget* child, double radius = 6, double strength = 0.045,
                      bool enabled = true, int fadeMs = 180, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }
  void setEnabledFill(bool enabled);
  // The fill now drawn (for tests: the fade's current colour).
  common::Argb currentFill() const { return current_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void set_hovered(bool hovered);
  void animate_to(common::Argb target);

  common::Argb primary_;
  double radius_, strength_;
  bool enabled_, hovered_ = false;
  int fade_ms_;
  common::Argb current_ = 0;
  QVariantAnimation fade_;
};

// VelmoraSubmenuButton: adds `menu` to `parent` as a submenu entry labelled `label`, drawn muted.
QAction* add_submenu(QMenu& parent, const common::ThemeData& theme, const QString& label, QMenu* menu);

}  // namespace velmora::ui::desktop::widgets
