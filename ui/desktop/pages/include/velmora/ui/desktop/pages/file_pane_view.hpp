#pragma once
// One pane of the file manager: the path of its directory, a toolbar (up, refresh, new folder, delete, rename and
// the send or receive button) and the list of the directory's entries. A double click opens a directory. What the
// buttons do is asked of the session's file model and its operations; the pane only keeps its directory and
// selection.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/models/file_operations.hpp"
#include "velmora/ui/models/session_context.hpp"

namespace velmora::ui::desktop::pages {

class FilePaneView final : public QWidget {
 public:
  FilePaneView(models::SessionContext& context, models::FileTransferModel& files, bool isLocal,
               QWidget* parent = nullptr);
  ~FilePaneView() override;

  // The pane reads `path` (empty: the side's home) and shows it once the answer arrives.
  void open(const std::string& path);
  void refresh() { open(side_.currentPath); }
  void setWindowsSide(bool windows) { side_.isWindows = windows; }
  const models::PaneSide& side() const { return side_; }
  // The entries of the shown listing and those selected, in list order.
  const std::vector<models::SelectedEntry>& entries() const { return entries_; }
  std::vector<models::SelectedEntry> selection() const;
  // Send (or Receive) hands the selection to this callback, which knows the other pane.
  std::function<void(std::vector<models::SelectedEntry>)> onSend;
  // The platform of the pane's side as the core names it: the header shows its icon ("Mac OS", "Linux",
  // "Android", else Windows), and a busy indicator while the text is still empty.
  void setPlatform(const std::string& platform);
  const std::string& platform() const { return platform_; }
  // The last listing failure shown, for tests; empty after a successful listing.
  const std::string& lastError() const { return last_error_; }

  // The toolbar's actions (also what the buttons call).
  void goUp();
  void removeSelection();
  void askNewFolder();
  void askRename();

 private:
  void show(const models::DirectoryListing& listing);
  std::string tr(const std::string& text) const { return context_.dialogs.tr(text); }
  QPushButton* button(const char* name, const std::string& label);

  models::SessionContext& context_;
  models::FileTransferModel& files_;
  models::PaneSide side_;
  std::vector<models::SelectedEntry> entries_;
  std::string last_error_;
  uint64_t generation_ = 0;  // only the newest open shows its listing
  std::string platform_;
  QLabel* platform_icon_ = nullptr;
  QProgressBar* platform_busy_ = nullptr;
  QLineEdit* path_ = nullptr;
  QTreeWidget* list_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
