// One pane's side against the stand-in core, whose remote side is a local folder: the first folder when the session
// is ready, the newest open winning, history, parents, the sort and its chosen direction, the selection across
// listings, and the folder and hidden-files choice kept for the peer.
#include "velmora/ui/models/file_controller.hpp"

#include <fstream>

#include "session_test_support.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::ui::models::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

SelectedEntry listed(const char* name, int type, int64_t size = 0, int64_t modified = 0) {
  return SelectedEntry{FileEntry{type, modified, name, size}, std::string("/d/") + name};
}

std::vector<std::string> names_of(const std::vector<SelectedEntry>& entries) {
  std::vector<std::string> names;
  for (const SelectedEntry& e : entries) names.push_back(e.entry.name);
  return names;
}

TEST(FileSort, FoldersComeFirstAndTheChosenDirectionTurnsEachGroup) {
  const std::vector<SelectedEntry> entries{listed("b.txt", 4, 10, 3), listed("Zeta", 1, 0, 9), listed("a.PDF", 4, 30, 1),
                                           listed("C:", 3, 0, 0),     listed("alpha", 1, 0, 2), listed("c", 5, 20, 5)};
  struct Case {
    SortBy by;
    bool ascending;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {SortBy::kName, true, {"alpha", "C:", "Zeta", "a.PDF", "b.txt", "c"}},
      {SortBy::kName, false, {"Zeta", "C:", "alpha", "c", "b.txt", "a.PDF"}},
      {SortBy::kType, true, {"alpha", "C:", "Zeta", "c", "a.PDF", "b.txt"}},
      {SortBy::kSize, true, {"alpha", "C:", "Zeta", "a.PDF", "c", "b.txt"}},
      {SortBy::kSize, false, {"Zeta", "C:", "alpha", "b.txt", "c", "a.PDF"}},
      {SortBy::kModified, true, {"Zeta", "c", "b.txt", "alpha", "a.PDF", "C:"}},
      {SortBy::kModified, false, {"C:", "a.PDF", "alpha", "b.txt", "c", "Zeta"}},
  };
  for (const Case& c : cases) {
    std::vector<SelectedEntry> sorted = entries;
    sortEntries(sorted, c.by, c.ascending);
    EXPECT_EQ(names_of(sorted), c.order) << sortByText(c.by) << " ascending=" << c.ascending;
  }
}

TEST(FileSort, ParentsOfBothSides) {
  struct Case {
    const char* path;
    bool windows;
    const char* parent;
  };
  for (const Case& c : {Case{"/home/u", false, "/home"}, Case{"/home", false, "/"}, Case{"/", false, "/"},
                        Case{"/home/u/", false, "/home"}, Case{"C:\\Users\\u", true, "C:\\Users"},
                        Case{"C:\\Users", true, "C:\\"}, Case{"C:\\", true, "C:\\"}, Case{"D:", true, "D:\\"}}) {
    EXPECT_EQ(parentPath(c.path, c.windows), c.parent) << c.path;
  }
}

TEST(FileSelection, KeepsWhatTheNewListingStillHoldsAndNeverADrive) {
  SelectedItems chosen;
  chosen.add(listed("C:", 3));
  chosen.add(listed("f", 4, 1));
  chosen.add(listed("f", 4, 1));
  chosen.add(listed("dir", 1));
  ASSERT_EQ(names_of(chosen.items()), (std::vector<std::string>{"f", "dir"}));
  // "dir" is a file now; "f" is listed again with another size.
  chosen.reconcile({listed("f", 4, 9), listed("dir", 4)});
  ASSERT_EQ(chosen.items().size(), 1u);
  EXPECT_EQ(chosen.items()[0].entry.size, 9);
  chosen.selectAll({listed("C:", 3), listed("D:", 3)});
  EXPECT_EQ(chosen.items().size(), 2u);
  EXPECT_FALSE(chosen.valid()) << "drives alone are nothing to act on";
}

class FileControllerTest : public SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    SessionFixture::SetUp();
    StartOptions options;
    options.isFileTransfer = true;
    start("123456789", options);
    ASSERT_NE(ffi->fileModel(), nullptr);
    for (const char* dir : {"a", "b", "c", "b/inner"}) fs::create_directories(remote / dir);
    std::ofstream(remote / "a/file.txt") << "x";
    std::ofstream(remote / "b/.hidden") << "h";
  }
  void TearDown() override {
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  std::unique_ptr<FileController> make(bool isLocal, bool windows = false) {
    return std::make_unique<FileController>(context, *ffi->fileModel(), ffi->sessionId(), isLocal,
                                            [windows] { return windows; });
  }
  template <class T>
  void finish(runtime::Task<T>& task) {
    for (int i = 0; i < 100 && !task.is_ready(); ++i) settle();
    ASSERT_TRUE(task.is_ready());
  }
  bool open(FileController& pane, const std::string& path) {
    auto opening = pane.openDirectory(path);
    finish(opening);
    return opening.is_ready() && opening.result();
  }
  void ready(FileController& pane) {
    auto readying = pane.onReady();
    drive(1200);
    finish(readying);
  }

  velmora::testing::TempDir remote{"ctl-remote"};
};

// The remote pane shows the remote home as soon as the session is ready, without the user asking for it.
TEST_F(FileControllerTest, TheRemotePaneOpensTheRemoteHomeWhenReady) {
  auto pane = make(false);
  ready(*pane);
  EXPECT_EQ(pane->path(), "/");
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pane->options().home, "/");
  EXPECT_TRUE(pane->history().empty());
}

// A remote listing that can only be the home's answer (no read pending) gives a pane that has asked for nothing its
// home and its listing; once the home is known, or while other reads are pending, listings change neither.
TEST_F(FileControllerTest, AListingThatCanOnlyBeTheHomeSetsTheRemoteHome) {
  auto pane = make(false);
  auto local_pane = make(true);
  auto listing = [](const std::string& path, const std::string& name) {
    return json{{"id", 0}, {"path", path}, {"entries", json::array({{{"name", name}, {"entry_type", 4}}})}}.dump();
  };
  EXPECT_TRUE(ffi->fileModel()->isLikelyRemoteHomeResponse("/srv/home"));
  push({{"name", "file_dir"}, {"is_local", "false"}, {"value", listing("/srv/home", "first.txt")}});
  EXPECT_EQ(pane->options().home, "/srv/home");
  EXPECT_EQ(pane->path(), "/srv/home");
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"first.txt"}));
  EXPECT_TRUE(local_pane->options().home.empty()) << "the local side learns its home from this computer";
  EXPECT_TRUE(logged("init remote home: /srv/home"));
  push({{"name", "file_dir"}, {"is_local", "false"}, {"value", listing("/other", "second.txt")}});
  EXPECT_EQ(pane->options().home, "/srv/home") << "a home once known stays";
  EXPECT_EQ(pane->path(), "/srv/home");
  // Pending reads decide: the read of "" alone takes any other path, a read of that path itself does not.
  auto reading_home = ffi->fileModel()->readRemoteDir("", false, false);
  EXPECT_TRUE(ffi->fileModel()->isLikelyRemoteHomeResponse("/anywhere"));
  auto reading_a = ffi->fileModel()->readRemoteDir("/a", false, false);
  EXPECT_FALSE(ffi->fileModel()->isLikelyRemoteHomeResponse("/anywhere"));
  finish(reading_a);
  EXPECT_TRUE(reading_a.result());
  // The home's answer came while "/a" was pending too, so it could not be told for the home's: that read waits for
  // its time to run out.
  EXPECT_FALSE(reading_home.is_ready());
  drive(static_cast<int>(FileTransferModel::kRemoteListingTimeout.count()) + 100);
  finish(reading_home);
  EXPECT_FALSE(reading_home.result());
  EXPECT_EQ(ffi->fileModel()->pendingRemoteListings(), 0u);
}

TEST_F(FileControllerTest, HistoryParentsAndTheNewestOpenWinning) {
  auto pane = make(false);
  ready(*pane);
  ASSERT_TRUE(open(*pane, "/b"));
  ASSERT_TRUE(open(*pane, "/c"));
  EXPECT_EQ(pane->history(), (std::vector<std::string>{"/", "/b"}));
  pane->goBack();
  for (int i = 0; i < 10; ++i) settle();
  EXPECT_EQ(pane->path(), "/b");
  EXPECT_EQ(pane->history(), (std::vector<std::string>{"/"}));
  pane->goBack();
  for (int i = 0; i < 10; ++i) settle();
  EXPECT_EQ(pane->path(), "/");
  pane->goBack();
  for (int i = 0; i < 10; ++i) settle();
  EXPECT_EQ(pane->path(), "/");
  // Two opens before either answers: only the second reaches the pane, though the first's answer comes later.
  backdoor->script("session_read_remote_dir", json{{"result", nullptr}, {"times", 1}});
  auto first = pane->openDirectory("/b");
  auto second = pane->openDirectory("/a");
  finish(second);
  EXPECT_EQ(pane->path(), "/a");
  push({{"name", "file_dir"}, {"is_local", "false"},
        {"value", json{{"id", 0}, {"path", "/b"}, {"entries", json::array()}}.dump()}});
  finish(first);
  EXPECT_TRUE(first.result());
  EXPECT_EQ(pane->path(), "/a");
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"file.txt"}));
  ASSERT_FALSE(open(*pane, "/missing"));
  EXPECT_TRUE(logged("Failed to openDirectory /missing"));
  EXPECT_EQ(pane->path(), "/a") << "a failed open leaves the pane as it was";
  ASSERT_TRUE(open(*pane, ".."));
  EXPECT_EQ(pane->path(), "/");
  ASSERT_TRUE(open(*pane, ".."));
  EXPECT_EQ(pane->path(), "/") << "the root is its own parent";
}

// The direction the user chose holds for the listings that come after it, not only for the one shown then.
TEST_F(FileControllerTest, TheChosenSortDirectionHoldsAfterAnOpenAndARefresh) {
  auto pane = make(false);
  ready(*pane);
  pane->changeSortStyle(SortBy::kName, false);
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"c", "b", "a"}));
  auto refreshing = pane->refresh();
  finish(refreshing);
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_TRUE(open(*pane, "/b"));
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"inner"}));
  pane->toggleShowHidden();
  for (int i = 0; i < 10; ++i) settle();
  EXPECT_EQ(names_of(pane->entries()), (std::vector<std::string>{"inner", ".hidden"}));
}

TEST_F(FileControllerTest, TheShownFolderAndHiddenChoiceAreKeptForThePeer) {
  {
    auto pane = make(false);
    ready(*pane);
    ASSERT_TRUE(open(*pane, "/b"));
    pane->toggleShowHidden();
    for (int i = 0; i < 10; ++i) settle();
    pane->close();
    EXPECT_TRUE(pane->entries().empty());
  }
  auto stored = impl->sessionGetPeerOption(ffi->sessionId(), FileController::kRemoteShowHidden);
  for (int i = 0; i < 20 && !stored.is_ready(); ++i) settle();
  auto again = make(false);
  ready(*again);
  EXPECT_EQ(again->path(), "/b");
  EXPECT_TRUE(again->options().showHidden);
  EXPECT_EQ(names_of(again->entries()), (std::vector<std::string>{"inner", ".hidden"}));
}

// A Windows peer's paths: "/D:" is asked as "D:\\", and above a drive root lies the list of drives ("/").
TEST_F(FileControllerTest, AWindowsPeersDrivesAndTheirRoots) {
  auto pane = make(false, true);
  ready(*pane);
  backdoor->script("session_read_remote_dir", json{{"result", nullptr}});
  auto asked = [&] {
    const json calls = backdoor->calls_of("session_read_remote_dir");
    return calls.empty() ? std::string() : calls.back()["args"]["path"].get<std::string>();
  };
  auto opening = pane->openDirectory("/D:");
  settle();
  EXPECT_EQ(asked(), "D:\\");
  push({{"name", "file_dir"}, {"is_local", "false"},
        {"value", json{{"id", 0}, {"path", "D:\\"}, {"entries", json::array()}}.dump()}});
  finish(opening);
  EXPECT_EQ(pane->path(), "D:\\");
  auto up = pane->openDirectory("..");
  settle();
  EXPECT_EQ(asked(), "/");
}

TEST_F(FileControllerTest, TheLocalPaneStartsAtTheHomeAndASelectionSurvivesARefresh) {
  velmora::testing::TempDir user_home{"ctl-home"};
  fs::create_directories(user_home / "docs");
  std::ofstream(user_home / "n.txt") << "n";
  const char* kept = std::getenv("HOME");
  const std::string before = kept != nullptr ? kept : "";
  ::setenv("HOME", user_home.path().c_str(), 1);
  auto pane = make(true);
  ready(*pane);
  ::setenv("HOME", before.c_str(), 1);
  EXPECT_EQ(pane->path(), user_home.path().string());
  ASSERT_EQ(names_of(pane->entries()), (std::vector<std::string>{"docs", "n.txt"}));
  pane->selection().selectAll(pane->entries());
  fs::remove(user_home / "n.txt");
  auto refreshing = pane->refresh();
  finish(refreshing);
  EXPECT_EQ(names_of(pane->selection().items()), (std::vector<std::string>{"docs"}));
}

}  // namespace
}  // namespace velmora::ui::models::testing
