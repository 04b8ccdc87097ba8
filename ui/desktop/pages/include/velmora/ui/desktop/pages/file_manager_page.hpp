#pragma once
// The file manager of a file-transfer session: the local pane, the remote pane and the job list side by side
// (3 : 3 : 2). Send moves the local selection into the remote pane's directory, Receive the other way; a job that
// finishes makes both panes read their directories again. Paths dropped on the remote pane are sent there.

#include <QList>
#include <QUrl>
#include <QWidget>

#include <string>
#include <vector>

#include "velmora/ui/desktop/pages/file_pane_view.hpp"
#include "velmora/ui/desktop/pages/job_list_view.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::desktop::pages {

// The files a desktop drop names: each file URL is the file at its path, whatever host it names
// ("file://localhost/x" is "/x", not the network-share form "//localhost/x"); other URLs name no file.
std::vector<std::string> droppedLocalPaths(const QList<QUrl>& urls);

class FileManagerPage final : public QWidget {
 public:
  // The session must be a file-transfer one (it has a file model) and outlive the page.
  FileManagerPage(models::SessionContext& context, models::FFI& session, QWidget* parent = nullptr);

  // The peer has answered: the remote pane opens its first folder (with the peer's path rules).
  void peerReady();
  FilePaneView& localPane() { return *local_; }
  FilePaneView& remotePane() { return *remote_; }
  JobListView& jobList() { return *jobs_; }
  // Files or folders dropped from the desktop: onto the local pane nothing happens; onto the remote pane each path
  // becomes one upload into its directory. A path whose size cannot be read abandons the whole drop.
  void handleDrop(const std::vector<std::string>& paths, bool ontoLocal);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void send(const FilePaneView& from, std::vector<models::SelectedEntry> selection, const FilePaneView& to);

  models::SessionContext& context_;
  models::FFI& session_;
  models::FileTransferModel& files_;
  FilePaneView* local_ = nullptr;
  FilePaneView* remote_ = nullptr;
  JobListView* jobs_ = nullptr;
};

}  // namespace velmora::ui::desktop::pages
