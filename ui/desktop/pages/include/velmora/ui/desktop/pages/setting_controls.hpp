#pragma once
// The controls every settings tab is built from: a row bound to one Boolean option (it shows what the core stored,
// re-read after each write), a choice of a group, a titled card, an action button, a labelled sub-row and the
// unlock card of a locked tab. Standard rendering. UI thread only.

#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QCheckBox;
class QLabel;
class QRadioButton;
class QVBoxLayout;

namespace velmora::ui::common {
class CommonHelpers;
struct ThemeData;
}
namespace velmora::ui::desktop::widgets {
class VelmoraPreferenceToggle;
class VelmoraSettingActionCard;
class VelmoraSettingsSection;
}
namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::desktop::pages {

// What a tab's controls reach: the core, the option helpers, translation, the page's tasks (cancelled with the
// page, so a write that answers after it is gone changes nothing) and the debug log.
struct SettingContext {
  std::function<bridge::ParlaneImpl*()> core = [] { return nullptr; };
  common::CommonHelpers* common = nullptr;
  std::function<std::string(const std::string&)> translate;
  runtime::TaskSet* tasks = nullptr;
  std::function<void(const std::string&)> log;
  runtime::Scheduler* scheduler = nullptr;
  // The theme the product's renderings draw with; none: the light product theme.
  std::shared_ptr<const common::ThemeData> product_theme;

  std::string tr(const std::string& key) const { return translate ? translate(key) : key; }
  void spawn(runtime::Task<void> task) const {
    if (tasks != nullptr) tasks->add(std::move(task));
  }
  void debug(const std::string& line) const {
    if (log) log(line);
  }
};

struct OptionCheckBoxSpec {
  std::string label;  // translation key
  std::string key;
  bool reverse = false;
  bool enabled = true;
  bool isServer = true;  // the main options; false: the local options
  // Runs after a write with the value read back (not negated).
  std::function<void(bool)> update;
  std::function<bool(const std::string& key)> optGetter;
  std::function<runtime::Task<bridge::CoreResult<void>>(std::string key, bool on)> optSetter;
  std::optional<bool> fakeValue;
  std::string tip;  // translation key of a tooltip; none when empty
  // In the product: the title of the action card the row is drawn as (shown as given); none: the kit's toggle.
  std::string actionTitle;
};

// A row bound to one Boolean option. A tap anywhere on the row toggles it when it may be changed (enabled, not a
// fixed option, no fake value). In the product it is drawn as the kit's toggle, made anew from each value read, or
// with an action title as the kit's action card, whose press asks for the opposite of the shown value.
class OptionCheckBox : public QWidget {
 public:
  OptionCheckBox(const SettingContext& context, OptionCheckBoxSpec spec, QWidget* parent = nullptr);
  // The check box shown (the toggle's in the product); none for an action card.
  QCheckBox* box() const { return box_; }
  // The product's action card; none otherwise.
  widgets::VelmoraSettingActionCard* actionCard() const { return card_; }
  bool changeable() const { return changeable_; }
  // Asks for `on` as the shown value, as a tap does.
  void change(bool on);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool read() const;
  void show_value(bool stored);
  // The product's rendering of `shown` (the old toggle goes once the press that led here has returned).
  void show_toggle(bool shown);
  void show_card(bool shown);
  bool shown_value() const;
  static runtime::Task<void> write(QPointer<OptionCheckBox> self, std::shared_ptr<const OptionCheckBoxSpec> spec,
                                   SettingContext context, bool stored);

  SettingContext context_;
  std::shared_ptr<const OptionCheckBoxSpec> spec_;
  QCheckBox* box_ = nullptr;
  bool changeable_ = false;
  bool product_ = false;
  widgets::VelmoraPreferenceToggle* toggle_ = nullptr;
  widgets::VelmoraSettingActionCard* card_ = nullptr;
  bool shown_ = false;
};

// The theme the product's renderings draw with: the context's, else the light product theme.
common::ThemeData setting_product_theme(const SettingContext& context);
// Whether the controls draw in the product's form (the core reports the product).
bool setting_product_form(const SettingContext& context);

// One choice of a group: checked when `value` equals the group value; without `onChanged` it cannot be chosen. In
// the product, the kit's radio.
QWidget* make_setting_radio(const SettingContext& context, const std::string& label, bool selected,
                            std::function<void()> onChanged, QWidget* parent = nullptr);

// A titled group of rows, 540 wide at most. In the product, the kit's section card: the translated title with the
// symbol of the untranslated one, the rows in its column.
class SettingCard : public QWidget {
 public:
  SettingCard(const SettingContext& context, const std::string& title, QWidget* parent = nullptr);
  void add(QWidget* row);
  QLabel* title() const { return title_; }
  // The product's section; none in the standard form.
  widgets::VelmoraSettingsSection* section() const { return section_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  widgets::VelmoraSettingsSection* section_ = nullptr;
};

// A raised button in its row; `tip` (a translation key) is its tooltip.
QWidget* make_setting_button(const SettingContext& context, const std::string& label, std::function<void()> action,
                             bool enabled = true, const std::string& tip = {}, QWidget* parent = nullptr);
// The translated label followed by ": " and `child`, inset 48.
QWidget* make_sub_labeled(const SettingContext& context, const std::string& label, QWidget* child, bool enabled,
                          QWidget* parent = nullptr);
// A drop-down of keys shown as `values` (the shared `ComboBox`, the kit's select in the product); an initial key
// that is not among the keys shows the first entry. A choice of another key calls `onChanged` with it.
QWidget* make_setting_combo(const SettingContext& context, const std::vector<std::string>& keys,
                            const std::vector<std::string>& values, const std::string& initial, bool enabled,
                            std::function<void(const std::string&)> onChanged, QWidget* parent = nullptr);
// A button that runs its action and then stays disabled for a countdown, its label the seconds left ("5 s" down
// to "0 s", one second apart, idle a second after "0 s"). The countdown's timer is the button's: it ends with it.
class CountDownButton : public QPushButton {
 public:
  CountDownButton(const SettingContext& context, const std::string& label, std::function<void()> onPressed,
                  int countdown = 5, QWidget* parent = nullptr);
  bool counting() const { return counting_; }

 private:
  void tick();

  SettingContext context_;
  QString label_;
  std::function<void()> on_pressed_;
  int countdown_ = 5;
  int left_ = 0;
  bool counting_ = false;
  runtime::ScopedTimer timer_;
};

// The unlock card of a locked tab: pressing it runs `onPressed` (the page asks for the PIN or the administrator).
QWidget* make_lock_card(const SettingContext& context, const std::string& label, std::function<void()> onPressed,
                        QWidget* parent = nullptr);

}  // namespace velmora::ui::desktop::pages
