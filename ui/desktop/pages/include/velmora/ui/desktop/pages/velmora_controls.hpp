#pragma once
// Small controls of the product home: two cards that stand side by side on a wide window and one under the other
// on a narrow one, the star button of a device row, and the question asked before a device is removed. UI thread
// only.

#include <QAbstractButton>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/velmora_clock_animation.hpp"

class QBoxLayout;

namespace velmora::ui::desktop::pages {

// VelmoraConnectionColumns: `first` and `second` (which may be null) side by side with equal widths, tops aligned
// and 20 apart when the columns are at least 820 wide; narrower, the second under the first, both full width, 20
// apart. A second card that is hidden takes no space: the first fills the width.
class VelmoraConnectionColumns : public QWidget {
 public:
  VelmoraConnectionColumns(QWidget* first, QWidget* second, QWidget* parent = nullptr);
  static constexpr int kSideBySideWidth = 820;
  bool sideBySide() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QBoxLayout* layout_;
};

// The heading of a card that folds: one button 56 high with the heading symbol and the title (16 px semibold, in the
// primary colour while expanded) and a chevron at the end that turns half a turn from collapsed to expanded with the
// fold value (primary while expanded, muted otherwise). Announced with its expanded state.
class VelmoraFoldHeading : public QPushButton {
 public:
  VelmoraFoldHeading(const common::ThemeData& theme, std::string symbol, const QString& title, QWidget* parent = nullptr);
  void setExpanded(bool expanded);
  bool expanded() const { return expanded_; }
  void setFoldValue(double value);
  // The chevron's turn in degrees: 0 folded, 180 open.
  double chevronTurn() const { return 180.0 * fold_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  common::ThemeData theme_;
  std::string symbol_;
  bool expanded_ = true;
  double fold_ = 1;
};

// A row being dragged is lifted: a shadow of elevation 8 (none when the platform asks for reduced motion), rounded
// corners and a thin outline in the primary colour; `lifted` false puts it back as it was.
void velmoraLiftRow(QWidget* row, const common::ThemeData& theme, bool lifted, bool reduceMotion);
bool velmoraRowLifted(const QWidget* row);

// A section entry of the home's rail: its symbol (primary while selected) and, in the wide rail, its label (bold
// while selected); the selected entry is tinted with the primary colour at alpha 14 of 255. Checkable; 44 high.
class VelmoraRailEntry : public QAbstractButton {
 public:
  VelmoraRailEntry(const common::ThemeData& theme, std::string symbol, int symbolSize, const std::string& label,
                   QWidget* parent = nullptr);
  void setWide(bool wide);
  bool wide() const { return wide_; }
  QSize sizeHint() const override;
  static constexpr int kTintAlpha = 14;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  common::ThemeData theme_;
  std::string symbol_;
  int symbol_size_;
  bool wide_ = false;
};

// VelmoraAddressEntry's arrangement of the address field, the connect and discover buttons and the caller's line
// under them: from 360 wide the field (taking the rest of the width), 10, the two buttons 10 apart in one row, then
// 8 and the line; narrower the field, 8, the line, 10, then the two buttons side by side at the right.
class VelmoraAddressEntry : public QWidget {
 public:
  VelmoraAddressEntry(QWidget* field, QWidget* connectButton, QWidget* discoverButton, QWidget* below,
                      QWidget* parent = nullptr);
  static constexpr int kOneRowWidth = 360;
  bool oneRow() const { return one_row_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(bool oneRow);
  QWidget* field_;
  QWidget* connect_;
  QWidget* discover_;
  QWidget* below_;
  bool one_row_ = false;
  bool arranged_ = false;
};

// VelmoraOverviewPair: this computer's overview and the name editor. From 820 wide the two stand side by side with
// equal widths and equal heights, 20 apart, and `fill` tells them to push their actions to the bottom (so the
// actions line up); narrower, one under the other, 20 apart, each at its own height.
class VelmoraOverviewPair : public QWidget {
 public:
  VelmoraOverviewPair(QWidget* first, QWidget* second, std::function<void(bool fill)> fill = {}, QWidget* parent = nullptr);
  static constexpr int kSideBySideWidth = 820;
  bool sideBySide() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QBoxLayout* layout_;
  std::function<void(bool)> fill_;
};

// VelmoraFavoriteButton: the 28 × 28 star of a device row, filled and tinted when `favorite`, plain otherwise;
// "取消常用终端" / "设为常用终端"; a toggle button for assistive technology; disabled without an action.
// A change of `favorite` moves between the two looks over 180 ms easing out on `scheduler`'s clock (at once without
// one or when the platform asks for reduced motion). A row made again after a toggle passes the look its star
// showed before as `shownBefore`, so the change is seen moving although the button is new.
class VelmoraFavoriteButton : public QToolButton {
 public:
  VelmoraFavoriteButton(const common::ThemeData& theme, bool favorite, std::function<void()> onPressed,
                        QWidget* parent = nullptr, runtime::Scheduler* scheduler = nullptr, bool reduceMotion = false,
                        std::optional<bool> shownBefore = std::nullopt);
  ~VelmoraFavoriteButton() override;
  void setFavorite(bool favorite);
  // How far the look is towards the favourite one (0 plain, 1 filled and tinted).
  double favoriteLook() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  common::ThemeData theme_;
  std::unique_ptr<desktop::widgets::VelmoraClockAnimation> look_;
};

// The question before a device (or a saved remote computer) is removed: `title` over `body`, "取消" as a text
// button and "删除", 520 wide; the answer is true only for "删除", Esc answers false.
common::CustomAlertDialog velmoraRemovalQuestion(const std::string& title, const std::string& body,
                                                 const common::DialogControls<bool>& controls);

}  // namespace velmora::ui::desktop::pages
