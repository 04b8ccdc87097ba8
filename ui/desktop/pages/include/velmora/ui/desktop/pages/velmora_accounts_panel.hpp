#pragma once
// The allowed-accounts card as the home's "此电脑" page shows it: this computer's login accounts to choose from, the
// refresh with its turning symbol, the save behind the settings unlock and its outcome (announced to assistive
// technology). Embedded, the same lines stand in a plain column. The state and its rules are the model's
// (`models::VelmoraAccountsCard`); this view draws it and hands the user's presses back. UI thread only.

#include <QVariantAnimation>
#include <QWidget>
#include <memory>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace velmora::ui::models {
class VelmoraAccountsCard;
struct VelmoraAccountEntry;
}  // namespace velmora::ui::models

namespace velmora::ui::desktop::pages {

// An account option's width in a flow `width` wide: two to a line ((width − 12) / 2) from 680, else the full width.
int velmora_account_option_width(int width);

// One account: check box, title, "登录名：… · status", and "移除" for an allowed id this computer does not have.
class VelmoraAccountOption : public QWidget {
 public:
  VelmoraAccountOption(const common::ThemeData& theme, const models::VelmoraAccountEntry& entry, bool checked,
                       bool removable, bool enabled, std::function<void(bool)> onChecked,
                       std::function<void()> onRemove, QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  QPushButton* removeButton() const { return remove_; }
  bool checked() const { return checked_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  common::Argb primary_;
  common::Argb outline_;
  bool checked_;
  bool enabled_;
  QCheckBox* box_ = nullptr;
  QPushButton* remove_ = nullptr;
  std::function<void(bool)> on_checked_;
};

class VelmoraAccountsPanel : public QWidget {
 public:
  // `reducedMotion`: the refresh symbol does not turn.
  VelmoraAccountsPanel(const common::ThemeData& theme, std::shared_ptr<models::VelmoraAccountsCard> card,
                       bool reducedMotion = false, QWidget* parent = nullptr);
  ~VelmoraAccountsPanel() override;

  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* message() const { return message_; }
  QLabel* computerName() const { return computer_; }
  const std::vector<VelmoraAccountOption*>& options() const { return options_; }
  // The refresh symbol's angle now (0 when still) and whether its turn runs.
  double turn() const { return angle_; }
  bool turning() const { return spin_.state() == QAbstractAnimation::Running; }


 private:
  void show_state();
  void rebuild_options();
  void paint_refresh_icon();

  common::ThemeData theme_;
  std::shared_ptr<models::VelmoraAccountsCard> card_;
  bool reduced_motion_;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QLabel* computer_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QWidget* flow_ = nullptr;
  std::vector<VelmoraAccountOption*> options_;
  QPushButton* save_ = nullptr;
  QLabel* message_ = nullptr;
  std::string shown_message_;
  std::string shown_options_;
  int shown_turns_ = 0;
  double angle_ = 0;
  QVariantAnimation spin_;
};

// On the home page: the panel under the section heading "本机登录账号" (symbol "users"), in a product panel.
QWidget* make_velmora_accounts_home_panel(const common::ThemeData& theme,
                                          std::shared_ptr<models::VelmoraAccountsCard> card, bool reducedMotion = false,
                                          QWidget* parent = nullptr);

}  // namespace velmora::ui::desktop::pages
