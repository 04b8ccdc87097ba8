#include "velmora/ui/models/file_controller.hpp"

#include <algorithm>
#include <cctype>

#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string extension_of(const std::string& name) {
  const std::string low = lower(name);
  const auto dot = low.rfind('.');
  return dot == std::string::npos ? low : low.substr(dot + 1);
}

bool folder_group(const SelectedEntry& e) { return e.entry.entryType <= 3; }

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

}  // namespace

std::string sortByText(SortBy by) {
  switch (by) {
    case SortBy::kName: return "Name";
    case SortBy::kType: return "Type";
    case SortBy::kModified: return "Modified";
    case SortBy::kSize: return "Size";
  }
  return "Name";
}

std::string parentPath(const std::string& path, bool windows) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && is_separator(trimmed.back(), windows)) trimmed.pop_back();
  if (windows && trimmed.size() == 2 && trimmed[1] == ':') return trimmed + '\\';  // a drive root
  const auto cut = std::find_if(trimmed.rbegin(), trimmed.rend(), [windows](char c) { return is_separator(c, windows); });
  if (cut == trimmed.rend()) return trimmed;
  std::string parent = trimmed.substr(0, static_cast<std::size_t>(trimmed.rend() - cut) - 1);
  if (parent.empty()) return std::string(1, trimmed.front());
  if (windows && parent.size() == 2 && parent[1] == ':') parent += '\\';
  return parent;
}

void sortEntries(std::vector<SelectedEntry>& entries, SortBy by, bool ascending) {
  auto by_name = [](const SelectedEntry& a, const SelectedEntry& b) { return lower(a.entry.name) < lower(b.entry.name); };
  if (by == SortBy::kModified) {
    std::stable_sort(entries.begin(), entries.end(), [](const SelectedEntry& a, const SelectedEntry& b) {
      return a.entry.modifiedTime > b.entry.modifiedTime;
    });
    if (!ascending) std::reverse(entries.begin(), entries.end());
    return;
  }
  const auto files = std::stable_partition(entries.begin(), entries.end(), folder_group);
  std::stable_sort(entries.begin(), files, by_name);
  switch (by) {
    case SortBy::kName:
      std::stable_sort(files, entries.end(), by_name);
      break;
    case SortBy::kType:
      std::stable_sort(files, entries.end(), [](const SelectedEntry& a, const SelectedEntry& b) {
        return extension_of(a.entry.name) < extension_of(b.entry.name);
      });
      break;
    case SortBy::kSize:
      std::stable_sort(files, entries.end(),
                       [](const SelectedEntry& a, const SelectedEntry& b) { return a.entry.size > b.entry.size; });
      break;
    case SortBy::kModified:
      break;
  }
  if (!ascending) {
    std::reverse(entries.begin(), files);
    std::reverse(files, entries.end());
  }
}

void SelectedItems::add(const SelectedEntry& entry) {
  if (entry.entry.isDrive()) return;
  const bool present = std::any_of(items_.begin(), items_.end(),
                                   [&](const SelectedEntry& held) { return held.path == entry.path; });
  if (!present) items_.push_back(entry);
}

void SelectedItems::remove(const std::string& path) {
  std::erase_if(items_, [&](const SelectedEntry& held) { return held.path == path; });
}

void SelectedItems::reconcile(const std::vector<SelectedEntry>& listed) {
  if (items_.empty()) return;
  std::vector<SelectedEntry> kept;
  for (const SelectedEntry& held : items_) {
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const SelectedEntry& now) {
      return now.path == held.path && now.entry.entryType == held.entry.entryType;
    });
    if (found != listed.end()) kept.push_back(*found);
  }
  items_ = std::move(kept);
}

bool SelectedItems::valid() const {
  return std::any_of(items_.begin(), items_.end(), [](const SelectedEntry& e) { return !e.entry.isDrive(); });
}

FileController::FileController(SessionContext& context, FileTransferModel& files, bridge::SessionId sessionId,
                               bool isLocal, std::function<bool()> peerIsWindows)
    : context_(context),
      files_(files),
      session_id_(std::move(sessionId)),
      is_local_(isLocal),
      peer_is_windows_(std::move(peerIsWindows)) {
  if (is_local_) return;
  std::weak_ptr<bool> alive = alive_;
  files_.addRemoteListingListener([this, alive](std::string_view value, bool likelyHome) {
    if (!alive.expired()) initDirAndHome(value, likelyHome);
  });
}

FileController::~FileController() { *alive_ = false; }

void FileController::notify() {
  const std::size_t count = listeners_.size();
  for (std::size_t i = 0; i < count; ++i) listeners_[i]();
}

runtime::Task<bool> FileController::openPath(std::string path, bool isBack) {
  if (!isBack && (history_.empty() || history_.back() != path_)) history_.push_back(path_);
  const bool showHidden = options_.showHidden;
  const bool windows = options_.isWindows;
  if (windows && path.size() > 1 && path.front() == '/') {
    path.erase(0, 1);
    if (path.back() != '\\') path += '\\';
  }
  const int64_t request = ++open_requests_;
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<ListingResult> reading =
      is_local_ ? files_.readLocalDir(path, showHidden) : files_.readRemoteDir(path, windows, showHidden);
  ListingResult listing = co_await std::move(reading);
  if (alive.expired()) co_return false;
  if (request != open_requests_) co_return true;  // a newer open owns the pane
  if (!listing) {
    last_error_ = listing.error();
    log("Failed to openDirectory " + path + ": " + listing.error());
    co_return false;
  }
  last_error_.clear();
  show(std::move(*listing), windows);
  co_return true;
}

void FileController::show(DirectoryListing listing, bool windows) {
  std::vector<SelectedEntry> shown;
  shown.reserve(listing.entries.size());
  for (FileEntry& entry : listing.entries) {
    std::string full = joinPath(listing.path, entry.name, windows);
    shown.push_back(SelectedEntry{std::move(entry), std::move(full)});
  }
  // The direction the user chose holds for every listing, not only the one shown when it was chosen.
  sortEntries(shown, sort_by_, sort_ascending_);
  selection_.reconcile(shown);
  path_ = std::move(listing.path);
  entries_ = std::move(shown);
  notify();
}

void FileController::initDirAndHome(std::string_view value, bool likelyHome) {
  if (is_local_ || !likelyHome || !options_.home.empty()) return;
  auto decoded = decodeDirectoryListing(value, EntryNames::kChildren, options_.isWindows);
  if (!decoded) {
    log("initDirAndHome err=" + decoded.error());
    return;
  }
  if (decoded->listing.id > 0 || decoded->listing.path.empty()) return;
  options_.home = decoded->listing.path;
  log("init remote home: " + options_.home);
  if (open_requests_ == 0) show(std::move(decoded->listing), options_.isWindows);
}

std::string FileController::openTarget(const std::string& path) const {
  if (path == ".") return path_;
  if (path != "..") return path;
  const std::string parent = parentPath(path_, options_.isWindows);
  // Above a drive root of a Windows side lies the list of its drives.
  return parent == path_ && options_.isWindows ? std::string(1, '/') : parent;
}

runtime::Task<bool> FileController::openDirectory(std::string path) {
  // Worked out before the await: GCC 12 miscompiles a co_await inside a conditional expression.
  const bool isBack = path == ".";
  std::string target = openTarget(path);
  const bool opened = co_await openPath(std::move(target), isBack);
  co_return opened;
}

runtime::Task<bool> FileController::refresh() { return openPath(path_, true); }

void FileController::goToParentDirectory() { context_.run(runtime::discard_value(openDirectory(".."))); }

void FileController::goBack() {
  while (!history_.empty()) {
    std::string last = std::move(history_.back());
    history_.pop_back();
    if (last.empty()) return;
    if (last == path_) continue;
    context_.run(runtime::discard_value(openPath(std::move(last), true)));
    return;
  }
}

void FileController::goToHomeDirectory() {
  if (is_local_) {
    context_.run(runtime::discard_value(openDirectory(options_.home)));
    return;
  }
  // The core answers the empty path with the remote home's listing.
  options_.home.clear();
  context_.run([](FileController* self, std::weak_ptr<bool> alive, runtime::Task<bool> opening) -> runtime::Task<void> {
    const bool opened = co_await std::move(opening);
    if (!alive.expired() && opened && self->options_.home.empty()) self->options_.home = self->path_;
  }(this, alive_, openDirectory("")));
}

void FileController::toggleShowHidden() {
  options_.showHidden = !options_.showHidden;
  context_.run(runtime::discard_value(refresh()));
}

void FileController::changeSortStyle(SortBy by, bool ascending) {
  sort_by_ = by;
  sort_ascending_ = ascending;
  sortEntries(entries_, by, ascending);
  notify();
}

runtime::Task<bool> FileController::tryOpenReadyDirs() {
  std::vector<std::string> candidates;
  auto offer = [&candidates](const std::string& path) {
    if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) candidates.push_back(path);
  };
  if (!path_.empty()) offer(path_);
  bridge::ParlaneImpl* core = context_.core();
  if (core != nullptr) {
    auto stored = co_await core->sessionGetPeerOption(session_id_, is_local_ ? kLocalDir : kRemoteDir);
    if (stored && !stored->empty()) offer(*stored);
  }
  offer(options_.home);
  std::weak_ptr<bool> alive = alive_;
  for (const std::string& path : candidates) {
    const bool opened = co_await openPath(path, true);
    if (alive.expired()) co_return false;
    if (opened) {
      if (!is_local_ && path.empty() && options_.home.empty()) options_.home = path_;
      co_return true;
    }
  }
  co_return false;
}

runtime::Task<void> FileController::onReady() {
  std::weak_ptr<bool> alive = alive_;
  bridge::ParlaneImpl* core = context_.core();
  if (core != nullptr) {
    if (is_local_) {
      auto home = co_await core->mainGetHomeDir();
      if (alive.expired()) co_return;
      if (home) options_.home = *home;
    }
    auto hidden = co_await core->sessionGetPeerOption(session_id_, is_local_ ? kLocalShowHidden : kRemoteShowHidden);
    if (alive.expired()) co_return;
    options_.showHidden = hidden && !hidden->empty();
  }
  options_.isWindows = !is_local_ && peer_is_windows_ && peer_is_windows_();
  co_await runtime::sleep_for(context_.scheduler, std::chrono::milliseconds(100));
  if (alive.expired()) co_return;
  bool opened = co_await tryOpenReadyDirs();
  if (alive.expired()) co_return;
  co_await runtime::sleep_for(context_.scheduler, std::chrono::milliseconds(1000));
  if (alive.expired() || opened) co_return;
  (void)co_await tryOpenReadyDirs();
}

void FileController::close() {
  // Both calls reach the core at once and in this order; the pane may go before they are answered.
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionPeerOption(session_id_, is_local_ ? kLocalDir : kRemoteDir, path_));
    runtime::start_detached(core->sessionPeerOption(session_id_, is_local_ ? kLocalShowHidden : kRemoteShowHidden,
                                                    options_.showHidden ? "Y" : ""));
  }
  entries_.clear();
  path_.clear();
  options_ = DirectoryOptions{};
}

}  // namespace velmora::ui::models
