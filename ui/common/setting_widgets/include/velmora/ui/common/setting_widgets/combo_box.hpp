#pragma once
// The settings' drop-down choice: a list of keys shown by display texts. It keeps the shown value while it lives;
// choosing another value shows it and passes its key on, choosing the shown one does nothing. It draws as a framed
// drop-down (taller, rounder and filled when it stands in the product look), or as the product kit's select.
// UI thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"

class QComboBox;

namespace velmora::ui::desktop::widgets {
class VelmoraPreferenceSelect;
}

namespace velmora::ui::common::setting_widgets {

// The frame of the drop-down form, by whether it stands in the product look (the theme carries the marker, or the
// window around it does).
struct ComboFrame {
  int height = 42;
  int radius = 8;
  Argb border = 0;
  std::optional<Argb> fill;
};
ComboFrame combo_frame(const ThemeData& theme, bool enabled, bool product_look);

struct ComboBoxSpec {
  std::vector<std::string> keys;    // passed back on a choice
  std::vector<std::string> values;  // shown, one per key, distinct
  std::string initialKey;           // a key not among `keys` shows the first value
  std::function<void(const std::string& key)> onChanged;
  bool enabled = true;
  bool productStyle = false;  // the kit's select
};

// The value shown first: the one at `initialKey`'s index, else the first; empty when there are no values.
std::string combo_initial_value(const ComboBoxSpec& spec);

class ComboBox : public QWidget {
 public:
  ComboBox(const ThemeData& theme, ComboBoxSpec spec, QWidget* parent = nullptr);
  const std::string& shownValue() const { return shown_; }
  // Chooses the shown value `value` as a user does (only while enabled).
  void choose(const std::string& value);
  // The drop-down form's box; none in the product form.
  QComboBox* box() const { return box_; }
  // The product form's select; none in the drop-down form.
  desktop::widgets::VelmoraPreferenceSelect* select() const { return select_; }
  // Whether the drop-down form draws in the product look now.
  bool productLook() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void show_select();

  ThemeData theme_;
  ComboBoxSpec spec_;
  std::string shown_;
  QComboBox* box_ = nullptr;
  desktop::widgets::VelmoraPreferenceSelect* select_ = nullptr;
};

}  // namespace velmora::ui::common::setting_widgets
