#include "velmora/ui/desktop/pages/file_list_model.hpp"

#include <QColor>
#include <QFont>
#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPen>
#include <QSize>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"

namespace velmora::ui::desktop::pages {

FileListModel::FileListModel(std::vector<QString> headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

void FileListModel::setRows(const std::vector<models::SelectedEntry>* entries, const std::vector<std::size_t>* rows) {
  beginResetModel();
  entries_ = entries;
  rows_ = rows;
  built_.clear();
  endResetModel();
}

void FileListModel::setSelected(const std::vector<char>* selected) {
  selected_ = selected;
  if (rowCount() > 0) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void FileListModel::setIcons(QIcon folder, QIcon file, QIcon drive) {
  folder_ = std::move(folder);
  file_ = std::move(file);
  drive_ = std::move(drive);
  if (rowCount() > 0) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0));
}

void FileListModel::setOutlined(std::optional<std::size_t> row) {
  outlined_ = row;
  if (rowCount() > 0) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {kOutlinedRole});
}

int FileListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || rows_ == nullptr) return 0;
  return static_cast<int>(rows_->size());
}

int FileListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || rows_ == nullptr || entries_ == nullptr || index.row() >= rowCount()) return {};
  if (role == Qt::SizeHintRole) return QSize(-1, kRowHeight);
  const std::size_t at = entryIndex(index.row());
  const models::FileEntry& entry = (*entries_)[at].entry;
  const bool selected = selected_ != nullptr && at < selected_->size() && (*selected_)[at] != 0;
  if (role == kOutlinedRole) return outlined_.has_value() && *outlined_ == at;
  if (role == Qt::BackgroundRole) return selected ? QVariant(QColor(0xFF2C8CFFu)) : QVariant();
  if (role == Qt::ForegroundRole) {
    if (index.column() == 0) return selected ? QVariant(QColor(Qt::white)) : QVariant();
    return selected ? QVariant(QColor(255, 255, 255, 178)) : QVariant(QColor(0xFF949494u));
  }
  if (role == Qt::FontRole) {
    if (index.column() == 0) return {};
    // The date in 12, the size in 10 pixels: the name stands out.
    QFont font;
    font.setPixelSize(index.column() == 1 ? 12 : 10);
    return font;
  }
  if (role == Qt::DecorationRole) {
    if (index.column() != 0) return {};
    return entry.isDrive() ? drive_ : entry.isDirectory() ? folder_ : file_;
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  built_.insert(index.row());
  QString text;
  switch (index.column()) {
    // Shown on one line (spaces that do not break), the tooltip as it is named.
    case 0:
      text = QString::fromStdString(role == Qt::DisplayRole ? common::nonBreaking(entry.name) : entry.name);
      break;
    case 1: text = QString::fromStdString(modified_cell_text(entry)); break;
    default: text = QString::fromStdString(size_cell_text(entry)); break;
  }
  // Names come from the peer: a tooltip shows them as text, never as markup.
  return role == Qt::ToolTipRole ? QVariant(common::views::plain_tooltip(text)) : QVariant(text);
}

void FileRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant selected_fill = index.data(Qt::BackgroundRole);
  // A row not in the selection is a card of the theme (the palette's alternate base holds the card colour).
  const QColor fill = selected_fill.isValid() ? selected_fill.value<QColor>() : option.palette.color(QPalette::AlternateBase);
  const bool outlined = index.data(FileListModel::kOutlinedRole).toBool();
  {
    // The whole row is one frame with rounded corners, 1 of space above and below; each cell draws its part.
    QRect row = option.rect;
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
      const QAbstractItemModel* model = index.model();
      const QRect first = view->visualRect(model->index(index.row(), 0));
      const QRect last = view->visualRect(model->index(index.row(), model->columnCount() - 1));
      row = QRect(QPoint(first.left(), option.rect.top()), QPoint(last.right(), option.rect.bottom()));
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipRect(option.rect);
    const QRectF frame = QRectF(row).adjusted(0.5, 1.5, -0.5, -1.5);
    painter->setPen(outlined ? QPen(QColor(0xFF2C8CFFu), 1) : QPen(Qt::NoPen));
    painter->setBrush(QBrush(fill));
    painter->drawRoundedRect(frame, 5, 5);
    painter->restore();
  }
  // The text and icon over it, without the square background of the style.
  QStyleOptionViewItem plain = option;
  initStyleOption(&plain, index);
  plain.backgroundBrush = QBrush();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      static_cast<std::size_t>(section) >= headers_.size()) {
    return {};
  }
  return headers_[static_cast<std::size_t>(section)];
}

}  // namespace velmora::ui::desktop::pages
