// The transfer list on a manual clock against a scripted core: merging by sequence, finished tasks that stay
// finished, the smoothed speed, stale tasks, the finished and total limits, the overlay's five-second expiry, the
// poll that runs only while a view is attached, and cancel requests (their text read by Python's json in member
// order). The snapshot decoder takes only arrays whose members have the types the model reads.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

using std::chrono::milliseconds;

struct ScriptedCore {
  std::string progress = "[]";          // the snapshot "velmora-file-progress" answers
  bool fail_reads = false;
  bool fail_writes = false;
  std::string setting_result;
  std::vector<std::string> reads;       // keys read
  std::vector<std::pair<std::string, std::string>> writes;
  std::optional<runtime::Completer<int>>* hold = nullptr;  // when set, a progress read waits on it
};

class FakeCore final : public VelmoraTransferCore {
 public:
  explicit FakeCore(ScriptedCore& script) : script_(script) {}
  runtime::Task<std::optional<std::string>> getCommon(std::string key) override {
    script_.reads.push_back(key);
    if (key == kTransferProgressKey && script_.hold != nullptr && *script_.hold) {
      runtime::Task<int> gate = (*script_.hold)->task();
      co_await gate;
    }
    if (script_.fail_reads) co_return std::nullopt;
    co_return key == kTransferProgressKey ? script_.progress : script_.setting_result;
  }
  runtime::Task<bool> setCommon(std::string key, std::string value) override {
    script_.writes.emplace_back(key, value);
    co_return !script_.fail_writes;
  }

 private:
  ScriptedCore& script_;
};

struct Fixture {
  runtime::ManualScheduler scheduler;
  ScriptedCore script;
  VelmoraTransfers model{scheduler, std::make_unique<FakeCore>(script)};
  int notified = 0;
  runtime::Subscription sub = model.listen([this] { ++notified; });

  void accept(const Json& records) {
    std::vector<Json> list(records.begin(), records.end());
    model.acceptSnapshot(list);
  }
  const VelmoraTransferTask* find(const std::string& identity) const {
    for (const VelmoraTransferTask& task : model.tasks()) {
      if (task.key() == identity) return &task;
    }
    return nullptr;
  }
};

Json record(const std::string& key, const std::string& phase, int64_t sequence, int64_t done,
            const std::string& peer = "vlr-1") {
  return Json{{"owner", "server"}, {"key", key},       {"peer_key", peer}, {"phase", phase},
              {"sequence", sequence}, {"done", done}, {"total", 10'000'000}, {"cancelable", true}};
}

TEST(VelmoraTransfers, MergeFollowsSequenceAndKeepsFinishedTasksFinished) {
  struct Case {
    const char* what;
    Json first, second;
    std::string phase;
    int64_t done;
  };
  const std::vector<Case> cases = {
      {"a newer record replaces the task", record("a", "transferring", 1, 10), record("a", "transferring", 2, 20),
       "transferring", 20},
      {"an older record leaves the task", record("a", "transferring", 5, 50), record("a", "saving", 4, 90),
       "transferring", 50},
      {"an unfinished record never reopens a finished task", record("a", "complete", 1, 100),
       record("a", "transferring", 9, 10), "complete", 100},
      {"a finished record ends an unfinished task", record("a", "transferring", 1, 10), record("a", "failed", 2, 10),
       "failed", 10},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.accept(Json::array({c.first}));
    f.scheduler.advance(milliseconds(500));
    f.accept(Json::array({c.second}));
    const VelmoraTransferTask* task = f.find("server:a");
    ASSERT_NE(task, nullptr) << c.what;
    EXPECT_EQ(task->phase(), c.phase) << c.what;
    EXPECT_EQ(task->done(), c.done) << c.what;
  }
}

TEST(VelmoraTransfers, SpeedIsMeasuredBetweenPollsAndBlendedAndNeverFromShrinkingProgress) {
  Fixture f;
  f.accept(Json::array({record("a", "transferring", 1, 0)}));
  EXPECT_FALSE(f.find("server:a")->speed);
  f.scheduler.advance(milliseconds(500));
  f.accept(Json::array({record("a", "transferring", 2, 1'000'000)}));
  ASSERT_TRUE(f.find("server:a")->speed);
  EXPECT_DOUBLE_EQ(*f.find("server:a")->speed, 2'000'000.0);
  f.scheduler.advance(milliseconds(1000));
  f.accept(Json::array({record("a", "transferring", 3, 2'000'000)}));  // 1,000,000 B/s now
  EXPECT_DOUBLE_EQ(*f.find("server:a")->speed, 2'000'000.0 * 0.65 + 1'000'000.0 * 0.35);
  const int64_t advanced_at = f.find("server:a")->lastProgressAt;
  f.scheduler.advance(milliseconds(500));
  f.accept(Json::array({record("a", "transferring", 4, 5)}));  // done went back: no measurement, no advance
  EXPECT_DOUBLE_EQ(*f.find("server:a")->speed, 2'000'000.0 * 0.65 + 1'000'000.0 * 0.35);
  EXPECT_EQ(f.find("server:a")->lastProgressAt, advanced_at);
  // The same moment twice gives no rate (no division by a zero time).
  f.accept(Json::array({record("a", "transferring", 5, 9'000'000)}));
  f.accept(Json::array({record("a", "transferring", 6, 9'500'000)}));
  EXPECT_TRUE(std::isfinite(*f.find("server:a")->speed));
}

TEST(VelmoraTransfers, TheSameSnapshotNotifiesOnceUntilATaskStallsAndVanishedTasksTurnStale) {
  Fixture f;
  const Json snapshot = Json::array({record("a", "transferring", 1, 10), record("b", "transferring", 1, 10, "vlr-2")});
  f.accept(snapshot);
  EXPECT_EQ(f.notified, 1);
  f.scheduler.advance(milliseconds(500));
  f.accept(snapshot);
  EXPECT_EQ(f.notified, 1);
  f.scheduler.advance(milliseconds(2600));  // 3100 ms without progress
  f.accept(snapshot);
  EXPECT_EQ(f.notified, 2);
  EXPECT_EQ(f.find("server:a")->view()["detail"], kTransferNoProgressDetail);
  EXPECT_TRUE(f.find("server:a")->view()["speed"].is_null());
  f.accept(snapshot);
  EXPECT_EQ(f.notified, 2);

  // The core stops reporting both: they stay, stale, with the stale detail.
  f.accept(Json::array());
  ASSERT_EQ(f.model.tasks().size(), 2u);
  for (const VelmoraTransferTask& task : f.model.tasks()) {
    const Json shown = task.view();
    EXPECT_EQ(shown["status_stale"], true);
    EXPECT_EQ(shown["detail"], kTransferStaleDetail);
  }
  EXPECT_EQ(f.model.activeCount(), 2);
}

TEST(VelmoraTransfers, ListKeepsAtMost32FinishedAnd256Tasks) {
  Fixture f;
  Json snapshot = Json::array();
  for (int i = 0; i < 40; ++i) snapshot.push_back(record("done" + std::to_string(i), "complete", 1, 1));
  for (int i = 0; i < 300; ++i) snapshot.push_back(record("run" + std::to_string(i), "transferring", 1, 1));
  f.accept(snapshot);
  // The first 256 records are the ones looked at: 40 finished (8 of them beyond the 32) and 216 running.
  ASSERT_EQ(f.model.tasks().size(), 248u);
  int finished = 0;
  for (const VelmoraTransferTask& task : f.model.tasks()) finished += task.terminal() ? 1 : 0;
  EXPECT_EQ(finished, 32);
  EXPECT_EQ(f.model.tasks()[0].key(), "server:done0");
  EXPECT_EQ(f.model.tasks()[31].key(), "server:done31");
  EXPECT_EQ(f.model.tasks()[32].key(), "server:run0");
  EXPECT_NE(f.find("server:run215"), nullptr);
  EXPECT_EQ(f.find("server:run216"), nullptr);
  // Tasks the snapshots stop reporting stay, and the list still holds at most 256.
  Json later = Json::array();
  for (int i = 0; i < 256; ++i) later.push_back(record("new" + std::to_string(i), "transferring", 1, 1));
  f.accept(later);
  ASSERT_EQ(f.model.tasks().size(), 256u);
  EXPECT_EQ(f.model.tasks()[0].key(), "server:new0");
  EXPECT_EQ(f.find("server:done0"), nullptr);
}

TEST(VelmoraTransfers, OverlayHidesEarlierResultsAndExpiresFinishedOnesWithTheirPeersFailures) {
  Fixture f;
  // Finished before the window looked: listed, never in an overlay.
  f.accept(Json::array({record("old", "complete", 1, 1)}));
  EXPECT_TRUE(f.model.overlayTasks("vlr-1").empty());
  EXPECT_EQ(f.model.tasks().size(), 1u);

  f.accept(Json::array({record("old", "complete", 1, 1), record("bad", "failed", 1, 1),
                        record("other", "failed", 1, 1, "vlr-2")}));
  // A failure alone stays until the user closes it.
  f.scheduler.advance(milliseconds(6000));
  EXPECT_EQ(f.model.overlayTasks("vlr-1").size(), 1u);

  f.accept(Json::array({record("old", "complete", 1, 1), record("bad", "failed", 1, 1),
                        record("other", "failed", 1, 1, "vlr-2"), record("ok", "accepted", 1, 1)}));
  EXPECT_EQ(f.model.overlayTasks("vlr-1").size(), 2u);
  f.scheduler.advance(milliseconds(4999));
  EXPECT_EQ(f.model.overlayTasks("vlr-1").size(), 2u);
  const int before = f.notified;
  f.scheduler.advance(milliseconds(1));
  // The accepted result takes its peer's failure with it; another peer's failure stays.
  EXPECT_TRUE(f.model.overlayTasks("vlr-1").empty());
  EXPECT_EQ(f.model.overlayTasks("vlr-2").size(), 1u);
  EXPECT_EQ(f.notified, before + 1);

  f.model.dismissFinishedResults("vlr-2");
  EXPECT_TRUE(f.model.overlayTasks("vlr-2").empty());
  EXPECT_EQ(f.model.tasks().size(), 4u);
}

TEST(VelmoraTransfers, PollingRunsExactlyWhileAViewIsAttached) {
  Fixture f;
  f.script.progress = Json::array({record("a", "transferring", 1, 1)}).dump();
  f.model.attach();
  f.scheduler.run_pending();
  EXPECT_EQ(f.script.reads.size(), 1u);
  f.model.attach();
  f.scheduler.advance(milliseconds(1500));
  EXPECT_EQ(f.script.reads.size(), 4u);
  f.model.detach();
  f.scheduler.advance(milliseconds(500));
  EXPECT_EQ(f.script.reads.size(), 5u);
  f.model.detach();
  f.model.detach();  // one too many: ignored
  EXPECT_EQ(f.model.attachCount(), 0);
  f.scheduler.advance(milliseconds(5000));
  EXPECT_EQ(f.script.reads.size(), 5u);
  EXPECT_EQ(f.model.tasks().size(), 1u);

  // A tick that meets a running refresh is skipped.
  std::optional<runtime::Completer<int>> gate;
  gate.emplace(f.scheduler);
  f.script.hold = &gate;
  f.model.attach();
  f.scheduler.advance(milliseconds(1600));
  EXPECT_TRUE(f.model.refreshing());
  EXPECT_EQ(f.script.reads.size(), 6u);
  f.script.hold = nullptr;
  gate->complete(0);
  f.scheduler.run_pending();
  EXPECT_FALSE(f.model.refreshing());
  f.model.detach();
}

TEST(VelmoraTransfers, BadAnswersLeaveTheListAsItWas) {
  const std::vector<std::string> answers = {"not json", "{}", "[1, \"x\"]",
                                            R"([{"owner":"s","key":"b","phase":7}])",
                                            R"([{"owner":"s","key":"b","sequence":"2"}])",
                                            R"([{"owner":"s","key":"b","cancelable":"yes"}])"};
  for (const std::string& answer : answers) {
    Fixture f;
    f.accept(Json::array({record("a", "transferring", 1, 1)}));
    f.script.progress = answer;
    runtime::start_detached(f.model.refresh());
    f.scheduler.run_pending();
    EXPECT_EQ(f.model.tasks().size(), 1u) << answer;
    EXPECT_FALSE(f.model.refreshing()) << answer;
  }
  Fixture f;
  f.script.fail_reads = true;
  runtime::start_detached(f.model.refresh());
  EXPECT_FALSE(f.model.refreshing());
  EXPECT_TRUE(f.model.tasks().empty());
}

TEST(VelmoraTransfers, RecordNumbersAreTruncatedAndHeldAtTheLimits) {
  struct Case {
    Json value;
    std::optional<int64_t> read;
  };
  const std::vector<Case> cases = {
      {Json(12.9), 12},
      {Json(-12.9), -12},
      {Json(1e300), std::numeric_limits<int64_t>::max()},
      {Json(-1e300), std::numeric_limits<int64_t>::min()},
      {Json(9223372036854775808.0), std::numeric_limits<int64_t>::max()},
      {Json(uint64_t{18446744073709551615u}), std::numeric_limits<int64_t>::max()},
      {Json(std::nan("")), std::nullopt},
      {Json("3"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transferInteger(c.value), c.read) << c.value.dump();
  VelmoraTransferTask task{Json{{"owner", 3}, {"done", 1e30}}, std::nullopt, 0};
  EXPECT_EQ(task.key(), "3:null");
  EXPECT_EQ(task.done(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(task.phase(), "preparing");
  EXPECT_EQ(task.name(), "文件");
  EXPECT_FALSE(task.total());
}

TEST(VelmoraTransfers, CancelSendsKeyThenOwnerOnceAndReportsWhatTheCoreSays) {
  Fixture f;
  f.accept(Json::array({record("a", "transferring", 1, 1),
                        Json{{"owner", 7}, {"key", Json::array({1, 2})}, {"phase", "saving"}, {"cancelable", true},
                             {"cancel_requested", true}},
                        record("c", "complete", 1, 1)}));
  const std::vector<VelmoraTransferTask> listed = f.model.tasks();
  for (const VelmoraTransferTask& task : listed) runtime::start_detached(f.model.cancel(task));
  f.scheduler.run_pending();
  ASSERT_EQ(f.script.writes.size(), 1u);  // requested already and finished tasks send nothing
  EXPECT_EQ(f.script.writes[0].first, kTransferCancelKey);
  auto python = velmora::testing::run_python(
      "import json, sys\nprint(list(json.loads(sys.stdin.read()).items()))\n", {}, f.script.writes[0].second);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "[('key', 'a'), ('owner', 'server')]\n");
  EXPECT_EQ(f.model.tasks()[1].view()["phase"], "canceling");

  f.script.setting_result = "任务已结束";
  runtime::start_detached(f.model.cancel(f.model.tasks()[0]));
  f.scheduler.run_pending();
  EXPECT_EQ(f.model.message(), "任务已结束");

  f.script.fail_writes = true;
  const int before = f.notified;
  runtime::start_detached(f.model.cancel(f.model.tasks()[0]));
  f.scheduler.run_pending();
  EXPECT_EQ(f.model.message(), kTransferCancelUndelivered);
  EXPECT_EQ(f.notified, before + 1);
}

TEST(VelmoraTransfers, SizeAndRemainingTimeTexts) {
  struct Bytes {
    double count;
    const char* text;
  };
  for (const Bytes& b : std::vector<Bytes>{{0, "0 B"},
                                           {999, "999 B"},
                                           {1500, "1.5 KB"},
                                           {999'999, "1000.0 KB"},
                                           {12'000'000, "12.0 MB"},
                                           {1e15, "1000.0 TB"},
                                           {5e18, "5000000.0 TB"}}) {
    EXPECT_EQ(velmoraTransferBytes(b.count), b.text) << b.count;
  }
  struct Eta {
    double seconds;
    const char* text;
  };
  for (const Eta& e : std::vector<Eta>{{59.2, "预计剩余约 60 秒"},
                                       {0, "预计剩余约 0 秒"},
                                       {60, "预计剩余约 1 分钟"},
                                       {61, "预计剩余约 2 分钟"},
                                       {5400, "预计剩余约 1.5 小时"},
                                       {-1, "正在估算剩余时间"},
                                       {std::nan(""), "正在估算剩余时间"},
                                       {INFINITY, "正在估算剩余时间"}}) {
    EXPECT_EQ(velmoraTransferEta(e.seconds), e.text) << e.seconds;
  }
}

}  // namespace
}  // namespace velmora::ui::models
