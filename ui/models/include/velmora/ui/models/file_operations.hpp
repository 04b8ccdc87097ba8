#pragma once
// The operations of a file pane that change files: sending the selected entries to the other pane's directory (one
// job each, one conflict batch, then the empty directories below them), removing entries after asking for each file
// ("Do this for all conflicts" answers the rest of a directory), renaming and creating directories. Each turns
// into jobs of the core under ids from the model's job id source. UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/file_transfer_model.hpp"

namespace velmora::ui::models {

// One side of the file manager as its operations need it.
struct PaneSide {
  bool isLocal = true;
  bool isWindows = false;
  bool showHidden = false;
  std::string currentPath;
};

// A selected entry with its full path on its side.
struct SelectedEntry {
  FileEntry entry;
  std::string path;
};

// A name a file or folder may take on a side: not empty, not "." or "..", and without the characters that side's
// paths reserve.
bool validFileName(std::string_view name, bool isWindows);
// `path` under `mainRoot` (by the main side's rules) re-rooted at `otherRoot` (by the other side's rules). The paths
// come from the peer: none when `path` is not below `mainRoot` or a part of it is "." or "..", or holds a
// separator of the other side, so that the result always lies inside `otherRoot`.
std::optional<std::string> otherSidePath(const std::string& mainRoot, const std::string& path, bool mainIsWindows,
                                         const std::string& otherRoot, bool otherIsWindows);

class FileOperations {
 public:
  // The remove dialog: title, content, whether it shows "Do this for all conflicts" (whose state it reads and sets
  // through `forAll`); true for OK, false for Cancel, none when it could not be shown.
  using RemoveDialog = std::function<runtime::Task<std::optional<bool>>(std::string title, std::string content,
                                                                        bool showCheckbox, std::shared_ptr<bool> forAll)>;

  FileOperations(SessionContext& context, FileTransferModel& files, bridge::SessionId sessionId);

  RemoveDialog removeDialog;
  // The busy overlay while a directory is listed for removal, its end, and the error box of a failed listing.
  std::function<void(const std::string& text)> showLoading;
  std::function<void()> dismissAll;
  std::function<void(const std::string& text)> errorBox;

  // One transfer job per entry into `to`'s current directory, one batch for all, then the empty directories below
  // the sent directories made on the destination (not from a remote side older than 1.3.3, `peerVersion`).
  runtime::Task<void> sendFiles(PaneSide from, std::vector<SelectedEntry> selection, PaneSide to,
                                std::string peerVersion);
  // Asks for and removes each entry in turn; completes when all are handled.
  runtime::Task<void> removeEntries(PaneSide side, std::vector<SelectedEntry> selection);
  // The rename dialog's submit: the error text to show while the dialog stays open, or none when it may close
  // (an empty or unchanged name asks nothing of the core). `listedNames`: the names of the pane's listing.
  runtime::Task<std::optional<std::string>> rename(PaneSide side, SelectedEntry entry, std::string newName,
                                                   std::vector<std::string> listedNames);
  // Creates the directory `path` on the side (without waiting for the core).
  void createDir(const std::string& path, bool isRemote);

 private:
  runtime::Task<void> removeOne(PaneSide side, SelectedEntry selected, std::shared_ptr<bool> forAll);
  runtime::Task<void> removeEmptyDirs(const std::string& path, int32_t jobId, bool isRemote);
  // Removes file `index` and waits for its job's next result; at the last file of a directory, its empty
  // directories go too.
  runtime::Task<void> removeStep(const std::string& path, int64_t index, int64_t count, int32_t jobId, bool isRemote,
                                 std::optional<std::string> dirPath);
  std::string tr(const std::string& text) const;
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  FileTransferModel& files_;
  bridge::SessionId session_id_;
};

}  // namespace velmora::ui::models
