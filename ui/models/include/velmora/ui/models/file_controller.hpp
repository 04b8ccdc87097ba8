#pragma once
// One pane's side of a file-transfer session: what the pane shows (the current listing, sorted), the side's
// options (home, hidden files, Windows path rules), the paths visited before, the sort key and direction, and the
// selection. Listings come through the session's FileTransferModel; only the reply to the newest open reaches the
// pane. The last folder and the hidden-files choice are kept per peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/file_operations.hpp"
#include "velmora/ui/models/file_transfer_model.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

enum class SortBy { kName, kType, kModified, kSize };
// "Name", "Type", "Modified", "Size".
std::string sortByText(SortBy by);

// The parent of a path by its side's rules; a root is its own parent.
std::string parentPath(const std::string& path, bool windows);

// Folders (and drives) before files; inside each group by `by`, reversed as a whole group when not ascending.
// Ascending means: names in lower case by code units; types by the lower-case name's part after its last "."
// (folders by name); sizes largest first (folders by name); modified newest first, folders and files together.
void sortEntries(std::vector<SelectedEntry>& entries, SortBy by, bool ascending);

struct DirectoryOptions {
  std::string home;  // empty until known
  bool showHidden = false;
  bool isWindows = false;
};

// The entries chosen in a pane, in the order they were chosen.
class SelectedItems {
 public:
  // A drive is never added, nor an entry already there (by its path).
  void add(const SelectedEntry& entry);
  void remove(const std::string& path);
  void clear() { items_.clear(); }
  // Exactly the given entries, drives too.
  void selectAll(const std::vector<SelectedEntry>& entries) { items_ = entries; }
  // After a new listing: keeps each chosen entry whose path the listing names with the same type, as listed now.
  void reconcile(const std::vector<SelectedEntry>& listed);
  // Something to act on: at least one entry that is not a drive.
  bool valid() const;
  const std::vector<SelectedEntry>& items() const { return items_; }

 private:
  std::vector<SelectedEntry> items_;
};

class FileController {
 public:
  // Peer option names of the stored folder and hidden-files choice.
  static constexpr const char* kLocalDir = "local_dir";
  static constexpr const char* kRemoteDir = "remote_dir";
  static constexpr const char* kLocalShowHidden = "local_show_hidden";
  static constexpr const char* kRemoteShowHidden = "remote_show_hidden";

  // `peerIsWindows` is asked when the session is ready (the remote side follows Windows rules for a Windows peer).
  FileController(SessionContext& context, FileTransferModel& files, bridge::SessionId sessionId, bool isLocal,
                 std::function<bool()> peerIsWindows);
  FileController(const FileController&) = delete;
  FileController& operator=(const FileController&) = delete;
  ~FileController();

  // Each time the session is ready: the side's options, then the first folder that opens of the one shown, the
  // stored one and the home; tried once more a second later when none opened.
  runtime::Task<void> onReady();
  // "." reads the folder again, ".." opens the parent, anything else opens that path and records the one left.
  runtime::Task<bool> openDirectory(std::string path);
  runtime::Task<bool> refresh();
  void goToParentDirectory();
  // Opens the last path visited that is not the one shown.
  void goBack();
  // The local home; on the remote side the core's answer to the empty path, which is the remote home.
  void goToHomeDirectory();
  void toggleShowHidden();
  // The chosen key and direction, for this listing and every later one.
  void changeSortStyle(SortBy by, bool ascending);
  // Stores the shown folder and the hidden-files choice for the peer (without waiting for the core), then empties
  // the pane.
  void close();

  bool isLocal() const { return is_local_; }
  const DirectoryOptions& options() const { return options_; }
  const std::string& path() const { return path_; }
  const std::vector<SelectedEntry>& entries() const { return entries_; }
  const std::vector<std::string>& history() const { return history_; }
  SortBy sortBy() const { return sort_by_; }
  bool sortAscending() const { return sort_ascending_; }
  SelectedItems& selection() { return selection_; }
  // The side as the file operations take it.
  PaneSide side() const { return PaneSide{is_local_, options_.isWindows, options_.showHidden, path_}; }
  // Called after the shown listing or its order changed.
  void addListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }
  // The last failure of the newest open ("" after a success).
  const std::string& lastError() const { return last_error_; }

 private:
  runtime::Task<bool> openPath(std::string path, bool isBack);
  // Shows a listing read for this pane, its paths made by the side's rules of the read.
  void show(DirectoryListing listing, bool windows);
  // The remote side's first home: a listing that can only be the home's answer sets it, and is shown while the
  // pane has asked for nothing yet.
  void initDirAndHome(std::string_view value, bool likelyHome);
  // The path an open of `path` reads: "." the shown one, ".." its parent.
  std::string openTarget(const std::string& path) const;
  runtime::Task<bool> tryOpenReadyDirs();
  void notify();
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  FileTransferModel& files_;
  bridge::SessionId session_id_;
  bool is_local_;
  std::function<bool()> peer_is_windows_;
  DirectoryOptions options_;
  std::string path_;
  std::vector<SelectedEntry> entries_;
  std::vector<std::string> history_;
  SortBy sort_by_ = SortBy::kName;
  bool sort_ascending_ = true;
  int64_t open_requests_ = 0;
  SelectedItems selection_;
  std::string last_error_;
  std::vector<std::function<void()>> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
