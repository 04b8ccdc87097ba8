// The file manager's operations against the stand-in core, whose remote side is a local folder: the job rows and
// their texts, job ids, the removal flow with its questions, multi-file sends with their empty directories,
// renames and the one-way transfer message.
#include "velmora/ui/models/file_operations.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include "session_test_support.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::ui::models::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the translation function that the status texts take, so the expected strings below
// are the untranslated keys.
std::string same(const std::string& text) { return text; }

TEST(JobRowTexts, StatusWordAndPercentFollowTheRowsState) {
  struct Case {
    const char* what;
    TransferJob job;
    std::string status;
    std::string percent;
  };
  // Arguments run in the order type, state, hasReport, fileNum, fileCount, finishedSize,
  // totalSize, err. Two neighbouring counts swapped by mistake still compile, so check new rows
  // against this list.
  auto row = [](JobType type, JobState state, bool report, int64_t num, int64_t count, int64_t finished, int64_t total,
                const char* err = "") {
    TransferJob job;
    job.type = type;
    job.state = state;
    job.hasReport = report;
    job.fileNum = num;
    job.fileCount = count;
    job.finishedSize = finished;
    job.totalSize = total;
    job.err = err;
    return job;
  };
  // fileNum counts from zero: with a report, 2 of 5 reads "3/5", without one it stays "2/5". A
  // finished row shows its full count whatever fileNum says, so 0 of 3 reads "3/3". The percentage
  // comes from the sizes and not from the state: 512 of 2048 is 25%, a finished row with 0 of 1024
  // still says 0%, and a total of zero gives 0%.
  const Case cases[] = {
      {"reported file 2 of 5 shows the third", row(JobType::kTransfer, JobState::kPaused, true, 2, 5, 0, 0),
       "3/5 files", "0%"},
      {"unreported file 2 of 5", row(JobType::kTransfer, JobState::kPaused, false, 2, 5, 0, 0), "2/5 files", "0%"},
      {"finished", row(JobType::kTransfer, JobState::kDone, true, 0, 3, 0, 1024), "Finished, 3/3 files, 1.00 KB",
       "0%"},
      {"running", row(JobType::kTransfer, JobState::kInProgress, true, 0, 1, 512, 2048),
       "1/1 files, 512.00 B / 2.00 KB", "25%"},
      {"no size yet", row(JobType::kTransfer, JobState::kInProgress, false, 0, 0, 0, 0), "0/0 files", "0%"},
      {"skipped", row(JobType::kTransfer, JobState::kDone, true, 0, 1, 10, 10, "skipped"), "Skipped, 1/1 files, 10.00 B",
       "100%"},
      {"cancelled transfer", row(JobType::kTransfer, JobState::kDone, true, 0, 2, 0, 0, "cancel"), "Cancel, 2/2 files",
       "0%"},
      {"file removal waiting", row(JobType::kDeleteFile, JobState::kNone, false, 0, 0, 0, 5), "Waiting", "0%"},
      {"file removal cancelled", row(JobType::kDeleteFile, JobState::kError, true, 0, 0, 0, 5, "cancel"), "Cancel",
       "0%"},
      {"directory removal running", row(JobType::kDeleteDir, JobState::kNone, true, 1, 4, 0, 0), "2/4 files", "0%"},
      {"directory removal done", row(JobType::kDeleteDir, JobState::kDone, true, 3, 4, 0, 40),
       "Finished 4/4 files, 40.00 B", "0%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jobStatus(c.job, same), c.status) << c.what;
    EXPECT_EQ(jobPercentText(c.job), c.percent) << c.what;
  }
  // A paused transfer with no files has nothing to tell, so its display text is empty.
  EXPECT_EQ(jobDisplay(row(JobType::kTransfer, JobState::kPaused, false, 0, 0, 0, 0), same), "");
}

TEST(FileNames, ValidNamesAndPathsOnTheOtherSide) {
  struct Case {
    const char* name;
    bool windows;
    bool valid;
  };
  // The same name can pass on one side and fail on the other. A colon, a backslash or a question
  // mark is refused for Windows, while on a POSIX side the colon and the backslash are plain
  // characters. The slash and the empty name fail there too.
  for (const Case& c : {Case{"a:b", true, false}, Case{"a:b", false, true}, Case{"", false, false},
                        Case{"", true, false}, Case{"a/b", false, false}, Case{"a\\b", false, true},
                        Case{"a\\b", true, false}, Case{"x?.txt", true, false}, Case{"ok.txt", true, true}}) {
    EXPECT_EQ(validFileName(c.name, c.windows), c.valid) << c.name << " windows=" << c.windows;
  }
  // The explicit length 3 keeps the NUL byte inside the view. Built from the bare literal, the
  // view would end after "a" and the name would pass.
  EXPECT_FALSE(validFileName(std::string_view("a\0b", 3), false));
  // The two directory names are refused on both kinds of side; three dots are an ordinary name and
  // must not be caught by the same check.
  for (bool windows : {false, true}) {
    EXPECT_FALSE(validFileName(".", windows));
    EXPECT_FALSE(validFileName("..", windows));
    EXPECT_TRUE(validFileName("...", windows));
  }
  // The part of path below root is carried over to otherRoot with the other side's separator, so
  // "d\e" below "C:\Users" becomes "/r/d/e". An empty made means the path is refused. What counts
  // as a separator depends on the receiving side too: "a\b" stays one name for a POSIX receiver,
  // but "a\..\..\b" is refused for a Windows one, where it would climb.
  struct Mapped {
    const char* root;
    const char* path;
    bool mainWindows;
    const char* otherRoot;
    bool otherWindows;
    std::optional<std::string> made;
  };
  // The peer names the empty folders of a folder sent: each lands inside the chosen folder, or nowhere.
  for (const Mapped& m : {Mapped{"/home/u", "/home/u/d/e", false, "/r", false, "/r/d/e"},
                          Mapped{"C:\\Users", "C:\\Users\\d\\e", true, "/r", false, "/r/d/e"},
                          Mapped{"/", "/d/e", false, "C:\\x", true, "C:\\x\\d\\e"},
                          Mapped{"/home/u", "/home/u/../../etc", false, "/r", false, std::nullopt},
                          Mapped{"/home/u", "/home/u/d/./e", false, "/r", false, std::nullopt},
                          Mapped{"/home/u", "/etc/cron.d", false, "/r", false, std::nullopt},
                          Mapped{"/home/u", "/home", false, "/r", false, std::nullopt},
                          Mapped{"/home/u", "/home/u/a\\..\\..\\b", false, "C:\\x", true, std::nullopt},
                          Mapped{"/home/u", "/home/u/c:x", false, "C:\\x", true, std::nullopt},
                          Mapped{"/home/u", "/home/u/a\\b", false, "/r", false, "/r/a\\b"}}) {
    EXPECT_EQ(otherSidePath(m.root, m.path, m.mainWindows, m.otherRoot, m.otherWindows), m.made) << m.path;
  }
}

// Runs the operations in a file-transfer session with two temporary folders as the panes and a
// scripted dialog in place of the real question. A test fills answers, starts an operation, brings
// it to its end with finish(), then compares the folders, the job rows, and what asked and
// contents recorded.
class FileOperationsTest : public SessionFixture {
 protected:
  // The environment variable is set before the base class starts and removed after it has shut
  // down, so it holds for the session's whole life. Keep that nesting when adding steps here or in
  // TearDown.
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    SessionFixture::SetUp();
    StartOptions options;
    options.isFileTransfer = true;
    start("123456789", options);
    ASSERT_NE(ffi->fileModel(), nullptr);
    // Replaces the question with a queue. Each call records its title, marked " [box]" when the
    // tick box is offered, and its content, then takes the next answer. Once the queue is empty it
    // returns no answer, as if the dialog had been closed. An answer is written through forAll
    // even when no box is shown, so the pointer must not be null.
    ops().removeDialog = [this](std::string title, std::string content, bool box,
                                std::shared_ptr<bool> forAll) -> runtime::Task<std::optional<bool>> {
      asked.push_back(title + (box ? " [box]" : ""));
      contents.push_back(content);
      if (answers.empty()) co_return std::nullopt;
      auto [ok, all] = answers.front();
      answers.pop_front();
      *forAll = all;
      co_return ok;
    };
  }
  void TearDown() override {
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  FileTransferModel& files() { return *ffi->fileModel(); }
  FileOperations& ops() { return files().operations(); }
  template <class T>
  void finish(runtime::Task<T>& task) {
    for (int i = 0; i < 100 && !task.is_ready(); ++i) settle();
    ASSERT_TRUE(task.is_ready());
  }
  static void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  SelectedEntry entry(const fs::path& path, bool isLocal, int type = 4) {
    SelectedEntry e;
    e.entry.name = path.filename().string();
    e.entry.entryType = type;
    e.path = isLocal ? path.string() : "/" + path.lexically_relative(remote.path()).string();
    // The overload with an error code does not throw when the file is missing.
    std::error_code ec;
    if (type >= 4) e.entry.size = static_cast<int64_t>(fs::file_size(path, ec));
    return e;
  }
  PaneSide remote_side(const std::string& dir = "/") { return PaneSide{false, false, false, dir}; }
  PaneSide local_side() { return PaneSide{true, false, false, local.path().string()}; }

  // Both folders are members, so they exist before SetUp runs and outlive TearDown.
  velmora::testing::TempDir remote{"ops-remote"};
  velmora::testing::TempDir local{"ops-local"};
  std::deque<std::pair<std::optional<bool>, bool>> answers;  // (OK/Cancel/none, "for all" ticked)
  // Both lists grow by one for each question, so the same index in each belongs to the same
  // question. They are not emptied between the rounds of a test unless the test does so.
  std::vector<std::string> asked, contents;
};

TEST_F(FileOperationsTest, JobIdsComeFromTheCoreOrElseFromTheModelsOwnCounter) {
  const int32_t first = files().nextJobId();
  EXPECT_EQ(files().nextJobId(), first + 1);
  // The wire's ids are 32-bit: an answer outside is as unreadable as text. The model's own ids then go on above
  // the core's, so that no id is handed out twice.
  int32_t expected = first + 2;
  // Five unusable answers in a row use up first + 2 to first + 6. "2147483648" is one more than
  // the largest 32-bit signed number, and "1.5" must not be cut down to 1.
  for (const char* answer : {"not a number", "2147483648", "-1", "1.5", ""}) {
    backdoor->script("main_get_common_sync", json{{"result", answer}});
    EXPECT_EQ(files().nextJobId(), expected++) << answer;
  }
  EXPECT_TRUE(logged("Failed to get transfer job id: "));
  // Rows made under the model's ids count as seen too.
  const int32_t row = files().addTransferJob("/x", 1, false, 1);
  EXPECT_EQ(row, expected);
  EXPECT_EQ(files().nextJobId(), row + 1);
}

// A removal step waits for its own job: a transfer that ends (or a removal of another pane that fails) meanwhile
// is not taken for the step's answer, which would count a file as removed that is still there.
TEST_F(FileOperationsTest, ARemovalStepTakesOnlyItsOwnJobsWord) {
  // The waited-for id is ten above a real row's id, so the failing row and the awaited job cannot
  // be confused.
  const int32_t other = files().addDeleteFileJob("/other", 1, true);
  auto waiting = files().nextJobResult(other + 10);
  files().handleJobDone("3", std::string_view("0"));
  files().handleJobError(std::to_string(other), "denied", std::string_view("0"));
  // These turns give a wrongly matched answer the time to arrive; without them the check that the
  // task still waits would prove little.
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_FALSE(waiting.is_ready());
  files().handleJobDone(std::to_string(other + 10), std::string_view("2"));
  finish(waiting);
  ASSERT_TRUE(waiting.result());
  EXPECT_EQ((*waiting.result())["id"], std::to_string(other + 10));
  EXPECT_EQ((*waiting.result())["file_num"], "2");
}

TEST_F(FileOperationsTest, RemovingAFileAndADirectoryOfThreeAsksForEachFile) {
  write_file(remote / "lone.txt", "x");
  // The file in "sub" counts as well, because the directory is listed with everything below it.
  for (const char* name : {"a", "b", "sub/c"}) write_file(remote / "dir" / name, name);
  fs::create_directories(remote / "dir/sub/empty");
  // One answer is for the lone file and three are for the directory's files. The drive, entry type
  // 3, takes none.
  answers = {{true, false}, {true, false}, {true, false}, {true, false}};
  auto removing = ops().removeEntries(remote_side(),
                                      {entry(remote / "lone.txt", false), entry(remote / "dir", false, 1),
                                       SelectedEntry{FileEntry{3, 0, "C:", 0}, "C:"}});
  finish(removing);
  EXPECT_EQ(asked, (std::vector<std::string>{"Are you sure you want to delete this file?",
                                             "Not an empty directory (1/3) [box]", "Not an empty directory (2/3) [box]",
                                             "Not an empty directory (3/3) [box]"}));
  EXPECT_EQ(contents[0], "/lone.txt");
  EXPECT_EQ(contents[1], "Are you sure you want to delete the file of this directory?\n\n\n/dir/a");
  // After the last file the directory's empty directories went too, and nothing else of the folder is left.
  EXPECT_FALSE(fs::exists(remote / "dir"));
  EXPECT_TRUE(fs::is_empty(remote.path()));
  const auto rows = files().jobRows();
  ASSERT_EQ(rows.size(), 2u) << "the drive is neither asked for nor removed";
  EXPECT_EQ(rows[0]->type, JobType::kDeleteFile);
  EXPECT_EQ(rows[0]->state, JobState::kDone);
  EXPECT_EQ(rows[1]->type, JobType::kDeleteDir);
  // Files alone are counted: sub/empty adds nothing to the three.
  EXPECT_EQ(rows[1]->fileCount, 3);
  EXPECT_EQ(rows[1]->state, JobState::kDone);
}

TEST_F(FileOperationsTest, TheBoxForAllAnswersTheRestOfADirectory) {
  struct Case {
    bool ok;
    std::size_t filesLeft;
    JobState state;
    std::string err;
  };
  // One answer with the box ticked settles all three files either way. Refusing leaves them in
  // place, yet the row ends as done with "cancel" in err, not in the error state.
  for (const Case& c : {Case{true, 0, JobState::kDone, ""}, Case{false, 3, JobState::kDone, "cancel"}}) {
    for (const char* name : {"a", "b", "c"}) write_file(remote / "d" / name, name);
    // Only asked is emptied, since its size is checked again in the second round. The files are
    // written anew because the first round removed them.
    asked.clear();
    answers = {{c.ok, true}};
    auto removing = ops().removeEntries(remote_side(), {entry(remote / "d", false, 1)});
    finish(removing);
    EXPECT_EQ(asked.size(), 1u) << "ok=" << c.ok;
    std::size_t left = 0;
    // The iterator would throw on a missing directory, and in the round that agrees the directory
    // itself is gone as well.
    if (fs::exists(remote / "d")) {
      for (const auto& file : fs::recursive_directory_iterator(remote / "d")) left += file.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(left, c.filesLeft) << "ok=" << c.ok;
    // Rows of the earlier round stay in the list, so the newest one is the last.
    const TransferJob* row = files().jobRows().back();
    EXPECT_EQ(row->state, c.state) << "ok=" << c.ok;
    EXPECT_EQ(row->err, c.err) << "ok=" << c.ok;
    if (!c.ok) {
      // With files numbered 0 to 2, a value of 3 means the refusal moved the row past its last
      // file instead of stopping at the first.
      EXPECT_EQ(row->fileNum, 3);
    }
  }
}

TEST_F(FileOperationsTest, AnEmptyDirectoryIsAskedForOnce) {
  fs::create_directories(remote / "empty");
  answers = {{false, false}};
  auto kept = ops().removeEntries(remote_side(), {entry(remote / "empty", false, 1)});
  finish(kept);
  // There is no box here, as there are no further files it could answer for.
  EXPECT_EQ(asked, std::vector<std::string>{"Are you sure you want to delete this empty directory?"});
  // The question shows the bare name, unlike those for files, which show the whole path.
  EXPECT_EQ(contents[0], "empty");
  EXPECT_TRUE(fs::exists(remote / "empty"));
  // A refused removal still ends its row; it does not stay waiting.
  EXPECT_EQ(files().jobRows().back()->state, JobState::kDone);
  answers = {{true, false}};
  auto removed = ops().removeEntries(remote_side(), {entry(remote / "empty", false, 1)});
  finish(removed);
  EXPECT_FALSE(fs::exists(remote / "empty"));
}

TEST_F(FileOperationsTest, AFailedListingOfADirectoryShowsAnErrorAndTheNextEntryFollows) {
  write_file(local / "after.txt", "z");
  std::vector<std::string> errors;
  ops().errorBox = [&](const std::string& text) { errors.push_back(text); };
  // One answer for two entries is deliberate: had the missing directory asked a question, it would
  // have used this answer up and after.txt would have stayed.
  answers = {{true, false}};
  auto removing = ops().removeEntries(local_side(), {entry(local / "missing", true, 1), entry(local / "after.txt", true)});
  finish(removing);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing"), std::string::npos);
  EXPECT_FALSE(fs::exists(local / "after.txt"));
}

TEST_F(FileOperationsTest, AStepWithoutAnAnswerTimesOutAndTheNextFileIsAsked) {
  for (const char* name : {"a", "b"}) write_file(remote / "d" / name, name);
  // The core takes the first removal call without reporting back; from the second call on it works
  // as usual.
  backdoor->script("session_remove_file", json{{"result", nullptr}, {"times", 1}});
  answers = {{true, false}, {true, false}};
  auto removing = ops().removeEntries(remote_side(), {entry(remote / "d", false, 1)});
  // A step waits 5 seconds for its job's word. Going just past that ends the wait for "a", and the
  // question for "b" follows.
  drive(5100);
  finish(removing);
  EXPECT_TRUE(logged("remove error: Time out"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(fs::exists(remote / "d/a")) << "the unanswered step removed nothing";
  EXPECT_FALSE(fs::exists(remote / "d/b"));
}

TEST_F(FileOperationsTest, OnlyOneRemovalStepWaitsAtATime) {
  auto first = files().nextJobResult(1);
  auto second = files().nextJobResult(2);
  // The second wait is refused at once, without time passing, and must not disturb the first,
  // which goes on to its own time limit below.
  finish(second);
  ASSERT_FALSE(second.result());
  EXPECT_EQ(second.result().error(), "Already start listen");
  drive(5050);
  finish(first);
  ASSERT_FALSE(first.result());
  EXPECT_EQ(first.result().error(), "Time out");
}

TEST_F(FileOperationsTest, ASendOfSeveralEntriesIsOneBatchAndBringsItsEmptyDirectories) {
  write_file(local / "one.txt", "1");
  write_file(local / "two.txt", "22");
  write_file(local / "tree/f", "f");
  fs::create_directories(local / "tree/e/deeper");
  fs::create_directories(remote / "in");
  // The peer version 1.3.0 is on purpose: empty directories are still made when sending towards
  // the remote side. The version matters for the other direction, as the next test shows.
  auto sending = ops().sendFiles(local_side(),
                                 {entry(local / "one.txt", true), entry(local / "two.txt", true),
                                  entry(local / "tree", true, 1)},
                                 remote_side("/in"), "1.3.0");
  finish(sending);
  // The task can end before the copying does, so the files and final rows are given more turns.
  for (int i = 0; i < 10; ++i) settle();
  const json sent = backdoor->calls_of("session_send_files");
  ASSERT_EQ(sent.size(), 3u);
  const auto rows = files().jobRows();
  ASSERT_EQ(rows.size(), 3u);
  const char* names[] = {"one.txt", "two.txt", "tree"};
  // Calls and rows come in the order of the selection. Each call carries its row's id, and that id
  // is how later reports find the row.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["args"]["actId"], rows[i]->id);
    EXPECT_EQ(sent[i]["args"]["to"], std::string("/in/") + names[i]);
    EXPECT_EQ(sent[i]["args"]["isRemote"], false);
    EXPECT_EQ(sent[i]["args"]["isDir"], i == 2);
    EXPECT_EQ(rows[i]->path, (local / names[i]).string());
  }
  // The first and the last job share a batch, so conflict handling can treat the whole selection
  // as one.
  EXPECT_EQ(files().conflictBatches().batchOf(rows[0]->id), files().conflictBatches().batchOf(rows[2]->id));
  // A one-file job counts its file (no folder totals come for it); the folder's count is the core's.
  const auto same = [](const std::string& text) { return text; };
  EXPECT_EQ(jobStatus(*rows[0], same), "Finished, 1/1 files, 1.00 B");
  // The folder holds one file, "f"; the empty e/deeper is not in the count and is made separately.
  EXPECT_EQ(rows[2]->fileCount, 1);
  EXPECT_TRUE(fs::is_directory(remote / "in/tree/e/deeper"));
  std::string copied;
  std::getline(std::ifstream(remote / "in/two.txt"), copied);
  EXPECT_EQ(copied, "22");
}

TEST_F(FileOperationsTest, EmptyDirectoriesFromTheRemoteSideOnlyFromPeersOf133OrLater) {
  fs::create_directories(remote / "t/empty");
  write_file(remote / "t/f", "f");
  // The two versions sit on either side of the limit. The file must arrive in both rounds; only
  // the empty directory depends on the version.
  for (const auto& [version, made] : {std::pair{"1.3.2", false}, std::pair{"1.3.3", true}}) {
    // Clearing the target makes each round prove its own copy and not find the one left by the
    // round before.
    fs::remove_all(local / "t");
    auto sending = ops().sendFiles(remote_side(), {entry(remote / "t", false, 1)}, local_side(), version);
    finish(sending);
    for (int i = 0; i < 10; ++i) settle();
    EXPECT_TRUE(fs::exists(local / "t/f")) << version;
    EXPECT_EQ(fs::is_directory(local / "t/empty"), made) << version;
  }
}

// A peer that names empty folders outside the folder sent, or entries whose names climb out, changes nothing
// outside the chosen folder: those are skipped, the rest of the send goes on. The tree is read back with find.
TEST_F(FileOperationsTest, HostileNamesOfADownloadStayInsideTheChosenFolder) {
  fs::create_directories(remote / "t/empty");
  write_file(remote / "t/f", "f");
  const fs::path into = local / "into";
  fs::create_directories(into);
  // The core's own answer is held back for one call, so that the made-up one pushed below is the
  // one the send receives.
  backdoor->script("session_read_remote_empty_dirs_recursive_sync", json{{"result", nullptr}, {"times", 1}});
  PaneSide to = local_side();
  // The target lies one level below the temporary folder, so a name climbing one level, such as
  // "../escaped", would still land where find can see it.
  to.currentPath = into.string();
  std::vector<SelectedEntry> chosen{entry(remote / "t", false, 1)};
  for (const char* name : {"../escaped", "..", ".", "", "a/b", "/etc/passwd"}) {
    // The path stays a good one and only the name is hostile, which shows that the name by itself
    // is checked before a job is made.
    SelectedEntry hostile = entry(remote / "t", false, 1);
    hostile.entry.name = name;
    chosen.push_back(hostile);
  }
  auto sending = ops().sendFiles(remote_side(), chosen, to, "1.3.3");
  // The send must already be waiting for the empty folders when the answer is pushed, so it is
  // given its turns first.
  for (int i = 0; i < 10; ++i) settle();
  push({{"name", "empty_dirs"},
        {"value", json{{"path", "/t"},
                       {"empty_dirs", json::array({json{{"path", "/t/../../../escaped-dir"}}, json{{"path", "/etc/x"}},
                                                   json{{"path", "/t/empty"}}})}}
                      .dump()}});
  finish(sending);
  for (int i = 0; i < 10; ++i) settle();
  EXPECT_EQ(files().jobRows().size(), 1u) << "only the plainly named entry became a job";
  EXPECT_TRUE(logged("Skipped a file whose name would land outside"));
  EXPECT_TRUE(logged("Skipped an empty folder that would lie outside"));
  // find prints each entry's type and its path relative to the starting folder; the starting
  // folder itself therefore appears as "d " with nothing after it.
  const velmora::testing::ProcessResult found =
      velmora::testing::run_process({"/usr/bin/find", local.path().string(), "-printf", "%y %P\n"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  std::vector<std::string> lines;
  std::istringstream read(found.out);
  for (std::string line; std::getline(read, line);) lines.push_back(line);
  // find lists entries in whatever order the directory gives them, so they are sorted before the
  // comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"d ", "d into", "d into/t", "d into/t/empty", "f into/t/f"}));
  // From into/t, three steps up lead to the parent of the temporary folder, which find does not
  // cover, so that place is checked on its own.
  EXPECT_FALSE(fs::exists(local.path().parent_path() / "escaped-dir"));
}

TEST_F(FileOperationsTest, RenameChecksTheNameBeforeAskingTheCore) {
  write_file(remote / "a.txt", "a");
  write_file(remote / "b.txt", "b");
  struct Case {
    const char* name;
    bool windows;
    std::optional<std::string> error;
  };
  // The present name and an empty name are not errors: both end quietly with no message. "c:d"
  // fails because the side is marked as Windows in that case.
  for (const Case& c : {Case{"b.txt", false, "Already exists"}, Case{"c:d", true, "Invalid file name"},
                        Case{"a.txt", false, std::nullopt}, Case{"", false, std::nullopt}}) {
    PaneSide side = remote_side();
    side.isWindows = c.windows;
    auto renaming = ops().rename(side, entry(remote / "a.txt", false), c.name, {"a.txt", "b.txt"});
    finish(renaming);
    EXPECT_EQ(renaming.result(), c.error) << c.name;
  }
  // A missing error message would look the same for a real rename, so the call count shows that
  // none of the four cases reached the core.
  EXPECT_EQ(calls("session_rename_file"), 0u);
  auto renaming = ops().rename(remote_side(), entry(remote / "a.txt", false), "c.txt", {"a.txt", "b.txt"});
  finish(renaming);
  EXPECT_EQ(renaming.result(), std::nullopt);
  // The rename task ends without waiting for the file on disk to change, so the core gets a few
  // turns.
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_TRUE(fs::exists(remote / "c.txt"));
  EXPECT_FALSE(fs::exists(remote / "a.txt"));
}

TEST_F(FileOperationsTest, TheOneWayMessageComesAtMostEveryThreeSeconds) {
  std::vector<std::string> tips;
  files().oneWayTip = [&](const std::string& text) { tips.push_back(text); };
  const int32_t id = files().addTransferJob("/x", 1, false);
  // Every report names the same row, so a row that has already failed does not keep the message
  // from being shown again.
  auto tip = [&] {
    push({{"name", "job_error"}, {"id", std::to_string(id)}, {"file_num", "0"}, {"err", "one-way-file-transfer-tip"}});
  };
  tip();
  EXPECT_TRUE(tips.empty()) << "not within 3 s of the model's start";
  // At 3.05 s the first message comes. The next report, 1 s later, is swallowed; after another 2.1
  // s, 3.1 s have passed since the last message shown, so the limit is over and the second comes.
  drive(3050);
  tip();
  drive(1000);
  tip();
  EXPECT_EQ(tips, std::vector<std::string>{"one-way-file-transfer-tip"});
  drive(2100);
  tip();
  EXPECT_EQ(tips.size(), 2u);
  EXPECT_EQ(files().jobs().at(id).state, JobState::kError);
}

TEST_F(FileOperationsTest, LateWordsAboutEndedRowsChangeNothing) {
  const int32_t id = files().addTransferJob("/x", 10, false);
  files().updateJobStatus(id, 0, JobState::kDone);
  push({{"name", "job_error"}, {"id", std::to_string(id)}, {"file_num", "0"}, {"err", "broken"}});
  EXPECT_EQ(files().jobs().at(id).state, JobState::kDone);
  // The row reads "cancel", and the late report's "broken" has not replaced it.
  EXPECT_EQ(files().jobs().at(id).err, "cancel");
  // Four files are numbered 0 to 3. The report for 2 therefore leaves the row open, and the one
  // for 3, the last, ends it.
  const int32_t dir = files().addDeleteDirJob("/d", 0, true, 4);
  push({{"name", "job_done"}, {"id", std::to_string(dir)}, {"file_num", "2"}});
  EXPECT_EQ(files().jobs().at(dir).state, JobState::kNone);
  push({{"name", "job_done"}, {"id", std::to_string(dir)}, {"file_num", "1"}});
  EXPECT_EQ(files().jobs().at(dir).fileNum, 2) << "an older step's report changes nothing";
  push({{"name", "job_done"}, {"id", std::to_string(dir)}, {"file_num", "3"}});
  EXPECT_EQ(files().jobs().at(dir).state, JobState::kDone);
}

// A folder's count from the peer that does not fit a count is ignored; the size follows the same rule.
TEST_F(FileOperationsTest, FolderTotalsTheRowCannotHoldAreIgnored) {
  const int32_t id = files().addTransferJob("/folder", 0, false);
  struct Case {
    const char* count;
    const char* size;
    int64_t fileCount;
    int64_t totalSize;
  };
  // The cases build on each other on one row. "7.9" and "12.5" are cut to 7 and 12; the next two
  // cases hold numbers beyond the signed 64-bit range, so 7 and 12 remain. The last case shows
  // that the row still takes good values afterwards. Changing the order changes the expected
  // numbers.
  for (const Case& c : {Case{"3", "10", 3, 10}, Case{"7.9", "12.5", 7, 12}, Case{"711111111100000000000013368089", "1e300", 7, 12},
                        Case{"18446744073709551615", "-1e19", 7, 12}, Case{"4", "20", 4, 20}}) {
    // The text is put together by hand so that the numbers reach the parser exactly as spelled,
    // including those no integer type here could hold.
    files().updateFolderFiles(std::string("{\"id\":") + std::to_string(id) + ",\"num_entries\":" + c.count +
                              ",\"total_size\":" + c.size + "}");
    EXPECT_EQ(files().jobs().at(id).fileCount, c.fileCount) << c.count;
    EXPECT_EQ(files().jobs().at(id).totalSize, c.totalSize) << c.size;
  }
}

// The session's own remove dialog and one-way message, in its dialog stack.
class SessionFileDialogsTest : public SessionFixture {
 protected:
  // Unlike the fixture above, this one leaves removeDialog alone, so removals open the session's
  // own dialog.
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    SessionFixture::SetUp();
    StartOptions options;
    options.isFileTransfer = true;
    start("123456789", options);
  }
  void TearDown() override {
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  velmora::testing::TempDir remote{"dialogs-remote"};
};

TEST_F(SessionFileDialogsTest, TheRemoveDialogWarnsAndItsBoxAnswersTheRestOfTheDirectory) {
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(remote / "d");
    std::ofstream(remote / "d" / name) << name;
  }
  // The entry's fields are its type (1, a directory), modification time, name and size.
  SelectedEntry dir{FileEntry{1, 0, "d", 0}, "/d"};
  auto removing = ffi->fileModel()->operations().removeEntries(PaneSide{false, false, false, "/"}, {dir});
  drive(200);
  // The lines below read through this pointer, so a dialog that did not open must end the test
  // here.
  ASSERT_NE(top(), nullptr);
  std::vector<std::string> texts;
  for (const auto* t : find_all<common::TextNode>(*top())) texts.push_back(t->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Not an empty directory (1/3)",
                                             "Are you sure you want to delete the file of this directory?\n\n\n/d/a",
                                             "This is irreversible!"}));
  std::vector<std::string> buttons;
  for (const auto* b : find_all<common::ButtonNode>(*top())) buttons.push_back(b->label);
  EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "OK"}));
  auto boxes = find_all<common::CheckboxNode>(*top());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->label, "Do this for all conflicts");
  // Calls the handler directly, as a click on the box would. The turn that follows lets the dialog
  // take in the new state before it is submitted.
  boxes[0]->on_changed(true);
  settle();
  // The handler is copied out first, because submitting closes the dialog and could destroy the
  // function while it is still running.
  auto submit = top()->onSubmit;
  submit();
  drive(500);
  EXPECT_TRUE(removing.is_ready());
  EXPECT_EQ(top(), nullptr) << "the other files went without asking";
  EXPECT_FALSE(fs::exists(remote / "d"));
}

TEST_F(SessionFileDialogsTest, TheOneWayMessageIsAnErrorBoxOfTheSession) {
  // Gets past the first 3 seconds of the model's life, in which the one-way message is held back.
  drive(3100);
  const int32_t id = ffi->fileModel()->addTransferJob("/x", 1, false);
  push({{"name", "job_error"}, {"id", std::to_string(id)}, {"file_num", "0"}, {"err", "one-way-file-transfer-tip"}});
  drive(100);
  ASSERT_NE(top(), nullptr);
  auto boxes = find_all<common::MessageNode>(*top());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->title, "Error");
  EXPECT_EQ(boxes[0]->body, "one-way-file-transfer-tip");
}

}  // namespace
}  // namespace velmora::ui::models::testing
