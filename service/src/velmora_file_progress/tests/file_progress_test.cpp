// The progress report (read back by Debian's Python json) and the cancel routes.
#include <gtest/gtest.h>

#include <atomic>

#include "service/file_progress/file_progress.hpp"
#include "service/ipc/service_hooks.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::file_progress {
namespace {

// The task id is built before the key is moved into the snapshot; the other way round it would be
// just "task-".
FileProgressSnapshot snapshot(std::string key, std::string phase = "transferring", bool cancelable = true) {
  FileProgressSnapshot s;
  s.version = 1;
  s.task_id = "task-" + key;
  s.key = std::move(key);
  s.phase = std::move(phase);
  s.cancelable = cancelable;
  return s;
}

class FileProgressTest : public ::testing::Test {
 protected:
  // The store outlives each test, so it is emptied first. The first star opens the lock's result,
  // the second reaches the store behind the guard.
  void SetUp() override { **file_progress_store().lock() = FileProgressStore{}; }
  void TearDown() override { ipc::reset_service_hooks(); }
  // The guard is a temporary that lives to the end of the statement, so the push happens under the
  // lock.
  void add(FileProgressSnapshot s) { (*file_progress_store().lock())->snapshots.push_back(std::move(s)); }
  bool marked(std::size_t i) { return (*file_progress_store().lock())->snapshots.at(i).cancel_requested; }
};

// Gives a fixed answer and counts the calls. The counter is held by reference because the hooks
// take ownership of the context: the test can go on reading it after the context is replaced.
class CountingContext final : public ipc::ClipboardFileContext {
 public:
  explicit CountingContext(std::int32_t answer, std::atomic<int>& calls) : answer_(answer), calls_(calls) {}
  std::int32_t send(std::uint32_t, std::span<const std::uint8_t>) override {
    ++calls_;
    return answer_;
  }

 private:
  std::int32_t answer_;
  std::atomic<int>& calls_;
};

TEST_F(FileProgressTest, ReportReadsBackInPython) {
  EXPECT_EQ(file_progress_snapshot_json(), "[]");
  FileProgressSnapshot full = snapshot("k1");
  // Extreme values on purpose: 255 would show if the version were written as a character, the
  // largest sequence if it passed through a double, and the negative conn if it were treated as
  // unsigned.
  full.version = 255;
  full.sequence = UINT64_MAX;
  full.direction = "upload";
  full.source = "drag";
  full.name = "naïve \"file\"\n.txt";
  full.total = 10;
  full.done = 4;
  full.items = UINT32_MAX;
  full.completed_items = 3;
  full.conn = -7;
  full.remote = true;
  full.updated = 99;
  // Set so that the exact member list below also proves that the action stays out of the report.
  full.cancel_action = [] { return true; };
  add(full);
  add(snapshot("k2"));  // no total
  const std::string report = file_progress_snapshot_json();
  // The pairs hook keeps the order and any repeated member, which a plain dict would hide. Dumping
  // the parsed value again must give the same bytes, so the report has no spare spaces and leaves
  // "ï" unescaped.
  auto result = velmora::testing::run_python(R"(
import json, sys
order = ["version","task_id","sequence","direction","source","phase","name","total","done","items",
         "completed_items","detail","error_code","cancelable","confirmation","key","conn","peer","peer_key",
         "remote","updated","cancel_requested"]
text = sys.stdin.read()
items = json.loads(text, object_pairs_hook=lambda pairs: pairs)
assert all([k for k, _ in item] == order for item in items), items
obj = json.loads(text)
assert json.dumps(obj, separators=(",", ":"), ensure_ascii=False) == text
assert obj[0]["sequence"] == 2**64 - 1 and obj[0]["conn"] == -7 and obj[0]["total"] == 10
assert obj[1]["total"] is None and obj[0]["name"] == 'naïve "file"\n.txt'
print("ok")
)", {}, report);
  EXPECT_EQ(result.exit_code, 0) << result.err << report;
  EXPECT_EQ(result.out, "ok\n");
}

// Snapshots are only ever added, so the indexes stay fixed: 0 done, 1 fixed, 2 own, 3 remote, 4
// local.
TEST_F(FileProgressTest, CancelRoutes) {
  std::atomic<int> calls{0};
  std::vector<CancelMessage> messages;
  // Not found, final, not cancelable: false, nothing marked.
  EXPECT_FALSE(file_progress_request_cancel("none"));
  add(snapshot("done", "complete"));
  add(snapshot("fixed", "transferring", false));
  EXPECT_FALSE(file_progress_request_cancel("done"));
  EXPECT_FALSE(file_progress_request_cancel("fixed"));
  EXPECT_FALSE(marked(0) || marked(1));

  // Own action: its answer decides.
  auto own = snapshot("own");
  // Refuses the first call (1 > 1 is false) and takes the second (2 > 1).
  own.cancel_action = [&] { return ++calls > 1; };
  add(own);
  EXPECT_FALSE(file_progress_request_cancel("own"));
  // A refused cancel leaves no mark, so the report does not show a request that nobody took.
  EXPECT_FALSE(marked(2));
  EXPECT_TRUE(file_progress_request_cancel("own"));
  EXPECT_TRUE(marked(2));

  // Remote: the connection's enabled handler gets the task id and the tag.
  auto remote = snapshot("remote");
  remote.remote = true;
  remote.conn = 4;
  add(remote);
  EXPECT_FALSE(file_progress_request_cancel("remote"));  // no handler
  (*file_progress_store().lock())->handlers[4] = CancelHandler{[&](const CancelMessage& m) { messages.push_back(m); }, false};
  // The entry is there but switched off, which counts the same as having no handler.
  EXPECT_FALSE(file_progress_request_cancel("remote"));  // not enabled
  (*file_progress_store().lock())->handlers[4].enabled = true;
  EXPECT_TRUE(file_progress_request_cancel("remote"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].task_id, "task-remote");
  EXPECT_EQ(messages[0].tag, "progress-cancel-v1");
  EXPECT_TRUE(marked(3));
  // The mark does not block a repeat: the search looks at key, phase and cancelable, not at
  // cancel_requested.
  EXPECT_TRUE(file_progress_request_cancel("remote"));  // a second cancel is delivered again
  EXPECT_EQ(messages.size(), 2u);

  // Local: the clipboard-file context, 0 meaning not delivered.
  add(snapshot("local"));
  EXPECT_FALSE(file_progress_request_cancel("local"));  // no context
  std::atomic<int> sent{0};
  ipc::set_clipboard_file_context(std::make_unique<CountingContext>(0, sent));
  EXPECT_FALSE(file_progress_request_cancel("local"));
  ipc::set_clipboard_file_context(std::make_unique<CountingContext>(1, sent));
  EXPECT_TRUE(file_progress_request_cancel("local"));
  // Two calls, one for each context; the attempt without a context is not among them.
  EXPECT_EQ(sent.load(), 2);
  EXPECT_TRUE(marked(4));
}

// With two equal keys the first in the list is cancelled and marked, and the second is left alone.
TEST_F(FileProgressTest, TwoWithOneKeyAndActionsThatTakeTheLock) {
  auto first = snapshot("same");
  // The action may take the store's lock itself: the cancel is delivered without it.
  first.cancel_action = [] {
    // Were the lock still held during the delivery, this call could not obtain it on the same
    // thread.
    auto store = file_progress_store().lock();
    return store.has_value();
  };
  add(first);
  add(snapshot("same"));
  EXPECT_TRUE(file_progress_request_cancel("same"));
  EXPECT_TRUE(marked(0));
  EXPECT_FALSE(marked(1));
  file_progress_store().mark_broken();
  // Both snapshots are still in the store, yet a broken lock makes the report empty and refuses
  // the cancel.
  EXPECT_EQ(file_progress_snapshot_json(), "[]");
  EXPECT_FALSE(file_progress_request_cancel("same"));
}

}  // namespace
}  // namespace service::file_progress
