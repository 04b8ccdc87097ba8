#include "velmora/ui/desktop/pages/velmora_wrap_layout.hpp"

#include <QWidget>
#include <algorithm>

namespace velmora::ui::desktop::pages {

VelmoraWrapLayout::VelmoraWrapLayout(int spacing, QWidget* parent) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

VelmoraWrapLayout::~VelmoraWrapLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void VelmoraWrapLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* VelmoraWrapLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* VelmoraWrapLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

QSize VelmoraWrapLayout::sizeHint() const {
  // All on one line.
  int width = 0, height = 0, shown = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize size = item->sizeHint();
    width += size.width() + (shown++ > 0 ? gap_ : 0);
    height = std::max(height, size.height());
  }
  return {width, height};
}

QSize VelmoraWrapLayout::minimumSize() const {
  // The widest control, each on its own line at the narrowest.
  int width = 0;
  for (QLayoutItem* item : items_) {
    if (!item->isEmpty()) width = std::max(width, item->sizeHint().width());
  }
  return {width, heightForWidth(width)};
}

int VelmoraWrapLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void VelmoraWrapLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int VelmoraWrapLayout::arrange(const QRect& rect, bool place) const {
  int x = rect.x(), y = rect.y(), line_height = 0;
  bool line_empty = true;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize size = item->sizeHint();
    if (!line_empty && x + size.width() > rect.right() + 1) {
      x = rect.x();
      y += line_height + gap_;
      line_height = 0;
      line_empty = true;
    }
    if (place) item->setGeometry(QRect(QPoint(x, y), QSize(std::min(size.width(), rect.width()), size.height())));
    x += size.width() + gap_;
    line_height = std::max(line_height, size.height());
    line_empty = false;
  }
  return y + line_height - rect.y();
}

}  // namespace velmora::ui::desktop::pages
