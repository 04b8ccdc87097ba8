/*
 * Asks the user what to do when a transfer would overwrite an existing file and passes the answer
 * on to the core. Events wait in a queue; a timer tick starts one drain, which handles them in
 * turn, so one question is open at a time. A decision has three values throughout: true
 * overwrites, false cancels, and empty skips. Jobs registered together form a batch, and an answer
 * given "for all" is remembered for that batch, so its later events are settled without asking,
 * even in a later drain.
 */
#include "velmora/ui/models/transfer_conflicts.hpp"

#include "conflict_question.hpp"
#include "velmora/base/decimal.hpp"
#include "velmora/ui/models/ffi_model.hpp"

namespace velmora::ui::models {

namespace {

// "id" and "file_num" may come as numbers or texts of numbers.
std::optional<int64_t> integer_field(const Json& event, const char* key) {
  return velmora::parse_decimal<int64_t>(text_field(event, key));
}

std::string decision_text(std::optional<bool> decision) {
  if (!decision) return "null";
  return *decision ? "true" : "false";
}

}  // namespace

namespace {

// kSkip has no branch in showFileConfirmDialog: it leaves the decision empty, the same as a dialog
// closed without a choice.
enum Choice : int { kCancel = 0, kSkip = 1, kOk = 2 };

// Made outside the coroutine below: GCC 12 mishandles lambdas that capture a coroutine's parameters.
std::function<common::CustomAlertDialog(common::DialogControls<int>&)> overwrite_dialog(
    common::DialogEnvironment* e, std::shared_ptr<bool> forAll, std::string title, std::string content,
    bool showCheckbox, bool isIdentical) {
  using namespace common;
  return [e, forAll, title, content, showCheckbox, isIdentical](DialogControls<int>& controls) {
    // The controls and the choice are copied into each callback, because the buttons are pressed
    // after this builder has returned.
    auto close_with = [controls](int choice) { return std::function<void()>([controls, choice] { controls.close(choice); }); };
    CustomAlertDialog d;
    d.title = row({icon("warning", 20), gap(0, 8), text(e->tr(title))});
    TextNode question;
    question.text = e->tr("This file exists, skip or overwrite this file?");
    question.weight = 700;
    Nodes body{question, text(content)};
    if (isIdentical) {
      TextNode tip;
      tip.text = e->tr("identical_file_tip");
      tip.weight = 500;
      body.push_back(gap(12));
      body.push_back(tip);
    }
    if (showCheckbox) body.push_back(detail::for_all_conflicts_box(*e, forAll, controls));
    d.content = detail::question_frame(std::move(body));
    d.actions = Nodes{dialogButton(*e, "Cancel", close_with(kCancel), "close", true),
                      dialogButton(*e, "Skip", close_with(kSkip), {}, true),
                      dialogButton(*e, "OK", close_with(kOk), "check")};
    d.onSubmit = close_with(kOk);
    d.onCancel = close_with(kCancel);
    return d;
  };
}

}  // namespace

runtime::Task<OverwriteAnswer> showFileConfirmDialog(common::DialogEnvironment& env,
                                                     common::OverlayDialogManager& manager, std::string title,
                                                     std::string content, bool showCheckbox, bool isIdentical) {
  // Shared between the checkbox and this coroutine, so the tick can still be read once the dialog
  // is gone.
  auto forAll = std::make_shared<bool>(false);
  auto builder = overwrite_dialog(&env, forAll, std::move(title), std::move(content), showCheckbox, isIdentical);
  auto showing = manager.show<int>(std::move(builder));
  auto shown = co_await showing;
  OverwriteAnswer answer;
  // The tick is taken whatever button was pressed, so Skip and Cancel can be "for all" too.
  answer.forAll = *forAll;
  // A dialog that could not be shown, or went without a choice, counts as Skip.
  if (shown && *shown) {
    if (**shown == kOk) answer.decision = true;
    if (**shown == kCancel) answer.decision = false;
  }
  co_return answer;
}

// Gives the jobs one fresh batch number. A job registered again moves to the new batch, and an
// empty list uses up no number.
void TransferConflictBatches::registerBatch(const std::vector<int32_t>& jobIds) {
  if (jobIds.empty()) return;
  const int64_t batch = next_batch_id_++;
  for (int32_t id : jobIds) batch_of_job_[id] = batch;
}

void TransferConflictBatches::unregisterJob(int32_t jobId) {
  auto found = batch_of_job_.find(jobId);
  if (found == batch_of_job_.end()) return;
  const int64_t batch = found->second;
  batch_of_job_.erase(found);
  // The remembered answer must last as long as one job of the batch is left, so it is dropped only
  // when this scan finds no other member.
  for (const auto& [job, other] : batch_of_job_) {
    if (other == batch) return;
  }
  if (remembered_batch_ == batch) {
    remembered_batch_.reset();
    remembered_override_.reset();
  }
}

std::optional<int64_t> TransferConflictBatches::batchOf(int32_t jobId) const {
  auto found = batch_of_job_.find(jobId);
  return found == batch_of_job_.end() ? std::nullopt : std::optional<int64_t>(found->second);
}

// Holds one answer at a time: remembering for a second batch replaces the first. For a job without
// a batch the stored batch is empty, which rememberedOverride() never matches.
void TransferConflictBatches::remember(int32_t jobId, std::optional<bool> decision) {
  remembered_batch_ = batchOf(jobId);
  remembered_override_ = decision;
}

// An empty result has two meanings, no answer remembered or Skip remembered. preConsume() compares
// rememberedBatch() first to tell them apart.
std::optional<bool> TransferConflictBatches::rememberedOverride(std::optional<int64_t> batch) const {
  if (batch && batch == remembered_batch_) return remembered_override_;
  return std::nullopt;
}

// Removes the whole batch of the job and returns its members; a job without a batch comes back
// alone. The ids are collected first because unregisterJob() erases from the map that is being
// walked.
std::vector<int32_t> TransferConflictBatches::takeBatchOf(int32_t jobId) {
  std::vector<int32_t> jobs;
  if (std::optional<int64_t> batch = batchOf(jobId)) {
    for (const auto& [job, other] : batch_of_job_) {
      if (other == *batch) jobs.push_back(job);
    }
  } else {
    jobs.push_back(jobId);
  }
  for (int32_t job : jobs) unregisterJob(job);
  return jobs;
}

OverwriteConfirmations::OverwriteConfirmations(SessionContext& context, bridge::SessionId sessionId,
                                               TransferConflictBatches& batches, CancelBatch cancel)
    : context_(context), session_id_(std::move(sessionId)), batches_(batches), cancel_(std::move(cancel)) {}

void OverwriteConfirmations::onReady() {
  timer_ = runtime::ScopedTimer(context_.scheduler.post_after(kTick, [this] { tick(); }));
}

void OverwriteConfirmations::close() { timer_.cancel(); }

// Events of jobs that are not registered are dropped here. confirm() tests again, before and after
// its question, because a job can end while its event waits or while the dialog is open.
void OverwriteConfirmations::queue(Json event) {
  const std::optional<int64_t> id = integer_field(event, "id");
  if (!id || !batches_.hasJob(static_cast<int32_t>(*id))) {
    log("Ignore override confirm for inactive job: " + event.dump());
    return;
  }
  events_.push_back(std::move(event));
}

void OverwriteConfirmations::tick() {
  if (events_.empty()) {
    onReady();  // the tick goes on
    return;
  }
  // While the queue drains the tick stops, so a second drain cannot start.
  timer_.cancel();
  tasks_.add(drain());
}

runtime::Task<void> OverwriteConfirmations::drain() {
  while (!events_.empty()) {
    // Taken out of the queue before the wait, since queue() may add events while a question is
    // open. The loop then picks those up in the same drain.
    Json event = std::move(events_.front());
    events_.pop_front();
    preConsume(event);
    runtime::Task<void> confirming = confirm(std::move(event), override_confirm_, skip_);
    co_await confirming;
  }
  // Answers carried from event to event end with the drain. What must last longer is held in
  // batches_.
  current_batch_.reset();
  override_confirm_.reset();
  skip_ = false;
  onReady();
}

// Settles which earlier answer applies to this event. Example: jobs 10 and 11 form batch 1 and job
// 10 was answered OK for all, so batch 1 is remembered with true. The event of job 11 then sets
// override_confirm_ to true, and confirm() asks nothing.
void OverwriteConfirmations::preConsume(const Json& event) {
  const std::optional<int64_t> id = integer_field(event, "id");
  const std::optional<int64_t> batch = id ? batches_.batchOf(static_cast<int32_t>(*id)) : std::nullopt;
  const bool remembered = batch && batch == batches_.rememberedBatch();
  // Another batch with nothing remembered must be asked afresh, so the answer of the batch before
  // it is cleared.
  if (batch != current_batch_ && !remembered) {
    override_confirm_.reset();
    skip_ = false;
  }
  current_batch_ = batch;
  if (remembered) {
    override_confirm_ = batches_.rememberedOverride(batch);
    // A remembered batch with an empty decision means Skip for all. Without this flag confirm()
    // would take it as not answered yet and ask again.
    skip_ = !override_confirm_.has_value();
  }
  log("FileDialogEventLoop: consuming<jobId: " + (id ? std::to_string(*id) : std::string("null")) +
      " batchId: " + (batch ? std::to_string(*batch) : std::string("null")) +
      " overrideConfirm: " + decision_text(override_confirm_) + ", skip: " + (skip_ ? "true" : "false") + ">");
}

runtime::Task<void> OverwriteConfirmations::confirm(Json event, std::optional<bool> decision, bool skip) {
  // A missing or unreadable id becomes 0, which the next test turns away.
  const auto jobId = static_cast<int32_t>(integer_field(event, "id").value_or(0));
  if (jobId == 0 || !batches_.hasJob(jobId)) {
    log("Ignore override confirm for inactive job: " + event.dump());
    co_return;
  }
  // When the question is left out, overwrite_for_all_ keeps its value from the last question. With
  // no dialog callback the decision stays empty and the file is skipped.
  if (!decision && !skip) {
    overwrite_for_all_ = false;
    if (dialog) {
      runtime::Task<OverwriteAnswer> asking =
          dialog("Overwrite", text_field(event, "read_path"), text_field(event, "is_identical") == "true");
      OverwriteAnswer answer = co_await asking;
      decision = answer.decision;
      overwrite_for_all_ = answer.forAll;
    }
  }
  if (!batches_.hasJob(jobId)) {
    log("Ignore override confirm result for inactive job: " + event.dump());
    co_return;
  }
  // An empty optional does not equal false, so Skip goes to the other branch and only a real
  // Cancel ends the batch.
  if (decision == false) {
    if (cancel_) {
      // takeBatchOf() also unregisters the jobs, so events of the same batch still in the queue
      // are dropped by the hasJob() test.
      runtime::Task<void> cancelling = cancel_(batches_.takeBatchOf(jobId));
      co_await cancelling;
    }
  } else {
    const bool needOverride = decision == true;
    if (overwrite_for_all_) {
      batches_.remember(jobId, decision);
      // After OK for all this is false and override_confirm_ carries the answer; after Skip for
      // all it is true, because the empty decision alone would not stop the next question.
      skip_ = !needOverride;
    }
    if (bridge::ParlaneImpl* core = context_.core()) {
      auto answered = co_await core->sessionSetConfirmOverrideFile(
          session_id_, jobId, static_cast<int32_t>(integer_field(event, "file_num").value_or(0)), needOverride,
          overwrite_for_all_, text_field(event, "is_upload") == "true");
      if (!answered) log("set confirm override file failed: " + answered.error().message);
    }
  }
  if (overwrite_for_all_) override_confirm_ = decision;
}

}  // namespace velmora::ui::models
