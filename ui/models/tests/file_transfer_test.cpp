// The file side of a file-transfer session against the stand-in core, whose remote side is a local folder: remote
// listings shared while pending, matched to their "file_dir" answer, timed out on the manual clock and failed by a
// reconnection; removal listings; transfer jobs; and names from the peer that would leave their directory.
#include "velmora/ui/models/file_transfer_model.hpp"

#include <fstream>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::ui::models::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A path's parts as Python's pathlib gives them, POSIX and Windows, and each breadcrumb item opens the path of the
// parts up to it (pathlib joining those parts). pathlib's own quirks are left out of the table: it drops "."
// parts and keeps a POSIX path's two leading slashes as a root of their own.
TEST(FilePathParts, PartsAndBreadcrumbsAreThoseOfPathlib) {
  struct Case {
    std::string path;
    bool windows;
  };
  const std::vector<Case> cases = {
      {"/home/ann", false},        {"/", false},          {"home//ann/", false},      {"/a b/-x/ü", false},
      {"///srv/data", false},      {"C:\\Users\\ann", true}, {"C:/Users/ann/", true},  {"C:", true},
      {"C:foo\\bar", true},        {"\\\\srv\\share\\x\\y", true}, {"\\\\srv\\share", true}, {"//srv/share/x", true},
      {"\\foo", true},             {"a\\b/c", true},      {"", false},               {"", true},
      {"D:\\\\two\\\\seps\\", true},
  };
  nlohmann::json asked = nlohmann::json::array();
  for (const Case& c : cases) asked.push_back({c.path, c.windows});
  auto python = velmora::testing::run_python(
      "import json,sys\n"
      "from pathlib import PurePosixPath as P, PureWindowsPath as W\n"
      "out=[]\n"
      "for path, win in json.loads(sys.stdin.read()):\n"
      "  kind = W if win else P\n"
      "  parts = list(kind(path).parts) if path else []\n"
      "  out.append([parts, [str(kind(*parts[:k+1])) for k in range(len(parts))]])\n"
      "print(json.dumps(out))\n",
      {}, asked.dump());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const nlohmann::json expected = nlohmann::json::parse(python.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path + (cases[i].windows ? " (Windows)" : " (POSIX)"));
    const std::vector<std::string> parts = splitPath(cases[i].path, cases[i].windows);
    EXPECT_EQ(nlohmann::json(parts), expected[i][0]);
    std::vector<std::string> opened;
    for (const BreadcrumbItem& item : pathBreadcrumb(cases[i].path, cases[i].windows)) {
      EXPECT_EQ(item.label, parts[opened.size()]);
      opened.push_back(item.path);
    }
    EXPECT_EQ(nlohmann::json(opened), expected[i][1]);
  }
  // A Windows side's list of drives is "This PC", opening it again.
  EXPECT_EQ(pathBreadcrumb("/", true), (std::vector<BreadcrumbItem>{{"This PC", "/", true}}));
}

TEST(FileListingNames, OnlyNamesInsideTheirDirectoryAreKept) {
  struct Case {
    const char* name;
    EntryNames names;
    bool windows;
    bool inside;
  };
  const Case cases[] = {
      {"a.txt", EntryNames::kChildren, false, true},     {".hidden", EntryNames::kChildren, false, true},
      {"a\\b", EntryNames::kChildren, false, true},      // a plain character on a POSIX side
      {"a\\b", EntryNames::kChildren, true, false},      {"a/b", EntryNames::kChildren, false, false},
      {"..", EntryNames::kChildren, false, false},       {".", EntryNames::kChildren, false, false},
      {"", EntryNames::kChildren, false, false},         {"/etc", EntryNames::kChildren, false, false},
      {"sub/f", EntryNames::kBelow, false, true},        {"sub\\f", EntryNames::kBelow, true, true},
      {"sub/../../f", EntryNames::kBelow, false, false}, {"../f", EntryNames::kBelow, false, false},
      {"/abs/f", EntryNames::kBelow, false, false},      {"C:\\f", EntryNames::kBelow, true, false},
      {"C:f", EntryNames::kChildren, true, false},       {"a//b", EntryNames::kBelow, false, false},
      {"sub/", EntryNames::kBelow, false, false},        {"..\\f", EntryNames::kBelow, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNameInside(c.name, c.names, c.windows), c.inside) << c.name << " windows=" << c.windows;
  }
  EXPECT_FALSE(isNameInside(std::string_view("a\0b", 3), EntryNames::kChildren, false));
}

TEST(FileListingNames, ListingsDecodeTheirFieldsAndDropEscapingNames) {
  auto decoded = decodeDirectoryListing(
      R"({"id":0,"path":"/d","entries":[{"name":"f","size":3,"modified_time":7},{"entry_type":1,"name":"../x"},)"
      R"({"entry_type":3,"name":"C"}]})",
      EntryNames::kChildren, false);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->listing.entries.size(), 2u);
  EXPECT_EQ(decoded->listing.entries[0], (FileEntry{4, 7, "f", 3}));  // no type: a file
  EXPECT_TRUE(decoded->listing.entries[1].isDrive());
  EXPECT_EQ(decoded->dropped, std::vector<std::string>{"../x"});
  // A Windows side's drives keep their names; a drive-qualified name of anything else, or a longer one, is dropped.
  auto drives = decodeDirectoryListing(
      R"({"path":"/","entries":[{"entry_type":3,"name":"C:"},{"entry_type":3,"name":"d:"},{"entry_type":4,"name":"E:"},)"
      R"({"entry_type":3,"name":"F:x"},{"entry_type":3,"name":"1:"}]})",
      EntryNames::kChildren, true);
  ASSERT_TRUE(drives) << drives.error();
  ASSERT_EQ(drives->listing.entries.size(), 2u);
  EXPECT_EQ(drives->listing.entries[0].name, "C:");
  EXPECT_EQ(drives->listing.entries[1].name, "d:");
  EXPECT_EQ(drives->dropped, (std::vector<std::string>{"E:", "F:x", "1:"}));
  for (const char* bad : {"[]", "{", R"({"id":"1"})", R"({"path":3})", R"({"entries":{}})", R"({"entries":[1]})",
                          R"({"entries":[{"name":1}]})", R"({"entries":[{"size":"3"}]})"}) {
    EXPECT_FALSE(decodeDirectoryListing(bad, EntryNames::kChildren, false)) << bad;
  }
  EXPECT_EQ(joinPath("/a", "b", false), "/a/b");
  EXPECT_EQ(joinPath("/", "b", false), "/b");
  EXPECT_EQ(joinPath("C:\\", "b", true), "C:\\b");
  EXPECT_EQ(joinPath("C:\\d", "b", true), "C:\\d\\b");
  EXPECT_EQ(remoteRequestPath("/C:", true), "C:\\");
  EXPECT_EQ(remoteRequestPath("/C:\\", true), "C:\\");
  EXPECT_EQ(remoteRequestPath("/", true), "/");
  EXPECT_EQ(remoteRequestPath("/home", false), "/home");
}

class FileTransferTest : public SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    SessionFixture::SetUp();
    StartOptions options;
    options.isFileTransfer = true;
    start("123456789", options);
    ASSERT_NE(ffi->fileModel(), nullptr);
  }
  void TearDown() override {
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  FileTransferModel& files() { return *ffi->fileModel(); }
  template <class T>
  T finish(runtime::Task<T>& task) {
    for (int i = 0; i < 50 && !task.is_ready(); ++i) settle();
    EXPECT_TRUE(task.is_ready());
    return std::move(task.result());
  }
  static void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  velmora::testing::TempDir remote{"ui-remote"};
  velmora::testing::TempDir local{"ui-local"};
};

TEST_F(FileTransferTest, ListingsOfOnePathShareOneCoreCallAndTheHomeAnswersTheEmptyPath) {
  write_file(remote / "a.txt", "abc");
  write_file(remote / ".h", "h");
  auto first = files().readRemoteDir("", false, false);
  auto second = files().readRemoteDir("", false, false);
  auto hidden = files().readRemoteDir("", false, true);  // the other flag: asked again after the first ended
  const ListingResult a = finish(first);
  const ListingResult b = finish(second);
  const ListingResult c = finish(hidden);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b && c);
  EXPECT_EQ(a->path, "/");
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->entries.size(), 1u);
  EXPECT_EQ(a->entries[0].name, "a.txt");
  EXPECT_EQ(a->entries[0].size, 3);
  EXPECT_EQ(c->entries.size(), 2u);
  EXPECT_EQ(calls("session_read_remote_dir"), 2u);
  EXPECT_EQ(files().remoteHome(), std::optional<std::string>("/"));
  EXPECT_EQ(files().pendingRemoteListings(), 0u);
}

// The peer lists names; one that would reach outside the listed directory never reaches the file manager.
TEST_F(FileTransferTest, ScriptedNamesThatLeaveTheDirectoryAreDropped) {
  backdoor->script("session_read_remote_dir", json{{"result", nullptr}});
  auto listing = files().readRemoteDir("/d", false, false);
  settle();
  const json value{{"id", 0}, {"path", "/d"},
                   {"entries", {{{"name", "ok"}, {"entry_type", 4}}, {{"name", "../../etc/passwd"}}, {{"name", "x/y"}}}}};
  push({{"name", "file_dir"}, {"is_local", "false"}, {"value", value.dump()}});
  const ListingResult got = finish(listing);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->entries.size(), 1u);
  EXPECT_EQ(got->entries[0].name, "ok");
  EXPECT_TRUE(logged("Dropped a listed name that leaves its directory: ../../etc/passwd"));
  EXPECT_TRUE(logged("Dropped a listed name that leaves its directory: x/y"));
}

TEST_F(FileTransferTest, PendingListingsTimeOutOrFailWithAReconnection) {
  backdoor->script("session_read_remote_dir", json{{"result", nullptr}});
  auto slow = files().readRemoteDir("/slow", false, false);
  drive(29950);
  EXPECT_FALSE(slow.is_ready());
  drive(100);
  ListingResult late = finish(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Failed to read dir, timeout");
  // An answer after the time-out is ignored.
  push({{"name", "file_dir"}, {"is_local", "false"}, {"value", json{{"id", 0}, {"path", "/slow"}}.dump()}});
  EXPECT_EQ(files().pendingRemoteListings(), 0u);

  auto cut = files().readRemoteDir("/cut", false, false);
  auto other_flag = files().readRemoteDir("/cut", false, true);
  settle();
  ffi->ffiModel().reconnect(sid(), false);
  for (auto* task : {&cut, &other_flag}) {
    ListingResult failed = finish(*task);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Remote directory read cancelled because the session changed");
  }
  // A job error with id 0 fails the one pending listing.
  auto lone = files().readRemoteDir("/lone", false, false);
  settle();
  push({{"name", "job_error"}, {"id", "0"}, {"err", ""}});
  ListingResult errored = finish(lone);
  ASSERT_FALSE(errored);
  EXPECT_EQ(errored.error(), "Unknown error");
}

TEST_F(FileTransferTest, RemovalListingsAndDownloadJobs) {
  write_file(remote / "tree/x", "12");
  write_file(remote / "tree/sub/.y", "345");
  auto removal = files().readDirToRemove(41, "/tree", true, false);
  const ListingResult listed = finish(removal);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->id, 41);
  ASSERT_EQ(listed->entries.size(), 2u);
  EXPECT_EQ(listed->entries[0].name, "sub/.y");  // hidden files are removed with their directory
  auto missing = files().readDirToRemove(42, "/none", true, false);
  ListingResult refused = finish(missing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("/none"), std::string::npos);
  backdoor->script("session_read_dir_to_remove_recursive", json{{"result", nullptr}});
  auto never = files().readDirToRemove(43, "/tree", true, false);
  drive(2050);
  ListingResult timed_out = finish(never);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Failed to read dir, timeout");

  files().sendFiles(44, "/tree", (local / "tree").string(), false, true, true);
  for (int i = 0; i < 20; ++i) settle();
  const TransferJob& job = files().jobs().at(44);
  EXPECT_EQ(job.state, JobState::kDone);
  EXPECT_EQ(job.fileCount, 1);  // hidden files stay behind when the pane hides them
  EXPECT_EQ(job.totalSize, 2);
  EXPECT_TRUE(fs::exists(local / "tree/x"));
}

// The empty directories below a directory, on both sides: the remote ones come with "empty_dirs", within 2 s.
TEST_F(FileTransferTest, EmptyDirectoriesOfBothSides) {
  fs::create_directories(remote / "t/a/empty");
  fs::create_directories(remote / "t/b");
  write_file(remote / "t/a/file", "f");
  auto remote_dirs = files().readRemoteEmptyDirs("/t", false);
  auto again = files().readRemoteEmptyDirs("/t", false);  // the same path while pending
  const EmptyDirsResult refused = finish(again);
  EXPECT_FALSE(refused);
  const EmptyDirsResult found = finish(remote_dirs);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<std::string>{"/t/a/empty", "/t/b"}));
  fs::create_directories(local / "l/e");
  auto local_dirs = files().readLocalEmptyDirs((local / "l").string(), false);
  const EmptyDirsResult local_found = finish(local_dirs);
  ASSERT_TRUE(local_found) << local_found.error();
  EXPECT_EQ(*local_found, std::vector<std::string>{(local / "l/e").string()});
  backdoor->script("session_read_remote_empty_dirs_recursive_sync", json{{"result", nullptr}});
  auto never = files().readRemoteEmptyDirs("/t", false);
  drive(2050);
  const EmptyDirsResult timed_out = finish(never);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Failed to read empty dirs, timeout");
  EXPECT_FALSE(decodeEmptyDirs(R"([{"id":0}])"));
  EXPECT_FALSE(decodeEmptyDirs("{}"));
}

}  // namespace
}  // namespace velmora::ui::models::testing
