#include "velmora/ui/models/file_transfer_model.hpp"

#include <cctype>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "velmora/base/decimal.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/models/file_operations.hpp"

namespace velmora::ui::models {

namespace {

const char* const kCancelled = "Remote directory read cancelled because the session changed";
const char* const kTimeout = "Failed to read dir, timeout";

std::optional<double> real_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> integer_of(std::string_view text) { return velmora::parse_decimal<int64_t>(text); }

bool is_separator(char c, bool windowsSide) { return c == '/' || (windowsSide && c == '\\'); }

bool is_plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

}  // namespace

bool isNameInside(std::string_view name, EntryNames names, bool windowsSide) {
  if (name.empty()) return false;
  if (windowsSide && name.size() >= 2 && name[1] == ':') return false;  // a drive-qualified path
  if (is_separator(name.front(), windowsSide)) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !is_separator(name[i], windowsSide)) continue;
    if (names == EntryNames::kChildren && i < name.size()) return false;
    if (!is_plain_component(name.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

velmora::Result<DecodedListing, std::string> decodeDirectoryListing(std::string_view text, EntryNames names,
                                                                    bool windowsSide) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return velmora::err(std::string("the listing is not a JSON object"));
  DecodedListing decoded;
  DirectoryListing& listing = decoded.listing;
  auto id = value.find("id");
  if (id != value.end() && !id->is_null()) {
    if (!id->is_number_integer()) return velmora::err(std::string("the listing's id is not an integer"));
    listing.id = id->get<int64_t>();
  }
  auto path = value.find("path");
  if (path != value.end() && !path->is_null()) {
    if (!path->is_string()) return velmora::err(std::string("the listing's path is not a text"));
    listing.path = path->get<std::string>();
  }
  auto entries = value.find("entries");
  if (entries == value.end() || entries->is_null()) return decoded;
  if (!entries->is_array()) return velmora::err(std::string("the listing's entries are not a list"));
  for (const Json& item : *entries) {
    if (!item.is_object()) return velmora::err(std::string("an entry is not a JSON object"));
    FileEntry entry;
    auto field = [&](const char* key, auto& out, bool is_text) -> bool {
      auto found = item.find(key);
      if (found == item.end() || found->is_null()) return true;
      if (is_text ? !found->is_string() : !found->is_number_integer()) return false;
      using T = std::remove_reference_t<decltype(out)>;
      out = found->template get<T>();
      return true;
    };
    int64_t type = 4;
    if (!field("entry_type", type, false) || !field("modified_time", entry.modifiedTime, false) ||
        !field("name", entry.name, true) || !field("size", entry.size, false)) {
      return velmora::err(std::string("an entry has a field of the wrong type"));
    }
    entry.entryType = static_cast<int>(std::clamp<int64_t>(type, -1, 1000));
    // A Windows side lists its drives by their names ("C:"), which name no child of a folder.
    const bool drive_name = windowsSide && entry.isDrive() && entry.name.size() == 2 && entry.name[1] == ':' &&
                            std::isalpha(static_cast<unsigned char>(entry.name[0])) != 0;
    if (!drive_name && !isNameInside(entry.name, names, windowsSide)) {
      decoded.dropped.push_back(entry.name);
      continue;
    }
    listing.entries.push_back(std::move(entry));
  }
  return decoded;
}

EmptyDirsResult decodeEmptyDirs(std::string_view text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return velmora::err(std::string("the empty directories are not a JSON list"));
  std::vector<std::string> paths;
  for (const Json& listing : value) {
    if (!listing.is_object()) return velmora::err(std::string("an empty directory is not a JSON object"));
    auto path = listing.find("path");
    if (path == listing.end() || !path->is_string()) return velmora::err(std::string("an empty directory has no path"));
    paths.push_back(path->get<std::string>());
  }
  return paths;
}

std::string joinPath(const std::string& dir, const std::string& name, bool windowsSide) {
  const char separator = windowsSide ? '\\' : '/';
  if (dir.empty()) return name;
  if (is_separator(dir.back(), windowsSide)) return dir + name;
  // A bare drive ("C:") names that drive's current folder: "C:" and "x" make "C:x".
  if (windowsSide && dir.size() == 2 && dir[1] == ':' && std::isalpha(static_cast<unsigned char>(dir[0]))) return dir + name;
  return dir + separator + name;
}

std::vector<std::string> splitPath(const std::string& path, bool windowsSide) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  auto separator = [&](std::size_t i) { return i < path.size() && is_separator(path[i], windowsSide); };
  if (!windowsSide) {
    if (separator(0)) {
      parts.emplace_back("/");
      while (separator(at)) ++at;
    }
  } else if (separator(0) && separator(1)) {
    // A network path: "\\\\server\\share\\" is its root.
    auto name_from = [&](std::size_t& i) {
      while (separator(i)) ++i;
      const std::size_t start = i;
      while (i < path.size() && !separator(i)) ++i;
      return path.substr(start, i - start);
    };
    at = 2;
    const std::string server = name_from(at);
    const std::string share = name_from(at);
    parts.push_back("\\\\" + server + "\\" + share + "\\");
    while (separator(at)) ++at;
  } else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    std::string root = path.substr(0, 2);
    at = 2;
    if (separator(at)) {
      root += '\\';
      while (separator(at)) ++at;
    }
    parts.push_back(std::move(root));
  } else if (separator(0)) {
    parts.emplace_back("\\");
    while (separator(at)) ++at;
  }
  while (at < path.size()) {
    const std::size_t start = at;
    while (at < path.size() && !separator(at)) ++at;
    if (at > start) parts.push_back(path.substr(start, at - start));
    while (separator(at)) ++at;
  }
  return parts;
}

std::vector<BreadcrumbItem> pathBreadcrumb(const std::string& path, bool windowsSide) {
  if (windowsSide && path == "/") return {BreadcrumbItem{"This PC", "/", true}};
  std::vector<BreadcrumbItem> items;
  std::string opened;
  for (const std::string& part : splitPath(path, windowsSide)) {
    opened = joinPath(opened, part, windowsSide);
    items.push_back(BreadcrumbItem{part, opened, false});
  }
  return items;
}

std::string remoteRequestPath(const std::string& path, bool windowsSide) {
  if (!windowsSide || path.size() <= 1 || path.front() != '/') return path;
  std::string asked = path.substr(1);
  if (asked.back() != '\\') asked += '\\';
  return asked;
}

FileTransferModel::FileTransferModel(SessionContext& context, bridge::SessionId sessionId)
    : context_(context), session_id_(std::move(sessionId)), last_one_way_tip_(context.scheduler.now()) {
  confirmations_ = std::make_unique<OverwriteConfirmations>(
      context_, session_id_, batches_, [this](std::vector<int32_t> jobIds) { return cancelBatch(std::move(jobIds)); });
  confirmations_->onReady();
  operations_ = std::make_unique<FileOperations>(context_, *this, session_id_);
}

runtime::Task<void> FileTransferModel::cancelBatch(std::vector<int32_t> jobIds) {
  for (int32_t id : jobIds) {
    auto job = jobs_.find(id);
    if (job != jobs_.end() && job->second.state != JobState::kDone) {
      job->second.state = JobState::kCancelled;
      job->second.err = "cancel";
    }
  }
  notifyJobs();
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  // Each job is asked for in turn; one that fails does not keep the others running.
  for (int32_t id : jobIds) {
    std::weak_ptr<bool> alive = alive_;
    auto cancelled = co_await core->sessionCancelJob(session_id_, id);
    if (alive.expired()) co_return;
    if (!cancelled) {
      log("Failed to cancel transfer job " + std::to_string(id) + " in conflict batch: " + cancelled.error().message);
    }
  }
}

FileTransferModel::~FileTransferModel() {
  *alive_ = false;
  confirmations_->close();
}

runtime::Task<ListingResult> FileTransferModel::readLocalDir(std::string path, bool showHidden) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return velmora::err(std::string("no core"));
  auto text = co_await core->sessionReadLocalDirSync(session_id_, path, showHidden);
  if (!text) co_return velmora::err(text.error().message);
  auto decoded = decodeDirectoryListing(*text, EntryNames::kChildren, false);
  if (!decoded) co_return velmora::err(decoded.error());
  co_return std::move(decoded->listing);
}

runtime::Task<ListingResult> FileTransferModel::readRemoteDir(std::string path, bool windowsSide, bool showHidden) {
  const std::string asked = remoteRequestPath(path, windowsSide);
  runtime::Completer<ListingResult> done(context_.scheduler);
  runtime::Task<ListingResult> result = done.task();
  auto found = remote_.find(asked);
  if (found != remote_.end()) {
    // The same listing shares the pending answer; the other flag asks again once that one has ended.
    (found->second.showHidden == showHidden ? found->second.waiters : found->second.deferred).push_back(done);
  } else {
    Waiting& waiting = remote_[asked];
    waiting.showHidden = showHidden;
    waiting.windowsSide = windowsSide;
    waiting.waiters.push_back(done);
    askRemote(asked, waiting);
  }
  co_return co_await std::move(result);
}

void FileTransferModel::askRemote(const std::string& asked, Waiting& waiting) {
  waiting.generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  waiting.timeout = runtime::ScopedTimer(context_.scheduler.post_after(kRemoteListingTimeout, [this, alive, asked] {
    if (!alive.expired()) finishRemote(asked, velmora::err(std::string(kTimeout)));
  }));
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) {
    context_.scheduler.post([this, alive, asked] {
      if (!alive.expired()) finishRemote(asked, velmora::err(std::string("no core")));
    });
    return;
  }
  runtime::start_detached([](FileTransferModel* self, std::weak_ptr<bool> living, std::string path,
                             runtime::Task<bridge::CoreResult<void>> call) -> runtime::Task<void> {
    auto answered = co_await std::move(call);
    if (!answered && !living.expired()) self->finishRemote(path, velmora::err(answered.error().message));
  }(this, alive, asked, core->sessionReadRemoteDir(session_id_, asked, waiting.showHidden)));
}

void FileTransferModel::finishRemote(const std::string& asked, const ListingResult& result) {
  auto found = remote_.find(asked);
  if (found == remote_.end()) return;
  Waiting waiting = std::move(found->second);
  remote_.erase(found);
  waiting.timeout.cancel();
  for (auto& waiter : waiting.waiters) waiter.complete(result);
  if (waiting.deferred.empty()) return;
  if (waiting.generation != generation_) {
    for (auto& waiter : waiting.deferred) waiter.complete(velmora::err(std::string(kCancelled)));
    return;
  }
  Waiting& again = remote_[asked];
  again.showHidden = !waiting.showHidden;
  again.windowsSide = waiting.windowsSide;
  again.waiters = std::move(waiting.deferred);
  askRemote(asked, again);
}

void FileTransferModel::sessionChanged() {
  ++generation_;
  std::map<std::string, Waiting> pending = std::move(remote_);
  remote_.clear();
  for (auto& [path, waiting] : pending) {
    waiting.timeout.cancel();
    for (auto& waiter : waiting.waiters) waiter.complete(velmora::err(std::string(kCancelled)));
    for (auto& waiter : waiting.deferred) waiter.complete(velmora::err(std::string(kCancelled)));
  }
}

runtime::Task<ListingResult> FileTransferModel::readDirToRemove(int32_t actId, std::string path, bool isRemote,
                                                                bool windowsSide) {
  if (removals_.count(actId) != 0) co_return velmora::err("a removal listing for " + std::to_string(actId) + " is pending");
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return velmora::err(std::string("no core"));
  runtime::Completer<ListingResult> done(context_.scheduler);
  runtime::Task<ListingResult> result = done.task();
  Removal& removal = removals_.emplace(actId, Removal{done, path, windowsSide, {}}).first->second;
  std::weak_ptr<bool> alive = alive_;
  removal.timeout = runtime::ScopedTimer(context_.scheduler.post_after(kRemovalListingTimeout, [this, alive, actId] {
    if (!alive.expired()) finishRemoval(actId, velmora::err(std::string(kTimeout)));
  }));
  auto answered = co_await core->sessionReadDirToRemoveRecursive(session_id_, actId, path, isRemote, true);
  if (!answered) finishRemoval(actId, velmora::err(answered.error().message));
  co_return co_await std::move(result);
}

void FileTransferModel::finishRemoval(int64_t actId, const ListingResult& result) {
  auto found = removals_.find(actId);
  if (found == removals_.end()) return;
  runtime::Completer<ListingResult> waiter = found->second.waiter;
  removals_.erase(found);
  waiter.complete(result);
}

runtime::Task<EmptyDirsResult> FileTransferModel::readLocalEmptyDirs(std::string path, bool includeHidden) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return velmora::err(std::string("no core"));
  auto text = co_await core->sessionReadLocalEmptyDirsRecursiveSync(session_id_, path, includeHidden);
  if (!text) co_return velmora::err(text.error().message);
  co_return decodeEmptyDirs(*text);
}

runtime::Task<EmptyDirsResult> FileTransferModel::readRemoteEmptyDirs(std::string path, bool includeHidden) {
  if (empty_dirs_.count(path) != 0) co_return velmora::err("empty directories of " + path + " are being read");
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return velmora::err(std::string("no core"));
  runtime::Completer<EmptyDirsResult> done(context_.scheduler);
  runtime::Task<EmptyDirsResult> result = done.task();
  EmptyDirs& pending = empty_dirs_.emplace(path, EmptyDirs{done, {}}).first->second;
  std::weak_ptr<bool> alive = alive_;
  pending.timeout = runtime::ScopedTimer(context_.scheduler.post_after(kRemovalListingTimeout, [this, alive, path] {
    if (!alive.expired()) finishEmptyDirs(path, velmora::err(std::string("Failed to read empty dirs, timeout")));
  }));
  auto answered = co_await core->sessionReadRemoteEmptyDirsRecursiveSync(session_id_, path, includeHidden);
  if (!answered) finishEmptyDirs(path, velmora::err(answered.error().message));
  co_return co_await std::move(result);
}

void FileTransferModel::finishEmptyDirs(const std::string& path, const EmptyDirsResult& result) {
  auto found = empty_dirs_.find(path);
  if (found == empty_dirs_.end()) return;
  runtime::Completer<EmptyDirsResult> waiter = found->second.waiter;
  empty_dirs_.erase(found);
  waiter.complete(result);
}

void FileTransferModel::handleEmptyDirs(std::optional<std::string_view> value) {
  if (!value) return;
  const Json answer = Json::parse(*value, nullptr, false);
  auto path = answer.is_object() ? answer.find("path") : answer.end();
  auto dirs = answer.is_object() ? answer.find("empty_dirs") : answer.end();
  if (path == answer.end() || !path->is_string() || dirs == answer.end()) {
    log("empty_dirs: the answer names no path and no empty directories");
    return;
  }
  auto decoded = decodeEmptyDirs(dirs->dump());
  if (!decoded) {
    log("empty_dirs: " + decoded.error());
    return;
  }
  finishEmptyDirs(path->get<std::string>(), std::move(*decoded));
}

void FileTransferModel::sendFiles(int32_t actId, const std::string& path, const std::string& to, bool includeHidden,
                                  bool isRemote, bool isDir) {
  if (jobs_.count(actId) == 0) job_order_.push_back(actId);
  TransferJob& job = jobs_[actId];
  job = TransferJob{};
  job.id = actId;
  job.isRemote = isRemote;
  job.path = path;
  job.to = to;
  next_job_id_ = std::max(next_job_id_, actId + 1);
  batches_.registerBatch({actId});
  notifyJobs();
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionSendFiles(session_id_, actId, path, to, 0, includeHidden, isRemote, isDir));
  }
}

void FileTransferModel::cancelJob(int32_t actId) {
  batches_.unregisterJob(actId);
  auto found = jobs_.find(actId);
  if (found != jobs_.end()) {
    found->second.state = JobState::kCancelled;
    notifyJobs();
  }
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->sessionCancelJob(session_id_, actId));
}

void FileTransferModel::resumeJob(int32_t actId) {
  auto found = jobs_.find(actId);
  if (found == jobs_.end()) {
    log("jobId " + std::to_string(actId) + " is not exists");
    return;
  }
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->sessionResumeJob(session_id_, actId, found->second.isRemote));
  }
  found->second.state = JobState::kInProgress;
  notifyJobs();
}

runtime::Task<void> FileTransferModel::loadLastJob(std::string value) {
  log("load last job: " + value);
  const Json job = Json::parse(value, nullptr, false);
  if (job.is_discarded() || !job.is_object()) co_return;
  auto text = [&](const char* key) {
    auto found = job.find(key);
    return found != job.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto found = job.find(key);
    return found != job.end() && found->is_boolean() && found->get<bool>();
  };
  const std::string remote = text("remote");
  const std::string local = text("to");
  const bool isRemote = flag("is_remote");
  int32_t fileNum = 0;
  if (auto found = job.find("file_num"); found != job.end() && found->is_number_integer()) {
    fileNum = static_cast<int32_t>(found->get<int64_t>());
  }
  auto id_field = job.find("id");
  const bool autoStart = flag("auto_start") && id_field != job.end() && id_field->is_number_integer() &&
                         id_field->get<int64_t>() >= 0 && id_field->get<int64_t>() <= INT32_MAX;
  const int32_t id = autoStart ? static_cast<int32_t>(id_field->get<int64_t>()) : nextJobId();
  if (!autoStart) {
    if (jobs_.count(id) == 0) job_order_.push_back(id);
    TransferJob& row = jobs_[id];
    row = TransferJob{};
    row.id = id;
    row.isRemote = isRemote;
    row.fileNum = fileNum;
    row.path = isRemote ? remote : local;
    row.state = JobState::kPaused;
    notifyJobs();
  }
  batches_.registerBatch({id});
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  const bridge::SessionId sessionId = session_id_;
  auto added = co_await core->sessionAddJob(sessionId, id, isRemote ? remote : local, isRemote ? local : remote,
                                            fileNum, flag("show_hidden"), isRemote);
  if (alive.expired()) co_return;
  if (!added) log("session_add_job failed: " + added.error().message);
  if (autoStart) (void)co_await core->sessionResumeJob(sessionId, id, isRemote);
}

void FileTransferModel::updateFolderFiles(std::string_view info) {
  const Json decoded = Json::parse(info, nullptr, false);
  log("update folder files: " + (decoded.is_discarded() ? std::string(info) : decoded.dump()));
  if (decoded.is_discarded() || !decoded.is_object()) return;
  auto id = decoded.find("id");
  if (id == decoded.end() || !id->is_number_integer()) return;
  auto row = jobs_.find(static_cast<int32_t>(id->get<int64_t>()));
  if (row == jobs_.end()) return;
  if (auto n = decoded.find("num_entries"); n != decoded.end() && n->is_number()) {
    // The peer's number may not fit a count (a float beyond 64 bits, a huge unsigned one): such a count is ignored.
    const double count = n->get<double>();
    if (std::isfinite(count) && std::fabs(count) < 9e18) {
      row->second.fileCount = n->is_number_float() ? static_cast<int64_t>(count) : n->get<int64_t>();
    }
  }
  if (auto size = decoded.find("total_size"); size != decoded.end() && size->is_number()) {
    const double total = size->get<double>();
    if (std::isfinite(total) && std::fabs(total) < 9e18) row->second.totalSize = static_cast<int64_t>(total);
  }
  notifyJobs();
}

bool FileTransferModel::isLikelyRemoteHomeResponse(const std::string& path) const {
  if (remote_.empty()) return true;
  return remote_.size() == 1 && remote_.count("") == 1 && remote_.count(path) == 0;
}

void FileTransferModel::handleFileDir(std::optional<std::string_view> value, std::optional<std::string_view> isLocal) {
  if (!value || !isLocal) return;
  const bool remote = *isLocal == "false";
  // Which request the answer is for decides how its names are read.
  auto head = decodeDirectoryListing(*value, EntryNames::kBelow, false);
  if (!head) {
    log("file_dir: " + head.error());
    return;
  }
  const int64_t id = head->listing.id;
  if (id >= 1) {
    auto removal = removals_.find(id);
    if (removal != removals_.end()) {
      auto decoded = decodeDirectoryListing(*value, EntryNames::kBelow, removal->second.windowsSide);
      for (const std::string& name : decoded->dropped) log("Dropped a listed name that leaves its directory: " + name);
      if (decoded->listing.path.empty()) decoded->listing.path = removal->second.path;
      finishRemoval(id, std::move(decoded->listing));
    }
    auto job = jobs_.find(static_cast<int32_t>(id));
    if (remote && job != jobs_.end()) {
      job->second.fileCount = static_cast<int64_t>(head->listing.entries.size());
      int64_t total = 0;
      for (const FileEntry& entry : head->listing.entries) total += entry.size;
      job->second.totalSize = total;
      notifyJobs();
    }
    return;
  }
  if (!remote) return;
  const std::string path = head->listing.path;
  if (path.empty()) return;
  const bool likelyHome = isLikelyRemoteHomeResponse(path);
  std::weak_ptr<bool> alive = alive_;
  const std::size_t count = remote_listing_listeners_.size();
  for (std::size_t i = 0; i < count && !alive.expired(); ++i) remote_listing_listeners_[i](*value, likelyHome);
  if (alive.expired()) return;
  std::string asked = path;
  if (remote_.count(path) == 0) {
    // The home directory answers the listing of the empty path, while that one is the only one pending.
    if (remote_.count("") == 0 || !likelyHome) return;
    asked = "";
  }
  auto decoded = decodeDirectoryListing(*value, EntryNames::kChildren, remote_[asked].windowsSide);
  for (const std::string& name : decoded->dropped) log("Dropped a listed name that leaves its directory: " + name);
  if (asked.empty() && !remote_home_) remote_home_ = decoded->listing.path;
  finishRemote(asked, std::move(decoded->listing));
}

void FileTransferModel::handleJobProgress(std::string_view jobId, std::string_view fileNum,
                                          std::string_view finishedSize, std::string_view speed) {
  auto id = integer_of(jobId);
  if (!id) return;
  auto job = jobs_.find(static_cast<int32_t>(*id));
  if (job == jobs_.end()) return;
  auto n = integer_of(fileNum);
  auto rate = real_of(speed);
  auto size = integer_of(finishedSize);
  if (!n || !rate || !size) {
    log("Failed to tryUpdateJobProgress, evt: id " + std::string(jobId) + " file_num " + std::string(fileNum));
    return;
  }
  job->second.fileNum = *n;
  job->second.speed = *rate;
  job->second.finishedSize = *size;
  job->second.hasReport = true;
  notifyJobs();
}

bool FileTransferModel::handleJobDone(std::string_view jobId, std::optional<std::string_view> fileNum,
                                      std::string_view speed) {
  // A removal step waits for its own job's word.
  completeJobResult(integer_of(jobId),
                    nlohmann::json{{"name", "job_done"}, {"id", std::string(jobId)},
                                   {"file_num", fileNum ? nlohmann::json(std::string(*fileNum)) : nlohmann::json()}});
  const int32_t id = static_cast<int32_t>(integer_of(jobId).value_or(-1));
  auto job = jobs_.find(id);
  if (job == jobs_.end()) {
    batches_.unregisterJob(id);
    return true;
  }
  TransferJob& row = job->second;
  row.hasReport = true;
  switch (row.type) {
    case JobType::kDeleteFile:
      row.state = JobState::kDone;
      break;
    case JobType::kDeleteDir: {
      const std::optional<int64_t> n = integer_of(fileNum.value_or("0"));
      if (n) {
        if (*n < row.fileNum) return true;
        row.fileNum = *n;
        if (*n >= row.fileCount - 1) row.state = JobState::kDone;
      }
      break;
    }
    case JobType::kTransfer:
      if (!fileNum) {
        row.fileNum = 0;
        row.speed = 0;
      } else {
        if (auto n = integer_of(*fileNum)) row.fileNum = *n;
        row.speed = real_of(speed).value_or(0);
      }
      row.state = JobState::kDone;
      break;
  }
  const bool ended = row.state == JobState::kDone || row.state == JobState::kError;
  const bool refresh = row.type != JobType::kDeleteDir || row.state == JobState::kDone;
  notifyJobs();
  if (ended) batches_.unregisterJob(id);
  return refresh;
}

void FileTransferModel::handleJobError(std::string_view jobId, std::string_view error,
                                       std::optional<std::string_view> fileNum) {
  auto id = integer_of(jobId);
  std::string err(error);
  if (!id) {
    log("Ignore job error with invalid id: " + std::string(jobId) + " err " + err);
    return;
  }
  if (err.empty()) err = "Unknown error";
  if (removals_.count(*id) != 0) {
    finishRemoval(*id, velmora::err(err));
  } else if (*id == 0 && remote_.size() == 1) {
    finishRemote(remote_.begin()->first, velmora::err(err));
  }
  const int32_t key = static_cast<int32_t>(*id);
  auto job = jobs_.find(key);
  if (job == jobs_.end()) {
    batches_.unregisterJob(key);
  } else if ((job->second.state == JobState::kDone || job->second.state == JobState::kCancelled) &&
             job->second.err == "cancel") {
    return;  // already ended by the user; the core's late word changes nothing
  } else {
    TransferJob& row = job->second;
    row.state = JobState::kError;
    row.err = err;
    row.hasReport = true;
    // An absent or unreadable index keeps the row's own.
    const int64_t n = fileNum ? integer_of(*fileNum).value_or(row.fileNum) : row.fileNum;
    if (row.type == JobType::kTransfer) {
      row.fileNum = n;
      if (err == "skipped") {
        row.state = JobState::kDone;
        row.finishedSize = row.totalSize;
      }
    } else {
      completeJobResult(id, nlohmann::json{{"name", "job_error"}, {"id", std::string(jobId)}, {"err", err},
                                       {"file_num", fileNum ? nlohmann::json(std::string(*fileNum)) : nlohmann::json()}});
      if (row.type == JobType::kDeleteDir) row.fileNum = n;
    }
    notifyJobs();
    batches_.unregisterJob(key);
  }
  if (err == "one-way-file-transfer-tip" && oneWayTip &&
      context_.scheduler.now() - last_one_way_tip_ > kOneWayTipInterval) {
    last_one_way_tip_ = context_.scheduler.now();
    oneWayTip(err);
  }
  log("jobError id " + std::string(jobId) + " err " + err);
}

int32_t FileTransferModel::nextJobId() {
  std::string failure = "no core";
  if (bridge::ParlaneImpl* core = context_.core()) {
    auto answer = core->mainGetCommonSync("transfer-job-id");
    if (answer) {
      auto id = integer_of(*answer);
      // Ids travel as 32-bit integers: one outside is a failed read.
      if (id && *id >= 0 && *id <= INT32_MAX) {
        local_job_counter_ = std::max(local_job_counter_, static_cast<int32_t>(*id));
        return static_cast<int32_t>(*id);
      }
      failure = "not an id: " + *answer;
    } else {
      failure = answer.error().message;
    }
  }
  log("Failed to get transfer job id: " + failure);
  // Above every id seen (the core's may have come before), never one a row holds.
  int32_t id = std::max(local_job_counter_, next_job_id_ - 1);
  do {
    if (id == INT32_MAX) id = 0;
    ++id;
  } while (jobs_.count(id) != 0);
  local_job_counter_ = id;
  return id;
}

TransferJob& FileTransferModel::addRow(JobType type, const std::string& path, int64_t size, bool isRemote,
                                       JobState state) {
  const int32_t id = nextJobId();
  if (jobs_.count(id) == 0) job_order_.push_back(id);
  TransferJob& row = jobs_[id];
  row = TransferJob{};
  row.type = type;
  row.id = id;
  row.path = path;
  row.totalSize = size;
  row.isRemote = isRemote;
  row.state = state;
  next_job_id_ = std::max(next_job_id_, id + 1);
  return row;
}

int32_t FileTransferModel::addTransferJob(const std::string& path, int64_t size, bool isRemote, int64_t fileCount) {
  TransferJob& row = addRow(JobType::kTransfer, path, size, isRemote, JobState::kInProgress);
  row.fileCount = fileCount;
  const int32_t id = row.id;
  notifyJobs();
  return id;
}

int32_t FileTransferModel::addDeleteFileJob(const std::string& path, int64_t size, bool isRemote) {
  const int32_t id = addRow(JobType::kDeleteFile, path, size, isRemote, JobState::kNone).id;
  notifyJobs();
  return id;
}

int32_t FileTransferModel::addDeleteDirJob(const std::string& path, int64_t size, bool isRemote, int64_t fileCount) {
  TransferJob& row = addRow(JobType::kDeleteDir, path, size, isRemote, JobState::kNone);
  row.fileCount = fileCount;
  const int32_t id = row.id;
  notifyJobs();
  return id;
}

void FileTransferModel::updateJobStatus(int32_t actId, std::optional<int64_t> fileNum, std::optional<JobState> state) {
  auto found = jobs_.find(actId);
  if (found == jobs_.end()) return;
  found->second.hasReport = true;
  if (fileNum) found->second.fileNum = *fileNum;
  found->second.err = "cancel";
  found->second.state = state.value_or(JobState::kError);
  notifyJobs();
}

std::vector<const TransferJob*> FileTransferModel::jobRows() const {
  std::vector<const TransferJob*> rows;
  for (int32_t id : job_order_) {
    if (auto found = jobs_.find(id); found != jobs_.end()) rows.push_back(&found->second);
  }
  return rows;
}

void FileTransferModel::removeJobRow(int32_t actId) {
  jobs_.erase(actId);
  job_order_.erase(std::remove(job_order_.begin(), job_order_.end(), actId), job_order_.end());
  notifyJobs();
  cancelJob(actId);
}

void FileTransferModel::requestPaneRefresh() {
  const std::size_t count = refresh_listeners_.size();
  for (std::size_t i = 0; i < count; ++i) refresh_listeners_[i]();
}

void FileTransferModel::notifyJobs() {
  // A listener may add one of its own while it runs; the ones present now are called.
  const std::size_t count = jobs_listeners_.size();
  for (std::size_t i = 0; i < count; ++i) jobs_listeners_[i]();
}

runtime::Task<velmora::Result<nlohmann::json, std::string>> FileTransferModel::nextJobResult(int32_t jobId) {
  if (job_result_) co_return velmora::err(std::string("Already start listen"));
  runtime::Completer<velmora::Result<nlohmann::json, std::string>> done(context_.scheduler);
  auto result = done.task();
  job_result_.emplace(ResultWaiter{done, {}, jobId});
  std::weak_ptr<bool> alive = alive_;
  job_result_->timeout = runtime::ScopedTimer(context_.scheduler.post_after(kJobResultTimeout, [this, alive] {
    if (!alive.expired()) completeJobResult(std::nullopt, velmora::err(std::string("Time out")));
  }));
  co_return co_await std::move(result);
}

void FileTransferModel::completeJobResult(std::optional<int64_t> jobId,
                                          velmora::Result<nlohmann::json, std::string> result) {
  if (!job_result_) return;
  if (result && jobId != job_result_->jobId) return;
  ResultWaiter waiting = std::move(*job_result_);
  job_result_.reset();
  waiting.timeout.cancel();
  waiting.waiter.complete(std::move(result));
}

std::string jobDisplay(const TransferJob& job, const std::function<std::string(const std::string&)>& tr) {
  const bool ended_by_user = job.err == "cancel";
  if (job.type == JobType::kTransfer && (job.state == JobState::kDone || job.state == JobState::kCancelled)) {
    if (ended_by_user) return tr("Cancel");
    if (job.err == "skipped") return tr("Skipped");
  }
  if (job.type == JobType::kDeleteFile && ended_by_user) return tr("Cancel");
  switch (job.state) {
    case JobState::kNone: return tr("Waiting");
    case JobState::kInProgress: return tr("Transfer file");
    case JobState::kDone: return tr("Finished");
    case JobState::kError: return tr("Error");
    case JobState::kCancelled: return tr("Cancel");
    case JobState::kPaused: return "";
  }
  return "";
}

std::string jobStatus(const TransferJob& job, const std::function<std::string(const std::string&)>& tr) {
  int64_t shown = std::min(job.hasReport ? job.fileNum + 1 : job.fileNum, job.fileCount);
  int64_t finished = job.finishedSize;
  if (job.state == JobState::kDone) {
    shown = job.fileCount;
    finished = job.totalSize;
  }
  const std::string count = std::to_string(shown) + "/" + std::to_string(job.fileCount) + " files";
  const std::string total = job.totalSize < 1 ? "" : common::readableFileSize(static_cast<double>(job.totalSize));
  const std::string progress = job.totalSize < 1 || finished < 1
                                   ? ""
                                   : common::readableFileSize(static_cast<double>(finished)) + " / " +
                                         common::readableFileSize(static_cast<double>(job.totalSize));
  auto append = [](std::string& to, const std::string& piece, const char* separator) {
    if (piece.empty()) return;
    if (!to.empty()) to += separator;
    to += piece;
  };
  std::string status;
  switch (job.type) {
    case JobType::kDeleteFile:
      return jobDisplay(job, tr);
    case JobType::kDeleteDir:
      if (job.state == JobState::kDone || job.state == JobState::kError) status = jobDisplay(job, tr);
      append(status, count, " ");
      append(status, total, ", ");
      return status;
    case JobType::kTransfer:
      if (job.state != JobState::kInProgress && job.state != JobState::kNone) status = jobDisplay(job, tr);
      append(status, count, ", ");
      if (job.state != JobState::kInProgress) append(status, total, ", ");
      if (job.state == JobState::kInProgress) append(status, progress, ", ");
      return status;
  }
  return status;
}

std::string jobPercentText(const TransferJob& job) {
  const double fraction =
      job.totalSize < 1 ? 0.0 : static_cast<double>(job.finishedSize) / static_cast<double>(job.totalSize);
  return std::to_string(static_cast<int64_t>(std::llround(fraction * 100))) + "%";
}

}  // namespace velmora::ui::models
