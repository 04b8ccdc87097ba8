// Overwrite questions of a file-transfer session against the stand-in core: one dialog per batch when "Do this for
// all conflicts" is ticked, a dialog per conflict when it is not, Cancel cancelling the whole batch, and no decision
// crossing from one batch to another.

#include "velmora/ui/models/transfer_conflicts.hpp"

#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

class TransferConflictsTest : public testing::SessionFixture {
 protected:
  void start_files() {
    StartOptions options;
    options.isFileTransfer = true;
    start("123456789", options);
    ASSERT_NE(ffi->fileModel(), nullptr);
    // The remote side takes the jobs and keeps them running.
    ASSERT_TRUE(backdoor->parlane_test_script("session_send_files", R"({"result": null})"));
    files().overwriteConfirmations().dialog = [this](std::string title, std::string path,
                                                     bool identical) -> runtime::Task<OverwriteAnswer> {
      shown.push_back(title + " " + path + (identical ? " identical" : ""));
      co_return answer;
    };
  }
  FileTransferModel& files() { return *ffi->fileModel(); }
  // One send of `count` files (job ids first, first + 1, ...), each already at its destination.
  void send_batch(int32_t first, int count) {
    std::vector<int32_t> ids;
    for (int i = 0; i < count; ++i) {
      files().sendFiles(first + i, "/from/" + std::to_string(first + i), "/to", false, true, false);
      ids.push_back(first + i);
    }
    // The send of several files makes one batch of their jobs.
    for (int32_t id : ids) files().conflictBatches().unregisterJob(id);
    files().conflictBatches().registerBatch(ids);
    settle();
  }
  void conflict(int32_t job, const char* identical = "false") {
    push({{"name", "override_file_confirm"}, {"id", std::to_string(job)}, {"file_num", "0"},
          {"read_path", "/to/" + std::to_string(job)}, {"is_upload", "true"}, {"is_identical", identical}});
  }
  std::vector<std::pair<bool, bool>> answers() {  // (needOverride, remember) per answer sent to the core
    std::vector<std::pair<bool, bool>> out;
    for (const json& call : backdoor->calls_of("session_set_confirm_override_file")) {
      out.emplace_back(call["args"]["needOverride"].get<bool>(), call["args"]["remember"].get<bool>());
    }
    return out;
  }

  OverwriteAnswer answer;
  std::vector<std::string> shown;
};

TEST_F(TransferConflictsTest, ADecisionForAllConflictsAnswersTheRestOfTheBatchWithoutADialog) {
  struct Case {
    const char* what;
    std::optional<bool> decision;
    bool overwrite;
  } cases[] = {{"OK", true, true}, {"Skip", std::nullopt, false}};
  int32_t first = 1;
  for (const auto& c : cases) {
    start_files();
    answer = {c.decision, true};
    send_batch(first, 3);
    for (int i = 0; i < 3; ++i) conflict(first + i);
    drive(200);
    EXPECT_EQ(shown.size(), 1u) << c.what;
    EXPECT_EQ(answers(), (std::vector<std::pair<bool, bool>>(3, {c.overwrite, true}))) << c.what;
    shown.clear();
    backdoor->parlane_test_reset();
    first += 10;
  }
}

TEST_F(TransferConflictsTest, CancelCancelsTheWholeBatchAndTheQueuedQuestionsAreIgnored) {
  start_files();
  answer = {false, false};
  send_batch(1, 3);
  for (int32_t job : {1, 2, 3}) conflict(job);
  drive(200);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(answers().empty());
  std::vector<int32_t> cancelled;
  for (const json& call : backdoor->calls_of("session_cancel_job")) cancelled.push_back(call["args"]["actId"]);
  EXPECT_EQ(cancelled, (std::vector<int32_t>{1, 2, 3}));
  for (int32_t job : {1, 2, 3}) {
    EXPECT_EQ(files().jobs().at(job).state, JobState::kCancelled);
    EXPECT_EQ(files().jobs().at(job).err, "cancel");
  }
  EXPECT_TRUE(logged("Ignore override confirm for inactive job: "));
}

TEST_F(TransferConflictsTest, WithoutTheBoxAndAcrossBatchesEveryConflictAsksAgain) {
  start_files();
  answer = {true, false};
  send_batch(1, 2);
  conflict(1);
  conflict(2, "true");
  drive(200);
  EXPECT_EQ(shown, (std::vector<std::string>{"Overwrite /to/1", "Overwrite /to/2 identical"}));
  EXPECT_EQ(answers(), (std::vector<std::pair<bool, bool>>(2, {true, false})));

  // A batch decided for all, then a conflict of another batch queued right behind it: that one asks.
  shown.clear();
  answer = {true, true};
  send_batch(10, 2);
  send_batch(20, 1);
  conflict(10);
  conflict(11);
  conflict(20);
  drive(200);
  EXPECT_EQ(shown, (std::vector<std::string>{"Overwrite /to/10", "Overwrite /to/20"}));
  // A later conflict of the remembered batch (the last one decided for all), after the queue emptied, is answered
  // from the remembered decision; the box still holds for the core.
  shown.clear();
  answer = {false, false};
  conflict(20);
  drive(200);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(answers().back(), (std::pair<bool, bool>{true, true}));
}

TEST_F(TransferConflictsTest, TheSessionsOverwriteDialogCarriesItsChoiceForAllConflicts) {
  StartOptions options;
  options.isFileTransfer = true;
  start("123456789", options);
  ASSERT_TRUE(backdoor->parlane_test_script("session_send_files", R"({"result": null})"));
  send_batch(1, 2);
  conflict(1, "true");
  conflict(2);
  drive(200);
  ASSERT_NE(top(), nullptr) << "the first conflict asks";
  std::vector<std::string> texts;
  for (const auto* t : testing::find_all<common::TextNode>(*top())) texts.push_back(t->text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "/to/1"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "identical_file_tip"), texts.end());
  std::vector<std::string> buttons;
  for (const auto* b : testing::find_all<common::ButtonNode>(*top())) buttons.push_back(b->label);
  EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Skip", "OK"}));
  auto boxes = testing::find_all<common::CheckboxNode>(*top());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->label, "Do this for all conflicts");
  boxes[0]->on_changed(true);
  settle();
  auto submit = top()->onSubmit;
  submit();
  drive(200);
  EXPECT_EQ(top(), nullptr) << "the second conflict is answered without a dialog";
  EXPECT_EQ(answers(), (std::vector<std::pair<bool, bool>>(2, {true, true})));
}

TEST_F(TransferConflictsTest, AStoredUnfinishedTransferComesBackPausedOrResumesByItself) {
  start_files();
  // The remote side takes the stored jobs and keeps them waiting.
  ASSERT_TRUE(backdoor->parlane_test_script("session_add_job", R"({"result": null})"));
  ASSERT_TRUE(backdoor->parlane_test_script("session_resume_job", R"({"result": null})"));
  const int32_t sent = files().nextJobId();
  send_batch(sent, 1);
  push({{"name", "load_last_job"},
        {"value", json{{"remote", "/r/a"}, {"to", "/l/a"}, {"show_hidden", true}, {"file_num", 2}, {"is_remote", true}}
                      .dump()}});
  drive(100);
  // The stored job takes a fresh id from the core's job id source.
  ASSERT_EQ(files().jobs().size(), 2u);
  const int32_t stored = files().jobRows().back()->id;
  EXPECT_NE(stored, sent);
  EXPECT_EQ(files().jobs().at(stored).state, JobState::kPaused);
  EXPECT_EQ(files().jobs().at(stored).path, "/r/a");
  EXPECT_TRUE(files().conflictBatches().hasJob(stored));
  json added = backdoor->calls_of("session_add_job");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["args"]["actId"], stored);
  EXPECT_EQ(added[0]["args"]["path"], "/r/a");
  EXPECT_EQ(added[0]["args"]["to"], "/l/a");
  EXPECT_EQ(added[0]["args"]["fileNum"], 2);
  EXPECT_EQ(added[0]["args"]["includeHidden"], true);
  EXPECT_EQ(calls("session_resume_job"), 0u);
  files().resumeJob(stored);
  settle();
  EXPECT_EQ(files().jobs().at(stored).state, JobState::kInProgress);
  EXPECT_EQ(calls("session_resume_job"), 1u);

  // Marked for auto start: the row that exists under its id runs on, an upload registered the other way round.
  push({{"name", "load_last_job"},
        {"value", json{{"remote", "/r/b"}, {"to", "/l/b"}, {"file_num", 0}, {"is_remote", false}, {"auto_start", true},
                       {"id", sent}}
                      .dump()}});
  drive(100);
  added = backdoor->calls_of("session_add_job");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1]["args"]["actId"], sent);
  EXPECT_EQ(added[1]["args"]["path"], "/l/b");
  EXPECT_EQ(added[1]["args"]["to"], "/r/b");
  EXPECT_EQ(calls("session_resume_job"), 2u);
  EXPECT_EQ(files().jobs().size(), 2u);

  // A folder's count and size reach its row.
  push({{"name", "update_folder_files"},
        {"info", json{{"id", stored}, {"num_entries", 7}, {"total_size", 1234.9}}.dump()}});
  EXPECT_EQ(files().jobs().at(stored).fileCount, 7);
  EXPECT_EQ(files().jobs().at(stored).totalSize, 1234);
  files().resumeJob(99);
  EXPECT_TRUE(logged("jobId 99 is not exists"));
}

TEST(TransferConflictBatches, AnEmptyBatchTakesNoIdAndTheRememberedDecisionGoesWithTheBatch) {
  TransferConflictBatches batches;
  batches.registerBatch({});
  batches.registerBatch({4});
  EXPECT_EQ(batches.batchOf(4), 1);
  batches.registerBatch({5, 6});
  EXPECT_EQ(batches.batchOf(6), 2);
  batches.remember(5, true);
  EXPECT_EQ(batches.rememberedOverride(2), true);
  EXPECT_EQ(batches.rememberedOverride(1), std::nullopt);
  batches.unregisterJob(5);
  EXPECT_EQ(batches.rememberedBatch(), 2) << "job 6 is still in the batch";
  batches.unregisterJob(6);
  EXPECT_EQ(batches.rememberedBatch(), std::nullopt);
  EXPECT_EQ(batches.takeBatchOf(9), std::vector<int32_t>{9}) << "a job without a batch is cancelled alone";
}

}  // namespace
}  // namespace velmora::ui::models
