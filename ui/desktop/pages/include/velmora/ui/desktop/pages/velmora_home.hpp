#pragma once
// The product build's main window content: the navigation rail (brand block, the sections "连接", "此电脑" and
// "设置"), the connect section (LAN card with the address entry, recent connections, favourites), this computer's
// overview with the display-name editor, and the settings section the caller supplies. Drawn from a
// VelmoraHomeState, which it owns and starts. UI thread only.

#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/pages/computer_overview.hpp"
#include "velmora/ui/desktop/pages/velmora_home_state.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QToolButton;

namespace velmora::ui::desktop::widgets {
class VelmoraClockAnimation;
class VelmoraUpdatePill;
}

namespace velmora::ui::desktop::pages {
using widgets::VelmoraClockAnimation;
class VelmoraFoldHeading;
class VelmoraFoldRegion;
class VelmoraRailEntry;
class VelmoraRemoteCard;
}

namespace velmora::ui::desktop::pages {

struct VelmoraHomeViewDeps {
  VelmoraHomeDeps state;
  common::ThemeData theme;
  std::function<void()> checkForUpdates;
  // The settings section's body (made when the section is first shown); none: an empty page.
  std::function<QWidget*()> settings;
  std::function<void(const std::string&)> copy;
  // The readiness checklist's settings unlock (the access switch of the cross-network card waits for it).
  std::function<bool()> settingsUnlocked = [] { return true; };
  std::function<runtime::Task<void>()> unlockSettings;
  std::string buildNumber;
  // The platform asks for reduced motion: folds, fades and pulses stand at their end at once.
  bool reduceMotion = false;
  // The host channel the update pill reads; none: no pill.
  std::shared_ptr<runtime::MethodChannel> host;
  // The transfer list's entry button of the window (it shows itself only while there are tasks); none: no entry.
  std::function<QWidget*()> transferEntry;
  // The allowed-accounts panel of the "此电脑" page, 20 below the access cards; none: no panel.
  std::function<QWidget*()> accountsPanel;
  // The body of the readiness checklist's dialog (the setup page, embedded), made at each opening; none: an empty
  // body.
  std::function<QWidget*()> preparationPage;
};

// The device status glyph: a monitor on a 24-unit grid, filled and with a pulsing dot while connected. The pulse
// runs on `scheduler`'s clock only while the icon is shown, connected and motion is allowed; otherwise the dot
// stands fully opaque.
class VelmoraDeviceStatusIcon : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kPulse{2600};  // each way
  VelmoraDeviceStatusIcon(const common::ThemeData& theme, std::string state, bool online, QWidget* parent = nullptr,
                          runtime::Scheduler* scheduler = nullptr, bool reduceMotion = false);
  ~VelmoraDeviceStatusIcon() override;
  // What assistive technology reads: "已连接", "在线可连接", "正在连接" or "状态未确认".
  static std::string label(const std::string& state, bool online);
  // The dot's opacity now: 0.45 + 0.55 × the pulse value.
  double dotOpacity() const;
  bool pulsing() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  common::ThemeData theme_;
  std::string state_;
  bool online_;
  bool reduce_motion_;
  std::unique_ptr<VelmoraClockAnimation> pulse_;
};

// The connect button's width: 14 × the text scale × the label's characters (3 while connecting, else 2), plus the
// symbol's box (18 while connecting, else 11), 8 and 24; at least 88.
int velmoraConnectButtonWidth(bool connecting, double textScale);

class VelmoraHome : public QWidget {
 public:
  explicit VelmoraHome(VelmoraHomeViewDeps deps, QWidget* parent = nullptr);
  ~VelmoraHome() override;

  VelmoraHomeState& state() { return *state_; }
  // Opens the readiness checklist over the window (a shaded dialog holding the preferences window "安装与系统权限"
  // with the checklist page as its body); completes when the dialog closes. The overview's "查看准备清单" runs it.
  runtime::Task<void> showPreparation();
  // The sections' content is at most this wide, centred.
  static constexpr int kContentWidth = 1100;
  // Rail width: 188 when the window is at least 960 wide, else 76.
  static int railWidth(int windowWidth) { return windowWidth >= 960 ? 188 : 76; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The backdrop: the product's page colour under the rail and the sections.
  void paintEvent(QPaintEvent* event) override;
  // The first show restores the recent card's fold and search from the window's state storage.
  void showEvent(QShowEvent* event) override;
  // Favourites rows are drag handles: a press and a move start a drag, the release puts the row where it ends.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void rebuildRows();
  // The recent card's heading: flips the fold, runs its motion and keeps the flag in the window.
  void toggleRecent();
  void showFoldValue(double value);
  QWidget* makeRow(const common::VelmoraDevice& record, QWidget* parent);
  QWidget* buildConnectSection();
  QWidget* buildComputerSection();
  // The LAN card's copy buttons for the first two addresses and "本机接收设置".
  void fillLanAddresses(const ThisComputer& computer, const std::function<void(const std::string&)>& onCopy);
  // The cross-network card: with the home's connect (connect mode) or without (access mode).
  VelmoraRemoteCard* makeRemoteCard(bool connectMode, QWidget* parent);
  void showDiscovery();
  void confirmForget(const common::VelmoraDevice& record);

  VelmoraHomeViewDeps deps_;
  std::unique_ptr<VelmoraHomeState> state_;
  QWidget* rail_ = nullptr;
  desktop::widgets::VelmoraUpdatePill* pill_ = nullptr;
  std::vector<VelmoraRailEntry*> entries_;
  QWidget* brand_ = nullptr;
  bool brand_wide_ = false;
  std::function<void()> check_for_updates_;
  QStackedWidget* sections_ = nullptr;
  QWidget* settings_page_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QLineEdit* search_ = nullptr;
  QPushButton* recent_title_ = nullptr;
  VelmoraFoldHeading* recent_toggle_ = nullptr;
  bool recent_expanded_ = true;
  bool restored_recent_ = false;
  VelmoraFoldRegion* search_fold_ = nullptr;
  VelmoraFoldRegion* more_fold_ = nullptr;
  QVBoxLayout* recent_more_rows_ = nullptr;
  QLabel* recent_empty_ = nullptr;
  std::unique_ptr<VelmoraClockAnimation> recent_fold_;
  // A drag of a favourites row: its index, where it started, whether it moved far enough to be one.
  int drag_from_ = -1;
  QPoint drag_start_;
  bool dragging_ = false;
  QWidget* favorites_box_ = nullptr;
  QVBoxLayout* recent_rows_ = nullptr;
  QVBoxLayout* favorite_rows_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* computer_message_ = nullptr;
  QLabel* computer_name_ = nullptr;
  QLineEdit* display_name_ = nullptr;
  QLabel* name_status_ = nullptr;
  QLabel* system_name_line_ = nullptr;  // "系统名称：…", or why the names cannot be read
  QPushButton* save_name_ = nullptr;
  QWidget* screen_card_ = nullptr;
  QLabel* screen_state_ = nullptr;
  QPushButton* screen_off_ = nullptr;
  std::string shown_display_name_;
  std::string shown_computer_;  // the record the overview card was made from
  std::string shown_rows_;      // what the rows were made from
  std::map<std::string, bool> shown_stars_, next_stars_;  // record key → favourite, as the rows' stars showed it
  bool saving_name_ = false;
  bool overview_fill_ = false;
  int shown_connecting_ = -1;  // the connect button's look was made for this connecting flag (-1: not yet)  // the overview pair stands side by side: the overview's action goes to its foot
  runtime::Observable<int> update_checks_{0};  // the manual checks the host accepted (every pill reads then)
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
