#include "velmora/ui/desktop/pages/file_list_model.hpp"

#include <QSize>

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
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  built_.insert(index.row());
  const models::FileEntry& entry = (*entries_)[entryIndex(index.row())].entry;
  QString text;
  switch (index.column()) {
    case 0: text = QString::fromStdString(entry.name); break;
    case 1: text = QString::fromStdString(modified_cell_text(entry)); break;
    default: text = QString::fromStdString(size_cell_text(entry)); break;
  }
  // Names come from the peer: a tooltip shows them as text, never as markup.
  return role == Qt::ToolTipRole ? QVariant(common::views::plain_tooltip(text)) : QVariant(text);
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      static_cast<std::size_t>(section) >= headers_.size()) {
    return {};
  }
  return headers_[static_cast<std::size_t>(section)];
}

}  // namespace velmora::ui::desktop::pages
