#pragma once
// Files that already exist at a transfer's destination: the batches of jobs started together, the decision the user
// takes once for the rest of a batch ("Do this for all conflicts"), and the queue that answers the core's
// "override_file_confirm" events one at a time (a dialog for the first, the carried decision for the next ones of
// the same batch; Cancel cancels the whole batch). UI thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class TransferConflictBatches {
 public:
  // One new batch of these jobs; an empty list takes no batch id.
  void registerBatch(const std::vector<int32_t>& jobIds);
  // The job leaves its batch; the remembered decision goes with the batch's last job.
  void unregisterJob(int32_t jobId);
  bool hasJob(int32_t jobId) const { return batch_of_job_.count(jobId) != 0; }
  std::optional<int64_t> batchOf(int32_t jobId) const;
  // Remembers a decision (true overwrite, none skip) for the job's batch.
  void remember(int32_t jobId, std::optional<bool> decision);
  std::optional<int64_t> rememberedBatch() const { return remembered_batch_; }
  std::optional<bool> rememberedOverride(std::optional<int64_t> batch) const;
  // Takes every job of the job's batch (the job alone when it has none) out of the batches, in id order.
  std::vector<int32_t> takeBatchOf(int32_t jobId);

 private:
  int64_t next_batch_id_ = 1;
  std::map<int32_t, int64_t> batch_of_job_;
  std::optional<int64_t> remembered_batch_;
  std::optional<bool> remembered_override_;
};

// What the overwrite dialog closed with: OK (true), Skip (none) or Cancel (false), and its "for all" box.
struct OverwriteAnswer {
  std::optional<bool> decision;
  bool forAll = false;
};

// The overwrite dialog in the session's dialog stack: the conflicting path, the identical-file note when the two
// files are the same, and, with showCheckbox, the "Do this for all conflicts" box; Cancel, Skip and OK.
runtime::Task<OverwriteAnswer> showFileConfirmDialog(common::DialogEnvironment& env,
                                                     common::OverlayDialogManager& manager, std::string title,
                                                     std::string content, bool showCheckbox, bool isIdentical);

class OverwriteConfirmations {
 public:
  // Shows the overwrite dialog: title, the conflicting path, whether the two files are the same. Without one, every
  // conflict counts as Skip.
  using Dialog = std::function<runtime::Task<OverwriteAnswer>(std::string title, std::string path, bool isIdentical)>;
  // Cancels the jobs of a batch (their rows and the core).
  using CancelBatch = std::function<runtime::Task<void>(std::vector<int32_t> jobIds)>;
  static constexpr std::chrono::milliseconds kTick{100};

  OverwriteConfirmations(SessionContext& context, bridge::SessionId sessionId, TransferConflictBatches& batches,
                         CancelBatch cancel);
  OverwriteConfirmations(const OverwriteConfirmations&) = delete;
  OverwriteConfirmations& operator=(const OverwriteConfirmations&) = delete;

  Dialog dialog;

  // Starts the queue's 100 ms tick (again after a reconnect: the tick is replaced, never doubled).
  void onReady();
  void close();
  // An "override_file_confirm" event; one for a job outside every batch is dropped with a log line.
  void queue(Json event);

 private:
  void tick();
  runtime::Task<void> drain();
  void preConsume(const Json& event);
  runtime::Task<void> confirm(Json event, std::optional<bool> decision, bool skip);
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  bridge::SessionId session_id_;
  TransferConflictBatches& batches_;
  CancelBatch cancel_;
  std::deque<Json> events_;
  runtime::ScopedTimer timer_;
  std::optional<int64_t> current_batch_;
  std::optional<bool> override_confirm_;
  bool skip_ = false;
  bool overwrite_for_all_ = false;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::models
