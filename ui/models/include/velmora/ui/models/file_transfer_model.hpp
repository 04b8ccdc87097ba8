#pragma once
// The file side of a file-transfer session: directory listings of both sides as the file manager reads them, the
// remote listings that wait for the core's "file_dir" answers, and the transfer jobs that the core reports through
// "job_progress", "job_done" and "job_error". Listings come from the peer: an entry whose name would reach outside
// the listed directory ("..", a separator, an absolute path) is dropped before anybody joins it to a path.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/transfer_conflicts.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

struct FileEntry {
  int entryType = 4;  // below 3: a directory; 3: a drive; 4 and above: a file
  int64_t modifiedTime = 0;
  std::string name;
  int64_t size = 0;
  bool isDirectory() const { return entryType < 3; }
  bool isDrive() const { return entryType == 3; }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct DirectoryListing {
  int64_t id = 0;  // 0 for ordinary listings; the act id of a removal listing
  std::string path;
  std::vector<FileEntry> entries;
  friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
};

// How the names of a listing relate to its path: the children of the directory (one name each), or every file
// below it (relative paths, as a removal listing names them).
enum class EntryNames { kChildren, kBelow };

struct DecodedListing {
  DirectoryListing listing;
  std::vector<std::string> dropped;  // names that would leave the listed directory
};

// Reads a listing's JSON text. Fails on text that is not a JSON object or whose fields have the wrong types; an
// entry without a type counts as a file. `windowsSide`: that side's paths use "\" as well as "/".
velmora::Result<DecodedListing, std::string> decodeDirectoryListing(std::string_view text, EntryNames names,
                                                                    bool windowsSide);
// Whether `name` stays inside the directory it is listed in.
bool isNameInside(std::string_view name, EntryNames names, bool windowsSide);
// `dir` joined with `name` by the rules of its side.
std::string joinPath(const std::string& dir, const std::string& name, bool windowsSide);
// The parts of a path by the rules of its side: its root first when it has one ("/"; "C:\", "C:" or "\" and the
// "\\server\share\" of a network path on a Windows side, where "/" counts as "\"), then each name, empty ones left out.
std::vector<std::string> splitPath(const std::string& path, bool windowsSide);
// The location bar's breadcrumb of a directory: each part with the path it opens (the parts joined up to it). A
// Windows side's list of drives ("/") is the one item "This PC"; an empty path has none.
struct BreadcrumbItem {
  std::string label;
  std::string path;
  bool thisPc = false;
  friend bool operator==(const BreadcrumbItem&, const BreadcrumbItem&) = default;
};
std::vector<BreadcrumbItem> pathBreadcrumb(const std::string& path, bool windowsSide);
// The path a remote listing asks the core for: a Windows side gets "/C:" as "C:\".
std::string remoteRequestPath(const std::string& path, bool windowsSide);

enum class JobType { kTransfer, kDeleteFile, kDeleteDir };
// kNone: waiting for its first step (a removal before its first answer). kCancelled: ended with its batch.
enum class JobState { kNone, kInProgress, kPaused, kDone, kError, kCancelled };

struct TransferJob {
  JobType type = JobType::kTransfer;
  int32_t id = 0;
  bool isRemote = false;  // the source (or the side removed from) is the remote side
  bool hasReport = false;  // the core reported on the job, or it was ended here; the file index shows one higher
  std::string path;  // the row's name: the full path of the entry the job was made for
  std::string to;
  JobState state = JobState::kInProgress;
  int64_t fileNum = 0;
  int64_t fileCount = 0;
  int64_t totalSize = 0;
  int64_t finishedSize = 0;
  double speed = 0;
  std::string err;
};

// The job list's texts of a row, translated by `tr`: the state word, the status line and the percentage. The
// status of a finished row counts every file and all its bytes.
std::string jobDisplay(const TransferJob& job, const std::function<std::string(const std::string&)>& tr);
std::string jobStatus(const TransferJob& job, const std::function<std::string(const std::string&)>& tr);
std::string jobPercentText(const TransferJob& job);

using ListingResult = velmora::Result<DirectoryListing, std::string>;
// The paths of the empty directories below a directory.
using EmptyDirsResult = velmora::Result<std::vector<std::string>, std::string>;

// Reads the paths of a JSON list of directory listings (only each listing's "path" is used).
EmptyDirsResult decodeEmptyDirs(std::string_view text);

class FileOperations;

class FileTransferModel {
 public:
  // How long a remote listing, and a removal listing, may wait for its answer.
  static constexpr std::chrono::milliseconds kRemoteListingTimeout{30000};
  static constexpr std::chrono::milliseconds kRemovalListingTimeout{2000};

  FileTransferModel(SessionContext& context, bridge::SessionId sessionId);
  FileTransferModel(const FileTransferModel&) = delete;
  FileTransferModel& operator=(const FileTransferModel&) = delete;
  ~FileTransferModel();

  // A listing of the local side (decoded at once).
  runtime::Task<ListingResult> readLocalDir(std::string path, bool showHidden);
  // A listing of the remote side: one core call per path while it is pending (a request with the other
  // show-hidden flag waits for it to end and then asks again); fails after 30 s.
  runtime::Task<ListingResult> readRemoteDir(std::string path, bool windowsSide, bool showHidden);
  // The listing of every file below a directory before it is removed (showHidden always true); fails after 2 s.
  runtime::Task<ListingResult> readDirToRemove(int32_t actId, std::string path, bool isRemote, bool windowsSide);
  // The empty directories below a local directory, and below a remote one (answered by "empty_dirs"; fails after
  // 2 s, and at once while the same path is pending).
  runtime::Task<EmptyDirsResult> readLocalEmptyDirs(std::string path, bool includeHidden);
  runtime::Task<EmptyDirsResult> readRemoteEmptyDirs(std::string path, bool includeHidden);
  // The session reconnected: every pending remote listing fails.
  void sessionChanged();

  // A transfer: its job row and the core call.
  void sendFiles(int32_t actId, const std::string& path, const std::string& to, bool includeHidden, bool isRemote,
                 bool isDir);
  // A fresh job id: the core's process-wide "transfer-job-id", or, when the core cannot give one, this model's own
  // counter (logged), which goes on above every id seen so far and skips the ids of the rows.
  int32_t nextJobId();
  // New rows at the end of the list; each takes a fresh id, which it returns. A transfer of one file counts that
  // file (`fileCount` 1); a folder's count comes from the core's totals.
  int32_t addTransferJob(const std::string& path, int64_t size, bool isRemote, int64_t fileCount = 0);
  int32_t addDeleteFileJob(const std::string& path, int64_t size, bool isRemote);
  int32_t addDeleteDirJob(const std::string& path, int64_t size, bool isRemote, int64_t fileCount);
  // Marks a row as ended here by the user: err "cancel", the given state (error when none), the file index when
  // given.
  void updateJobStatus(int32_t actId, std::optional<int64_t> fileNum, std::optional<JobState> state);
  // The rows in the order they were made.
  std::vector<const TransferJob*> jobRows() const;
  // The job list's Delete: the row goes at once, then the core is asked to cancel the job.
  void removeJobRow(int32_t actId);
  // Called after every change of a row or of the list.
  void addJobsListener(std::function<void()> listener) { jobs_listeners_.push_back(std::move(listener)); }
  // Called when a finished job asks both panes to read their directories again.
  void addRefreshListener(std::function<void()> listener) { refresh_listeners_.push_back(std::move(listener)); }
  void requestPaneRefresh();
  // The next "job_done", or "job_error" of a removal job, of the job `jobId` as an event with "id" and "file_num";
  // the words of other jobs (a transfer ending meanwhile) pass it by. Fails with "Time out" after 5 s and at once
  // with "Already start listen" while another waits.
  static constexpr std::chrono::milliseconds kJobResultTimeout{5000};
  runtime::Task<velmora::Result<nlohmann::json, std::string>> nextJobResult(int32_t jobId);
  // Shows the one-way transfer message ("custom-nocancel", "Error"); none when the session has no dialogs.
  std::function<void(const std::string& text)> oneWayTip;
  static constexpr std::chrono::milliseconds kOneWayTipInterval{3000};
  void cancelJob(int32_t actId);
  // Lets a paused row run again ("jobId <id> is not exists" when there is none).
  void resumeJob(int32_t actId);
  // A stored unfinished transfer of this peer ("load_last_job"'s "value"): a paused row to resume, or, marked for
  // auto start under an id of at least 0, the existing row's job resumed at once; in both cases a batch of its own
  // and the job registered with the core.
  runtime::Task<void> loadLastJob(std::string value);
  // A folder's file count and size ("update_folder_files"'s "info").
  void updateFolderFiles(std::string_view info);
  const std::map<int32_t, TransferJob>& jobs() const { return jobs_; }
  // The batches of jobs started together, and the queue answering the core's overwrite questions for them.
  TransferConflictBatches& conflictBatches() { return batches_; }
  OverwriteConfirmations& overwriteConfirmations() { return *confirmations_; }
  // Cancels the jobs of a batch: their rows end as cancelled, then the core cancels each in turn.
  runtime::Task<void> cancelBatch(std::vector<int32_t> jobIds);
  // The pane operations that change files (send, remove, rename, create).
  FileOperations& operations() { return *operations_; }
  // Expires when the model goes: a task that waited on the model checks it before going on.
  std::weak_ptr<bool> aliveToken() const { return alive_; }
  const std::optional<std::string>& remoteHome() const { return remote_home_; }
  std::size_t pendingRemoteListings() const { return remote_.size(); }
  // Whether a plain remote listing of `path` may be the core's answer to the read of the remote home (which comes
  // under the home's real path): when no remote read is pending, or when the only one is the read of "" and not
  // one of `path` itself.
  bool isLikelyRemoteHomeResponse(const std::string& path) const;
  // Hears every plain remote listing (its "value" text) before any read is completed with it, with the answer of
  // isLikelyRemoteHomeResponse for its path.
  void addRemoteListingListener(std::function<void(std::string_view value, bool likelyHome)> listener) {
    remote_listing_listeners_.push_back(std::move(listener));
  }

  // The session's events of the file side, by their fields ("value" and "is_local" absent: nullopt).
  void handleFileDir(std::optional<std::string_view> value, std::optional<std::string_view> isLocal);
  void handleJobProgress(std::string_view id, std::string_view fileNum, std::string_view finishedSize,
                         std::string_view speed = "0");
  // True when both panes should read their directories again.
  bool handleJobDone(std::string_view id, std::optional<std::string_view> fileNum, std::string_view speed = "0");
  void handleJobError(std::string_view id, std::string_view err, std::optional<std::string_view> fileNum = {});
  void handleEmptyDirs(std::optional<std::string_view> value);

 private:
  struct Waiting {
    std::vector<runtime::Completer<ListingResult>> waiters;
    std::vector<runtime::Completer<ListingResult>> deferred;  // asked with the other show-hidden flag
    bool showHidden = false;
    bool windowsSide = false;
    uint64_t generation = 0;
    runtime::ScopedTimer timeout;
  };

  void askRemote(const std::string& requestPath, Waiting& waiting);
  void finishRemote(const std::string& requestPath, const ListingResult& result);
  void finishRemoval(int64_t actId, const ListingResult& result);
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  bridge::SessionId session_id_;
  std::map<std::string, Waiting> remote_;  // by the path asked of the core
  struct Removal {
    runtime::Completer<ListingResult> waiter;
    std::string path;
    bool windowsSide = false;
    runtime::ScopedTimer timeout;
  };
  std::map<int64_t, Removal> removals_;
  struct EmptyDirs {
    runtime::Completer<EmptyDirsResult> waiter;
    runtime::ScopedTimer timeout;
  };
  std::map<std::string, EmptyDirs> empty_dirs_;  // by the path asked of the core
  void finishEmptyDirs(const std::string& path, const EmptyDirsResult& result);
  std::map<int32_t, TransferJob> jobs_;
  std::vector<int32_t> job_order_;
  std::vector<std::function<void()>> jobs_listeners_;
  std::vector<std::function<void()>> refresh_listeners_;
  std::vector<std::function<void(std::string_view, bool)>> remote_listing_listeners_;
  void notifyJobs();
  TransferJob& addRow(JobType type, const std::string& path, int64_t size, bool isRemote, JobState state);
  // Completes the waiting step when `jobId` is its job's, or with a failure whatever it waits for.
  void completeJobResult(std::optional<int64_t> jobId, velmora::Result<nlohmann::json, std::string> result);
  struct ResultWaiter {
    runtime::Completer<velmora::Result<nlohmann::json, std::string>> waiter;
    runtime::ScopedTimer timeout;
    int32_t jobId = 0;
  };
  std::optional<ResultWaiter> job_result_;
  int32_t local_job_counter_ = 0;  // the largest id handed out or seen from the core
  runtime::TimePoint last_one_way_tip_;
  std::optional<std::string> remote_home_;
  uint64_t generation_ = 0;
  int32_t next_job_id_ = 1;  // above every id a row was made under
  TransferConflictBatches batches_;
  std::unique_ptr<OverwriteConfirmations> confirmations_;
  std::unique_ptr<FileOperations> operations_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
