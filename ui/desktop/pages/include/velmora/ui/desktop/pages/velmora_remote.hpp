#pragma once
// The cross-network card. In connect mode ("跨网直连", beside the LAN card) the user pastes another computer's
// invitation, saves it as a remote device and connects to, favours, reorders or removes the saved devices; in
// access mode ("远程接入", in the this-computer section) the user switches on access from other networks and copies
// this computer's invitation. The card takes no space while the feature is unavailable. UI thread only.

#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/pages/velmora_remote_state.hpp"

class QBoxLayout;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui::desktop::widgets {
class VelmoraClockAnimation;
}

namespace velmora::ui::desktop::pages {

// The switch row of access mode: the "link" icon, "允许远程直连", the switch, and the line under it. With no change
// operation the row reacts to nothing; otherwise a click anywhere on it asks for the flipped value. The switch
// takes no keyboard focus of its own: the row is the one control assistive technology sees.
class VelmoraAccessSwitch : public QWidget {
 public:
  VelmoraAccessSwitch(const common::ThemeData& theme, bool value, std::function<void(bool)> onChanged,
                      QWidget* parent = nullptr);
  void setState(bool value, std::function<void(bool)> onChanged);
  bool value() const { return value_; }
  bool interactive() const { return static_cast<bool>(on_changed_); }
  static std::string caption(bool value);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  common::ThemeData theme_;
  bool value_;
  bool hovered_ = false;
  std::function<void(bool)> on_changed_;
  QLabel* caption_ = nullptr;
};

struct VelmoraRemoteCardDeps {
  VelmoraRemoteDeps state;
  common::ThemeData theme;
  common::OverlayDialogManager* dialogs = nullptr;  // the removal's confirmation
  bool noTopMargin = false;                         // the home sets it in connect mode
  bool reduceMotion = false;                        // the copied notice shows and hides at once
  double textScale = 1.0;
};

class VelmoraRemoteCard : public QWidget {
 public:
  explicit VelmoraRemoteCard(VelmoraRemoteCardDeps deps, QWidget* parent = nullptr);
  ~VelmoraRemoteCard() override;

  VelmoraRemoteState& state() { return *state_; }
  // The "已复制" notice's opacity now: it fades in over 180 ms and out over 900 ms, easing out, on the scheduler's
  // clock (at once under reduced motion).
  double noticeOpacity() const;
  static constexpr std::chrono::milliseconds kNoticeIn{180}, kNoticeOut{900};
  // The import button's width: 14 × text scale × 7 + 24, at least 136.
  static int importButtonWidth(double textScale);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void rebuildRows();
  void confirmRemove(const common::VelmoraDevice& peer);
  void fadeNotice(bool in);

  VelmoraRemoteCardDeps deps_;
  std::unique_ptr<VelmoraRemoteState> state_;
  QLabel* missing_ = nullptr;
  VelmoraAccessSwitch* switch_ = nullptr;
  QPushButton* copy_ = nullptr;
  QLabel* notice_ = nullptr;
  QGraphicsOpacityEffect* notice_opacity_ = nullptr;
  bool notice_visible_ = false;
  double fade_from_ = 0, fade_to_ = 0;  // the notice's opacity where its fade began and where it ends
  std::unique_ptr<widgets::VelmoraClockAnimation> notice_fade_;
  QLineEdit* field_ = nullptr;
  QPushButton* import_ = nullptr;
  QBoxLayout* import_row_ = nullptr;
  QWidget* rows_box_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* message_ = nullptr;
  std::string shown_rows_;
  std::map<std::string, bool> shown_stars_;  // peer id → favourite, as the rows' stars showed it
  // A drag of a saved device's row: its index, where it started, whether it moved far enough to be one.
  int drag_from_ = -1;
  QPoint drag_start_;
  bool dragging_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
