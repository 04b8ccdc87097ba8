#pragma once
// One pane of the file manager: the path of its directory, a toolbar (up, refresh, home, new folder, delete, rename
// and the send or receive button) and the list of the directory's entries, sorted by the column header clicked. A
// double click opens a directory. The pane's side (listing, history, sort, options) is its FileController; what the
// buttons change is asked of the session's file operations.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/desktop/pages/file_list_model.hpp"
#include "velmora/ui/desktop/pages/file_location_bar.hpp"
#include "velmora/ui/models/file_controller.hpp"
#include "velmora/ui/models/file_operations.hpp"
#include "velmora/ui/models/session_context.hpp"

namespace velmora::ui::desktop::pages {

class FilePaneView final : public QWidget {
 public:
  // `peerIsWindows` tells, once the session is ready, whether the remote side follows Windows path rules.
  FilePaneView(models::SessionContext& context, models::FileTransferModel& files, bridge::SessionId sessionId,
               bool isLocal, std::function<bool()> peerIsWindows, QWidget* parent = nullptr);
  // Stores the pane's folder and hidden-files choice for the peer.
  ~FilePaneView() override;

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
  // Selects the shown rows of these names (and nothing else); false when one is not shown.
  bool selectNames(const std::vector<std::string>& names);

  // Type-to-find over the whole listing (names whose lower case starts with the typed text; the same letter again
  // steps to the next match and wraps round): the match becomes the selection and is scrolled into view.
  void findEntry(const std::string& text, bool next);

  // The toolbar's actions (also what the buttons call).
  void goUp();
  void goBack();
  void removeSelection();
  void askNewFolder();
  void askRename();

 private:
  void showListing();
  std::string tr(const std::string& text) const { return context_.dialogs.tr(text); }
  QPushButton* button(const char* name, const std::string& label);

  models::SessionContext& context_;
  models::FileTransferModel& files_;
  std::unique_ptr<models::FileController> controller_;
  QCheckBox* hidden_ = nullptr;
  std::string platform_;
  QLabel* platform_icon_ = nullptr;
  QProgressBar* platform_busy_ = nullptr;
  FileLocationBar* location_ = nullptr;
  std::string search_text_;
  std::vector<std::size_t> shown_rows_;  // the listing's index of each row of the list
  QTreeView* list_ = nullptr;
  FileListModel* rows_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
