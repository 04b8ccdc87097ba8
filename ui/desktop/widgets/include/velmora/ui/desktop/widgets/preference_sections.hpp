#pragma once
// The product preference kit's groups and choices: the radio and the select, the titled section (a card of its own,
// or a labelled row inside a collection), the collection, the pair, the options grid, the recording options and
// directory, and the access layout. Each lays its children out by the width rules of preference_layout.hpp. The
// kit reads and writes no option: values and change callbacks come from the owner; without a callback a control
// is disabled. UI thread only.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

class QBoxLayout;
class QGridLayout;
class QLabel;
class QMenu;
class QRadioButton;
class QVBoxLayout;

namespace velmora::ui::desktop::widgets {

// The text scale the kit's breakpoints use: the application font's pixel size over the theme's 14-px body text,
// never below 1.
double kit_text_scale();

// The row form's decision: stacked (label above body) when a child is an options grid, below 640, or below 780
// with a text scale above 1.3; else label and body side by side.
bool section_row_stacked(double width, double text_scale, bool has_options_grid);
// The label column's downward shift in row form: 8 for "后台服务", 12 otherwise.
int section_label_shift(const std::string& label);

// VelmoraPreferenceRadio: a choice row with a compact radio for `value`; pressing the row or the radio chooses it.
// Without a callback the row and its radio are disabled and the label drawn in the disabled colour.
class VelmoraPreferenceRadio : public QWidget {
 public:
  VelmoraPreferenceRadio(const common::ThemeData& theme, const std::string& label, std::string value,
                         const std::string& groupValue, std::function<void(const std::string&)> chosen,
                         QWidget* parent = nullptr);
  QRadioButton* radio() const { return radio_; }
  QLabel* label() const { return label_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QRadioButton* radio_ = nullptr;
  QLabel* label_ = nullptr;
  std::string value_;
  std::function<void(const std::string&)> chosen_;
};

// VelmoraPreferenceSelect: an outlined field at least 48 high with the current value and a chevron; a press opens
// a menu just below it, as wide as the field, listing the values (the current one tinted, in the primary colour,
// with a check mark). A value chosen calls the callback, also the current one; closing without a choice does
// nothing.
class VelmoraPreferenceSelect : public QWidget {
 public:
  VelmoraPreferenceSelect(const common::ThemeData& theme, std::vector<std::string> values, std::string current,
                          std::function<void(const std::string&)> chosen, QWidget* parent = nullptr);
  ~VelmoraPreferenceSelect() override;
  const std::string& current() const { return current_; }
  // The open menu (none while closed).
  QMenu* menu() const { return menu_; }
  void open();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  common::ThemeData theme_;
  std::vector<std::string> values_;
  std::string current_;
  std::function<void(const std::string&)> chosen_;
  QMenu* menu_ = nullptr;
  bool hovered_ = false;
};

// Where a section stands: a card of its own (inset 16; 8 under a header scope), or a row inside a collection.
enum class SectionPlace { card, card_in_header_scope, row };

// VelmoraSettingsSection: a titled group of controls. Card form: a product panel with the heading (title and
// symbol), 12 of gap and the body, 18 below it. Row form: the short label (15 semibold) beside the body, or above
// it when narrow or holding an options grid. The body is one line for the service's two controls, flowing radios
// when every child is a radio, else a column.
class VelmoraSettingsSection : public QWidget {
 public:
  VelmoraSettingsSection(const common::ThemeData& theme, const std::string& title, std::vector<QWidget*> children,
                         SectionPlace place = SectionPlace::card, QWidget* parent = nullptr);
  SectionPlace place() const { return place_; }
  // Card form: the symbol of `title` instead of the shown title's (an owner that shows a translated title names the
  // symbol by the untranslated one).
  void useSymbolOf(const std::string& title);
  // Row form: whether the label stands above the body now.
  bool stacked() const { return stacked_; }
  QLabel* label() const { return label_; }
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void arrange(int width);

  SectionPlace place_;
  common::Argb symbol_colour_ = 0;
  QLabel* symbol_ = nullptr;
  PanelLook look_;
  bool has_grid_ = false;
  bool stacked_ = false;
  QLabel* label_ = nullptr;
  QWidget* label_box_ = nullptr;
  QWidget* body_ = nullptr;
  QBoxLayout* row_ = nullptr;
};

// VelmoraSettingsCollection: the title (17 semibold, indented 40) above a product panel holding the children (the
// sections in row form), 12 below it. Build its sections with SectionPlace::row.
QWidget* make_settings_collection(const common::ThemeData& theme, const std::string& title,
                                  const std::vector<QWidget*>& children, QWidget* parent = nullptr);

// VelmoraSettingsPair: side by side, each half the width less the gap, from `breakpoint` × text scale; else stacked.
class VelmoraSettingsPair : public QWidget {
 public:
  VelmoraSettingsPair(QWidget* first, QWidget* second, double breakpoint = 820, int gap = 20,
                      QWidget* parent = nullptr);
  bool sideBySide() const { return side_by_side_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int place(int width, bool apply) const;
  QWidget* first_;
  QWidget* second_;
  double breakpoint_;
  int gap_;
  bool side_by_side_ = false;
};

// VelmoraPreferenceOptions: equal cells 20 apart (rows 4 apart) from 680, 2 columns unless 3 or more are asked for
// at 800 and a text scale up to 1.3; else a stretched column. Also the recording options (2 to a line from
// 2 × 176 × text scale + 8, 8 apart) when `recording` is set.
class VelmoraPreferenceOptions : public QWidget {
 public:
  VelmoraPreferenceOptions(std::vector<QWidget*> children, int preferredColumns = 2, bool singleColumn = false,
                           bool recording = false, QWidget* parent = nullptr);
  int columns() const { return columns_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int place(int width, bool apply) const;
  std::vector<QWidget*> children_;
  int preferred_;
  bool single_;
  bool recording_;
  mutable int columns_ = 1;
};

// VelmoraRecordingDirectory: the folder symbol, label and path on one line with the change button 12 below,
// indented 32 (product); or one line of label, path and button.
QWidget* make_recording_directory(const common::ThemeData& theme, const std::string& label, QWidget* path,
                                  QWidget* change, bool product, QWidget* parent = nullptr);

// VelmoraSettingsAccessLayout: the header above the body, which takes the rest of the height.
QWidget* make_settings_access_layout(QWidget* header, QWidget* body, QWidget* parent = nullptr);

}  // namespace velmora::ui::desktop::widgets
