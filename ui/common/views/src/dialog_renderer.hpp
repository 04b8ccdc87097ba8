#pragma once
// Makes the widgets of a dialog's description: one widget per node, each made as a child of the widget it goes
// into, styled by the theme and the window's look. The fields' editors are kept in the layer's cache, so that a
// rebuild takes them over. UI thread only; lives for one build of a card.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dialog_layer_cache.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"

class QLabel;

namespace velmora::ui::common::views::detail {

class Renderer {
 public:
  Renderer(const ThemeData& theme, const QtOverlay::Look& look, DialogLayer::Cache& cache)
      : theme_(theme), look_(look), cache_(cache) {}

  // Every widget is made as a child of `parent`: made elsewhere and moved in, it would be styled twice.
  QWidget* render(const Node& node, QWidget* parent);

  // The colour of texts that name none, while a product card's content is made (its body text is muted).
  void setDefaultText(std::optional<ColorRole> role) { default_text_ = role; }
  // The product's compact message density (the frame's plain message box and the waiting content).
  void setCompact(bool compact) { compact_ = compact; }

 private:
  // The parent of the widgets made while it lives.
  struct Within {
    Within(Renderer& r, QWidget* parent) : renderer(r), saved(std::exchange(r.parent_, parent)) {}
    ~Within() { renderer.parent_ = saved; }
    Renderer& renderer;
    QWidget* saved;
  };
  QWidget* inner(const Node& node) { return render(node, parent_); }

  QColor color_of(const NodeColor& c) const;
  QColor text_color() const { return color_of(ColorRole::text); }
  QLabel* label(const QString& text, double size, int weight, QColor colour, bool selectable = false);
  QPixmap icon(const std::string& symbol, int size, QColor colour) const;

  // One widget per kind of node.
  QWidget* make(const TextNode& n);
  QWidget* make(const MessageNode& n);
  QWidget* make_product(const MessageNode& n);
  QWidget* make(const FlexNode& n);
  QWidget* make(const GapNode& n);
  QWidget* make(const BoxNode& n);
  QWidget* make(const FieldNode& n);
  QWidget* make(const CheckboxNode& n);
  QWidget* make(const RadioNode& n);
  QWidget* make(const ChipNode& n);
  QWidget* make(const DropdownNode& n);
  QWidget* make(const ProgressNode& n);
  QWidget* make(const MatrixImageNode& n);
  QWidget* make(const SliderNode& n);
  QWidget* make(const IconNode& n);
  QWidget* make(const TableNode& n);
  QWidget* make(const ButtonNode& n);
  // The field's editor: the one the cache kept for its controller, or a new one bound to it.
  std::shared_ptr<DialogLayer::Cache::Editor> bind_editor(const FieldNode& n);

  const ThemeData& theme_;
  const QtOverlay::Look& look_;
  DialogLayer::Cache& cache_;
  QWidget* parent_ = nullptr;
  std::optional<ColorRole> default_text_;
  bool compact_ = false;
  bool reduceMotion() const { return look_.reduceMotion && look_.reduceMotion(); }
};

}  // namespace velmora::ui::common::views::detail
