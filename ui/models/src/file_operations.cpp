#include "velmora/ui/models/file_operations.hpp"

#include <algorithm>

#include "velmora/base/trim.hpp"

namespace velmora::ui::models {

namespace {

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

std::vector<std::string> parts_of(std::string_view path, bool windows) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (is_separator(c, windows)) {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace

bool validFileName(std::string_view name, bool isWindows) {
  if (name.empty() || name == "." || name == "..") return false;
  const std::string_view reserved = isWindows ? std::string_view("<>:\"/\\|?*") : std::string_view("/\0", 2);
  return name.find_first_of(reserved) == std::string_view::npos;
}

std::optional<std::string> otherSidePath(const std::string& mainRoot, const std::string& path, bool mainIsWindows,
                                         const std::string& otherRoot, bool otherIsWindows) {
  const std::vector<std::string> root = parts_of(mainRoot, mainIsWindows);
  const std::vector<std::string> full = parts_of(path, mainIsWindows);
  std::size_t shared = 0;
  while (shared < root.size() && shared < full.size() && root[shared] == full[shared]) ++shared;
  if (shared < root.size()) return std::nullopt;  // not below the root: it has no place inside the other one
  std::string result = otherRoot;
  for (std::size_t i = shared; i < full.size(); ++i) {
    const std::string& part = full[i];
    if (part == "." || part == ".." || part.find('\0') != std::string::npos ||
        (otherIsWindows && (part.find('\\') != std::string::npos || part.find(':') != std::string::npos))) {
      return std::nullopt;
    }
    result = joinPath(result, part, otherIsWindows);
  }
  return result;
}

FileOperations::FileOperations(SessionContext& context, FileTransferModel& files, bridge::SessionId sessionId)
    : context_(context), files_(files), session_id_(std::move(sessionId)) {}

std::string FileOperations::tr(const std::string& text) const { return context_.dialogs.translate(text); }

runtime::Task<void> FileOperations::sendFiles(PaneSide from, std::vector<SelectedEntry> selection, PaneSide to,
                                              std::string peerVersion) {
  const bool isRemote = !from.isLocal;
  bridge::ParlaneImpl* core = context_.core();
  std::vector<int32_t> ids;
  // Each entry lands as one name inside the chosen folder: a name that would leave it (".." or a separator of
  // either side, as a peer may list) is skipped before it gets a row.
  std::erase_if(selection, [&](const SelectedEntry& selected) {
    const bool windows = from.isWindows || to.isWindows;
    if (isNameInside(selected.entry.name, EntryNames::kChildren, windows)) return false;
    log("Skipped a file whose name would land outside " + to.currentPath + ": " + selected.entry.name);
    return true;
  });
  for (const SelectedEntry& selected : selection) {
    ids.push_back(files_.addTransferJob(selected.path, selected.entry.size, isRemote,
                                        selected.entry.isDirectory() ? 0 : 1));
  }
  for (int32_t id : ids) files_.conflictBatches().unregisterJob(id);
  files_.conflictBatches().registerBatch(ids);
  for (std::size_t i = 0; i < selection.size(); ++i) {
    const SelectedEntry& selected = selection[i];
    const std::string target = joinPath(to.currentPath, selected.entry.name, to.isWindows);
    log("path: " + selected.path + ", toPath: " + to.currentPath + ", to: " + target);
    if (core != nullptr) {
      runtime::start_detached(core->sessionSendFiles(session_id_, ids[i], selected.path, target, 0, to.showHidden,
                                                     isRemote, selected.entry.isDirectory()));
    }
  }
  if (core == nullptr) co_return;
  if (isRemote) {
    // Peers before 1.3.3 cannot list their empty directories.
    auto version = core->versionToNumber(peerVersion);
    auto needed = core->versionToNumber("1.3.3");
    if (!version || !needed || *version < *needed) co_return;
  }
  std::weak_ptr<bool> alive = files_.aliveToken();
  for (const SelectedEntry& selected : selection) {
    if (!selected.entry.isDirectory()) continue;
    // Each read is a task of its own: GCC 12 miscompiles co_await inside a conditional expression.
    runtime::Task<EmptyDirsResult> reading = from.isLocal ? files_.readLocalEmptyDirs(selected.path, to.showHidden)
                                                          : files_.readRemoteEmptyDirs(selected.path, to.showHidden);
    EmptyDirsResult dirs = co_await std::move(reading);
    if (alive.expired()) co_return;
    if (!dirs) {
      log("Failed to read empty dirs of " + selected.path + ": " + dirs.error());
      co_return;
    }
    for (const std::string& dir : *dirs) {
      // Only folders below the folder sent, each landing inside the chosen folder.
      const bool below = otherSidePath(selected.path, dir, from.isWindows, to.currentPath, to.isWindows).has_value();
      const std::optional<std::string> made = otherSidePath(from.currentPath, dir, from.isWindows, to.currentPath,
                                                            to.isWindows);
      if (!below || !made) {
        log("Skipped an empty folder that would lie outside " + to.currentPath + ": " + dir);
        continue;
      }
      createDir(*made, !to.isLocal);
    }
  }
}

void FileOperations::createDir(const std::string& path, bool isRemote) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  runtime::start_detached(core->sessionCreateDir(session_id_, files_.nextJobId(), path, isRemote));
}

runtime::Task<std::optional<std::string>> FileOperations::rename(PaneSide side, SelectedEntry selected,
                                                                 std::string newName,
                                                                 std::vector<std::string> listedNames) {
  if (newName.empty() || newName == selected.entry.name) co_return std::nullopt;
  if (std::find(listedNames.begin(), listedNames.end(), newName) != listedNames.end()) co_return tr("Already exists");
  if (!validFileName(newName, side.isWindows)) {
    co_return tr(selected.entry.isDirectory() ? "Invalid folder name" : "Invalid file name");
  }
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return std::nullopt;
  auto asked = co_await core->sessionRenameFile(session_id_, files_.nextJobId(), selected.path, newName, !side.isLocal);
  if (!asked) log("rename failed: " + asked.error().message);
  co_return std::nullopt;
}

runtime::Task<void> FileOperations::removeEntries(PaneSide side, std::vector<SelectedEntry> selection) {
  auto forAll = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = files_.aliveToken();
  for (SelectedEntry& selected : selection) {
    co_await removeOne(side, std::move(selected), forAll);
    if (alive.expired()) co_return;
  }
}

runtime::Task<void> FileOperations::removeEmptyDirs(const std::string& path, int32_t jobId, bool isRemote) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  auto asked = co_await core->sessionRemoveAllEmptyDirs(session_id_, jobId, path, isRemote);
  if (!asked) log("remove error: " + asked.error().message);
}

runtime::Task<void> FileOperations::removeStep(const std::string& path, int64_t index, int64_t count, int32_t jobId,
                                               bool isRemote, std::optional<std::string> dirPath) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = files_.aliveToken();
  // Listen before asking: the core may answer within the call.
  runtime::Task<velmora::Result<nlohmann::json, std::string>> result = files_.nextJobResult(jobId);
  runtime::start_detached(core->sessionRemoveFile(session_id_, jobId, path, static_cast<int32_t>(index), isRemote));
  auto answered = co_await std::move(result);
  if (alive.expired()) co_return;
  if (!answered) {
    log("remove error: " + answered.error());
    co_return;
  }
  const auto fileNum = answered->find("file_num");
  if (dirPath && fileNum != answered->end() && fileNum->is_string() &&
      fileNum->get<std::string>() == std::to_string(count - 1)) {
    co_await removeEmptyDirs(*dirPath, jobId, isRemote);
  }
}

runtime::Task<void> FileOperations::removeOne(PaneSide side, SelectedEntry selected, std::shared_ptr<bool> forAll) {
  const FileEntry& entry = selected.entry;
  if (entry.isDrive()) co_return;
  const bool isRemote = !side.isLocal;
  std::weak_ptr<bool> alive = files_.aliveToken();
  std::vector<std::string> paths;
  std::string title;
  int32_t jobId = 0;
  const bool isDir = entry.isDirectory();
  if (!isDir) {
    paths.push_back(selected.path);
    title = tr("Are you sure you want to delete this file?");
    jobId = files_.addDeleteFileJob(selected.path, entry.size, isRemote);
  } else {
    title = tr("Not an empty directory");
    if (showLoading) showLoading(tr("Waiting"));
    ListingResult listing = co_await files_.readDirToRemove(files_.nextJobId(), selected.path, isRemote, side.isWindows);
    if (alive.expired()) co_return;
    if (dismissAll) dismissAll();
    if (!listing) {
      if (errorBox) {
        errorBox(listing.error());
      } else {
        log("removeAction error msgbox failed: " + listing.error());
      }
      co_return;
    }
    const std::string base = listing->path.empty() ? selected.path : listing->path;
    for (const FileEntry& file : listing->entries) paths.push_back(joinPath(base, file.name, side.isWindows));
    if (paths.empty()) {
      jobId = files_.addDeleteDirJob(selected.path, entry.size, isRemote, 0);
      std::optional<bool> ok;
      if (removeDialog) ok = co_await removeDialog(tr("Are you sure you want to delete this empty directory?"),
                                                   entry.name, false, forAll);
      if (alive.expired()) co_return;
      if (ok == true) {
        co_await removeEmptyDirs(selected.path, jobId, isRemote);
      } else {
        files_.updateJobStatus(jobId, std::nullopt, JobState::kDone);
      }
      co_return;
    }
    jobId = files_.addDeleteDirJob(selected.path, entry.size, isRemote, static_cast<int64_t>(paths.size()));
  }
  const int64_t count = static_cast<int64_t>(paths.size());
  const std::optional<std::string> dirPath = isDir ? std::optional<std::string>(selected.path) : std::nullopt;
  for (int64_t i = 0; i < count; ++i) {
    std::string shownTitle = title;
    if (count >= 2) shownTitle += " (" + std::to_string(i + 1) + "/" + std::to_string(count) + ")";
    std::string content = isDir ? tr("Are you sure you want to delete the file of this directory?") + "\n" : "";
    content = std::string(velmora::trim_ascii(content + "\n\n" + paths[static_cast<std::size_t>(i)], " \t\r\n"));
    std::optional<bool> ok;
    if (removeDialog) ok = co_await removeDialog(shownTitle, content, isDir, forAll);
    if (alive.expired()) co_return;
    if (ok == true) {
      co_await removeStep(paths[static_cast<std::size_t>(i)], i, count, jobId, isRemote, dirPath);
      if (alive.expired()) co_return;
    } else {
      files_.updateJobStatus(jobId, i, std::nullopt);
    }
    if (*forAll) {
      if (ok == true) {
        for (int64_t j = i + 1; j < count; ++j) {
          co_await removeStep(paths[static_cast<std::size_t>(j)], j, count, jobId, isRemote, dirPath);
          if (alive.expired()) co_return;
        }
      } else {
        files_.updateJobStatus(jobId, count, JobState::kDone);
      }
      co_return;
    }
  }
}

}  // namespace velmora::ui::models
