#pragma once
// CmFileModel: the connection manager's log of what file-transfer clients did to this computer's files:
// transfers both ways with their progress and speed, deletions, created folders and renames, one log per client,
// from the core's "cm_file_transfer_log" reports. New entries count as unread on the client's tab unless the user
// is looking at that client's side page. UI thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::models {

class FFI;

enum class CmJobState { none, inProgress, done, error, paused };
enum class CmFileAction { none, remoteToLocal, localToRemote, remove, createDir, rename };
// "CmFileAction." followed by the member's name.
std::string to_text(CmFileAction action);

struct CmFileLog {
  CmJobState state = CmJobState::none;
  int64_t id = 0;
  double speed = 0;  // bytes moved between the last two speed samples
  int64_t finishedSize = 0;
  int64_t totalSize = 0;
  CmFileAction action = CmFileAction::none;
  std::string path;
  std::string error;
  int64_t lastTransferred = 0;
  bool operator==(const CmFileLog&) const = default;

  // "Skipped" for a skipped transfer, else the state's text ("Waiting", "Transfer file", "Finished", "Error", or
  // empty for paused), untranslated.
  std::string display() const;
};

using CmFileLogList = runtime::Observable<std::vector<CmFileLog>>;

class CmFileModel {
 public:
  // A client's log keeps its newest entries only: a client names as many files as it likes.
  static constexpr std::size_t kMaxEntries = 10000;
  // The interval at which a transfer report is also a speed sample.
  static constexpr std::chrono::milliseconds kSpeedSampleInterval{1000};

  CmFileModel(SessionContext& context, std::weak_ptr<FFI> owner);
  CmFileModel(const CmFileModel&) = delete;
  CmFileModel& operator=(const CmFileModel&) = delete;
  ~CmFileModel();

  // The log the page shows: the selected client's, one event-loop turn after its tab was selected (an empty one
  // before). Its listeners also hear every transfer report.
  runtime::Observable<std::shared_ptr<CmFileLogList>> shownLog{std::make_shared<CmFileLogList>()};

  // The session event "cm_file_transfer_log".
  void onFileTransferLog(const Json& event);
  // The tab of client `connId` became the selected one: its log exists from now on and is shown on the next turn.
  void updateCurrentClientId(int64_t connId);
  // The client's log, or null before its tab was first selected.
  std::shared_ptr<CmFileLogList> logOf(int64_t connId) const;

 private:
  velmora::Result<void, std::string> onFileTransfer(const std::string& text);
  velmora::Result<void, std::string> onFileRemove(const std::string& text);
  velmora::Result<void, std::string> onDirCreate(const std::string& text);
  velmora::Result<void, std::string> onRename(const std::string& text);
  velmora::Result<void, std::string> dealOneJob(const Json& record, bool sample);
  // The client's log for a report, or null (logged) when its tab was never selected.
  std::shared_ptr<CmFileLogList> logForReport(int64_t connId);
  bool seen(int64_t connId) const;
  void addUnread(int64_t connId, int64_t removed = 0);

  SessionContext& context_;
  std::weak_ptr<FFI> owner_;
  std::map<int64_t, std::shared_ptr<CmFileLogList>> logs_by_client_;
  std::optional<int64_t> current_client_;
  std::optional<runtime::TimePoint> speed_clock_start_;
  std::chrono::milliseconds last_sample_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
