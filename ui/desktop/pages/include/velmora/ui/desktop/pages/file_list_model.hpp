#pragma once
// The rows of a file pane's list (name, modified, size) as an item model over the pane's shown entries: the view
// asks for a row's texts only when it draws that row, and every row is 30 high, so a folder of many thousands of
// entries lists and scrolls without building a row per entry.

#include <QAbstractTableModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/models/file_controller.hpp"

namespace velmora::ui::desktop::pages {

class FileListModel final : public QAbstractTableModel {
 public:
  static constexpr int kRowHeight = 30;
  // True for the cells of the row whose menu is open (drawn with a blue border).
  static constexpr int kOutlinedRole = Qt::UserRole + 1;

  explicit FileListModel(std::vector<QString> headers, QObject* parent = nullptr);

  // The pane's listing and the indexes of it that are shown, in row order; both must stay until the next call.
  void setRows(const std::vector<models::SelectedEntry>* entries, const std::vector<std::size_t>* rows);
  // Which entries of the listing are selected (by the listing's index; drawn in the selection's colours) and the
  // pictures of the three kinds; both must stay until the next call.
  void setSelected(const std::vector<char>* selected);
  void setIcons(QIcon folder, QIcon file, QIcon drive);
  // The listing's index of the row whose menu is open, if any.
  void setOutlined(std::optional<std::size_t> row);
  // The listing's index of a row.
  std::size_t entryIndex(int row) const { return (*rows_)[static_cast<std::size_t>(row)]; }
  // The rows whose texts were asked for since the last setRows, for tests.
  const std::set<int>& rowsBuilt() const { return built_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<QString> headers_;
  const std::vector<models::SelectedEntry>* entries_ = nullptr;
  const std::vector<std::size_t>* rows_ = nullptr;
  const std::vector<char>* selected_ = nullptr;
  QIcon folder_, file_, drive_;
  std::optional<std::size_t> outlined_;
  mutable std::set<int> built_;
};

// Draws the cells as the style does, and a 1-wide blue border round the row whose menu is open.
class FileRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace velmora::ui::desktop::pages
