#pragma once
// What a dialog shows, as plain data: the standard dialog body (title, content, actions, Enter and Esc hooks) and
// the small set of content elements the dialogs are made of. A dialog's builder returns a fresh description on
// every rebuild; the window's renderer (Qt, dialog_view.hpp) turns it into widgets, and tests read and press it
// without a display.

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/text_controller.hpp"

namespace velmora::ui::common {

struct Node;
using Nodes = std::vector<Node>;

// Colours a content element can take from the theme instead of a fixed value.
// confirmed: the product's confirmation green, by the theme's brightness.
enum class ColorRole { text, muted, error, primary, red, white, green, confirmed };
using NodeColor = std::variant<ColorRole, Argb>;

struct TextNode {
  std::string text;
  double size = 14;
  int weight = 400;
  std::optional<NodeColor> color;  // none: the theme's body text
  bool selectable = false;
  bool links = false;              // web links are clickable runs (createDialogContent)
  int max_lines = 0;               // 0: unlimited; else cut with an ellipsis
  bool underline = false;
  bool centered = false;
  double opacity = 1.0;
  std::string tooltip;
  std::function<void()> on_tap;
  bool fill = false;  // in a row: takes the row's free width, pushing what follows to its end
};

// The icon-title-text block of a message box (msgboxContent): upstream or product layout.
struct MessageNode {
  std::string type;
  std::string title;          // translated
  std::string body;           // translated
  bool product = false;
  std::string symbol;         // product: the icon name
  bool error = false, success = false, busy = false;
  bool selectable = true;
};

enum class Axis { vertical, horizontal };

struct FlexNode {
  Axis axis = Axis::vertical;
  Nodes children;
  double spacing = 0;
  bool centered = false;      // cross axis
  bool wrap = false;          // children wrap into runs
  double run_spacing = 0;
};

struct GapNode {
  double width = 0, height = 0;
};

// A box around one child: fixed size, padding, fill, border, corner radius.
struct BoxNode {
  std::vector<Node> child;    // at most one
  // What the box holds, for the product dialog frame: "velmora-login-form" or "velmora-waiting-for-image".
  std::string role;
  std::optional<double> width, height, max_width;
  double pad_left = 0, pad_top = 0, pad_right = 0, pad_bottom = 0;
  std::optional<NodeColor> fill;
  std::optional<NodeColor> border;
  double radius = 0;
  bool fill_row = false;  // in a row: shares the row's free width with the other such boxes
};

enum class FieldKind { single_line, multi_line };

struct FieldNode {
  std::shared_ptr<TextController> controller;
  FieldKind kind = FieldKind::single_line;
  std::string label, hint, helper;
  std::string error;             // shown under the field when not empty
  bool obscured = false;
  bool enabled = true;
  bool autofocus = false;
  int max_length = 0;            // 0: no limit (UTF-16 code units, as typed)
  int min_lines = 1, max_lines = 1;
  std::string prefix_symbol;     // a product symbol name, or empty
  std::string suffix_text;       // a grey counter text, or empty
  // A trailing eye button that flips the obscuring (PasswordInput).
  std::function<void()> on_toggle_visible;
  bool visible = false;
  std::optional<NodeColor> toggle_color;  // none: muted
  // Keys the field handles itself before the dialog sees them: true when consumed.
  std::function<bool(int key, bool down)> on_key;
  // Formats each edit (formatters).
  std::function<TextEditingValue(const TextEditingValue& old_value, const TextEditingValue& new_value)> formatter;
  bool digits_keyboard = false;
  bool plain_entry = false;      // no autocorrection, suggestions or smart punctuation
};

struct CheckboxNode {
  std::string label;
  std::optional<bool> value = false;  // none: the tristate "mixed"
  std::function<void(std::optional<bool>)> on_changed;  // empty: disabled
  bool dense = true;
};

struct RadioNode {
  std::string label;
  std::string note;              // smaller text under the label
  bool selected = false;
  std::function<void()> on_selected;
};

struct ChipNode {
  std::string label;
  std::optional<Argb> foreground, background;
  bool chosen = false;
  std::function<void()> on_tap;
};

struct DropdownNode {
  std::vector<std::pair<std::string, std::string>> entries;  // label, value
  std::string selected;          // value
  std::function<void(const std::string& value)> on_changed;
  // Editable drop-downs filter as the user types; the text is the controller's.
  std::shared_ptr<TextController> filter;
};

struct ProgressNode {
  bool circular = false;
  std::optional<double> value;   // none: indeterminate
  double height = 4;
  std::optional<Argb> track, bar;
  double radius = 0;
  std::string accessible_label;  // what accessibility announces, or empty
};

// A monochrome picture (a QR code): `modules` rows of `size` cells, true = dark.
struct MatrixImageNode {
  int size = 0;
  std::vector<bool> modules;
  double width = 160, height = 160;
};

struct SliderNode {
  double min = 0, max = 100;
  int divisions = 0;
  double value = 0;
  std::function<void(double)> on_changed;  // empty: inactive
  std::string label, value_text, start_label, end_label;
};

struct IconNode {
  std::string symbol;            // a product symbol name
  double size = 24;
  std::optional<NodeColor> color;
};

struct TableNode {
  std::vector<Node> header;
  std::vector<std::vector<Node>> rows;
  bool scale_down = true;
};

// One button of a dialog (dialogButton): the label is already translated.
struct ButtonNode {
  std::string label;
  std::string symbol;            // an icon before the label, or empty
  bool outline = false;
  bool text_style = false;       // a flat text button
  std::function<void()> on_pressed;  // empty: disabled
  std::optional<Argb> background;
  std::string tooltip;
};

struct Node {
  std::variant<TextNode, MessageNode, FlexNode, GapNode, BoxNode, FieldNode, CheckboxNode, RadioNode, ChipNode,
               DropdownNode, ProgressNode, MatrixImageNode, SliderNode, IconNode, TableNode, ButtonNode>
      v;
  template <class T>
  Node(T node) : v(std::move(node)) {}  // NOLINT: implicit by design, every element is a node
};

// Shorthands for building content.
Node column(Nodes children, double spacing = 0);
Node row(Nodes children, double spacing = 0);
Node gap(double height, double width = 0);
Node text(std::string value, double size = 14);
Node icon(std::string symbol, double size = 24);

// The standard dialog body (CustomAlertDialog). Enter runs onSubmit, Esc runs onCancel, Tab moves the focus.
struct CustomAlertDialog {
  std::optional<Node> title;
  Node content = GapNode{};
  std::optional<Nodes> actions;
  double min_width = 0;
  double max_width = 500;        // +inf: unbounded
  std::function<void()> onSubmit;
  std::function<void()> onCancel;
  struct Padding { double left, top, right, bottom; };
  std::optional<Padding> titlePadding;
};

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Walks every node of a description (depth first, title, content, then actions).
void visit_nodes(const CustomAlertDialog& dialog, const std::function<void(const Node&)>& visit);

// Finds the first button whose label is `label` (tests and keyboard shortcuts use it); null when none.
const ButtonNode* find_button(const CustomAlertDialog& dialog, std::string_view label);
// Every text shown by texts and messages, in order (for tests).
std::vector<std::string> shown_texts(const CustomAlertDialog& dialog);

}  // namespace velmora::ui::common
