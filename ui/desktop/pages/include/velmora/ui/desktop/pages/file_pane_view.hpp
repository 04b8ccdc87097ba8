#pragma once
// One pane of the file manager: its side's platform and title, a row for moving about (back, parent, the location
// bar, refresh), a row for changing files (home, create folder, delete, the More menu and the send or receive
// button) and the list of the directory's entries, sorted by the column header clicked. A tap selects (Control
// toggles, Shift takes the range of shown rows), a double click opens the entry as a directory, a right click offers
// Rename. The pane's side (listing, history, sort, options, selection) is its FileController; what the buttons
// change is asked of the session's file operations.

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>
#include <QWidget>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"
#include "velmora/ui/desktop/pages/file_list_model.hpp"
#include "velmora/ui/desktop/pages/file_location_bar.hpp"
#include "velmora/ui/models/file_controller.hpp"
#include "velmora/ui/models/file_operations.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::desktop::pages {

class FilePaneView final : public QWidget {
 public:
  // `peerIsWindows` tells, once the session is ready, whether the remote side follows Windows path rules.
  FilePaneView(models::SessionContext& context, models::FileTransferModel& files, bridge::SessionId sessionId,
               bool isLocal, std::function<bool()> peerIsWindows, QWidget* parent = nullptr);
  // Stores the pane's folder and hidden-files choice for the peer.
  ~FilePaneView() override;

  // The session's dialog stack (Create Folder, Rename and the drive menu's "Waiting" go there; none: they are not
  // shown) and the peer's version (Rename needs 1.3.0 or later).
  void setSession(common::OverlayDialogManager* dialogs, std::function<std::string()> peerVersion);
  // The system's double-click interval in milliseconds, asked at every tap (the platform's by default).
  std::function<int()> doubleClickInterval;

  // The session is ready: the pane opens its first folder (the one shown, the stored one, else the home).
  void ready();
  // The pane reads `path` (empty: the side's home) and shows it once the answer arrives.
  void open(const std::string& path);
  void refresh();
  models::PaneSide side() const { return controller_->side(); }
  models::FileController& controller() { return *controller_; }
  // The entries of the shown listing and those selected, in list order.
  const std::vector<models::SelectedEntry>& entries() const { return controller_->entries(); }
  std::vector<models::SelectedEntry> selection() const;
  // Send (or Receive) hands the selection to this callback, which knows the other pane.
  std::function<void(std::vector<models::SelectedEntry>)> onSend;
  // The platform of the pane's side as the core names it: the header shows its icon ("Mac OS", "Linux",
  // "Android", else Windows), and a busy indicator while the text is still empty.
  void setPlatform(const std::string& platform);
  const std::string& platform() const { return platform_; }
  // The last listing failure shown, for tests; empty after a successful listing.
  const std::string& lastError() const { return controller_->lastError(); }

  // The location bar above the list.
  FileLocationBar& locationBar() { return *location_; }
  // The list shows only the entries whose name holds `text` (case-sensitive; empty shows all); the selection is
  // cleared.
  void onSearchText(const std::string& text);
  // The shown rows' entries (the listing through the search filter), in list order.
  std::vector<models::SelectedEntry> shownEntries() const;
  // The list and its rows (texts made only for the rows drawn).
  QTreeView& list() const { return *list_; }
  FileListModel& rows() const { return *rows_; }
  // Selects the shown rows of these names (and nothing else; drives are never selected); false when one is not
  // shown.
  bool selectNames(const std::vector<std::string>& names);
  // A tap on a shown row with these keys held: a double click opens the entry, else the selection changes.
  void tapRow(int row, Qt::KeyboardModifiers modifiers);
  // The right-click menu of a shown row at a screen position; null when the row offers nothing.
  QMenu* openRowMenu(int row, QPoint global);
  // The More menu (Show Hidden Files, Select All, Unselect All) at a screen position.
  QMenu* openMoreMenu(QPoint global);
  // The row whose menu is open, if any.
  std::optional<std::string> rightClickName() const { return right_click_name_; }
  // The widths of the three columns (the size column's is the one stored; it draws over all that remains).
  const FileColumns& columns() const { return columns_; }
  // Moves the border right of column 0 or 1 by dx, as a drag of the header's divider does.
  void dragColumnBorder(int leftColumn, double dx);

  // Type-to-find over the whole listing (names whose lower case starts with the typed text; the same letter again
  // steps to the next match and wraps round): the match becomes the selection and is scrolled into view.
  void findEntry(const std::string& text, bool next);

  // The toolbar's actions (also what the buttons call).
  void goUp();
  void goBack();
  void removeSelection();
  void askNewFolder();
  // Opens the rename dialog of an entry of the listing.
  void renameEntry(const models::SelectedEntry& entry);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showListing();
  // The selection changed: rows, Delete and the transfer button follow.
  void selectionChanged();
  bool checkDoubleClick(std::size_t index);
  void paintIcons();
  void layoutColumns();
  void applyColumnWidths();
  std::string tr(const std::string& text) const { return context_.dialogs.tr(text); }
  // A cell's tooltip shows once the pointer has rested on the cell for half a second.
  void pointerOverCell(const QModelIndex& cell);
  void showCellTooltip();
  QAbstractButton* iconButton(const char* name, const std::string& tooltip, std::function<void()> action);

  models::SessionContext& context_;
  models::FileTransferModel& files_;
  std::unique_ptr<models::FileController> controller_;
  common::OverlayDialogManager* dialogs_ = nullptr;
  std::function<std::string()> peer_version_;
  QPushButton* send_ = nullptr;
  QAbstractButton* delete_ = nullptr;
  QPointer<QMenu> row_menu_;
  QPointer<QMenu> more_menu_;
  std::optional<std::string> right_click_name_;
  std::optional<QPoint> right_press_at_;
  std::vector<char> selected_;  // by the listing's index
  // The entry of the last tap that may begin a double click: its listing's number and its index.
  std::optional<std::pair<std::uint64_t, std::size_t>> last_click_entry_;
  std::int64_t last_click_ms_ = 0;
  std::uint64_t listing_number_ = 0;
  FileColumns columns_;
  bool applying_widths_ = false;
  std::string platform_;
  QLabel* platform_icon_ = nullptr;
  QProgressBar* platform_busy_ = nullptr;
  FileLocationBar* location_ = nullptr;
  std::string search_text_;
  std::vector<std::size_t> shown_rows_;  // the listing's index of each row of the list
  QTreeView* list_ = nullptr;
  FileListModel* rows_ = nullptr;
  QPersistentModelIndex tooltip_cell_;
  runtime::ScopedTimer tooltip_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
