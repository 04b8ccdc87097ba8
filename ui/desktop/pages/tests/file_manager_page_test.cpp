// The file manager page of a file-transfer session against the stand-in core, whose remote side is a local folder:
// a user browses both sides, sends a tree with empty directories and every byte value up and back, removes,
// renames and creates folders. Trees and contents are compared by Python (os.walk, hashlib.sha256).
#include "velmora/ui/desktop/pages/file_manager_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QProgressBar>
#include <QLabel>
#include <QPushButton>
#include <QToolTip>
#include <QTreeView>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing_qt/drawn_text.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileManagerPageTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    SessionFixture::SetUp();
    models::StartOptions options;
    options.isFileTransfer = true;
    start("123456789", options);
    ASSERT_NE(ffi->fileModel(), nullptr);
    page = std::make_unique<FileManagerPage>(context, *ffi);
    json info = models::testing::peer_info_event(json::array());
    info["version"] = "1.3.3";
    info["platform"] = "Linux";
    push(info);
    page->peerReady();
    // Each pane opens its first folder a little after the session is ready.
    drive(1200);
    settle_long();
    // The remove dialog answers OK; its look is the session's own (checked in the model's tests).
    ffi->fileModel()->operations().removeDialog = [this](std::string title, std::string, bool,
                                                         std::shared_ptr<bool>) -> runtime::Task<std::optional<bool>> {
      removal_titles.push_back(title);
      co_return true;
    };
  }
  void TearDown() override {
    page.reset();
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  void settle_long() {
    for (int i = 0; i < 30; ++i) settle();
    testing_qt::spin_turns(3);
    // The job list retires its old cards with deleteLater.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static json digest(const fs::path& root) {
    auto python = velmora::testing::run_oracle("tree_digest.py", {root.string()});
    EXPECT_EQ(python.exit_code, 0) << python.err;
    return json::parse(python.out, nullptr, false);
  }
  // Selects the listed names of a pane (and nothing else).
  static void select(FilePaneView& pane, const std::vector<std::string>& names) {
    ASSERT_TRUE(pane.selectNames(names));
  }
  static void press(FilePaneView& pane, const char* button) {
    auto* found = pane.findChild<QAbstractButton*>(QString::fromLatin1(button));
    ASSERT_NE(found, nullptr) << button;
    ASSERT_TRUE(found->isEnabled()) << button;
    found->click();
  }
  // Chooses an entry of the pane's More menu.
  static void more(FilePaneView& pane, const char* entry) {
    QMenu* menu = pane.openMoreMenu(QPoint(0, 0));
    ASSERT_NE(menu, nullptr);
    auto* action = menu->findChild<QAction*>(QString::fromLatin1(entry));
    ASSERT_NE(action, nullptr) << entry;
    action->trigger();
    menu->close();
  }
  // Typed key by key, as the keyboard would ("\r" is Return).
  static void type_into(QWidget* field, const std::string& text) {
    for (char c : text) {
      QKeyEvent press(QEvent::KeyPress, c == '\r' ? Qt::Key_Return : 0, Qt::NoModifier,
                      c == '\r' ? QString() : QString(QChar::fromLatin1(c)));
      QApplication::sendEvent(field, &press);
    }
  }
  static std::vector<std::string> names(const FilePaneView& pane) {
    std::vector<std::string> listed;
    for (const models::SelectedEntry& e : pane.entries()) listed.push_back(e.entry.name);
    return listed;
  }
  // The name dialog (Create Folder or Rename) on top of the session's dialogs, if one is.
  const common::FieldNode* name_field() const {
    const common::CustomAlertDialog* shown = top();
    if (shown == nullptr) return nullptr;
    auto fields = models::testing::find_all<common::FieldNode>(*shown);
    return fields.size() == 1 ? fields[0] : nullptr;
  }
  // Types into the name dialog and submits it with Enter.
  void answer_name_dialog(const std::string& text) {
    const common::FieldNode* field = name_field();
    ASSERT_NE(field, nullptr);
    field->controller->setText(text);
    ASSERT_NE(top(), nullptr);
    top()->onSubmit();
    settle_long();
  }
  // Scripts the remote side's listing of `path` (entries of a name and an entry type).
  void script_listing(const std::string& path, const std::vector<std::pair<std::string, int>>& entries) {
    json listed = json::array();
    for (const auto& [name, type] : entries) {
      listed.push_back({{"entry_type", type}, {"modified_time", 1714575789}, {"name", name}, {"size", 3}});
    }
    ASSERT_TRUE(backdoor->parlane_test_script_remote_listing(path.c_str(), listed.dump().c_str()));
  }

  velmora::testing::TempDir remote{"fm-remote"};
  velmora::testing::TempDir local{"fm-local"};
  std::unique_ptr<FileManagerPage> page;
  std::vector<std::string> removal_titles;
};

TEST_F(FileManagerPageTest, ATreeGoesUpAndComesBackByteForByteWithItsEmptyDirectories) {
  std::string every_byte;
  for (int round = 0; round < 64; ++round) {
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  }
  std::mt19937 random(28);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  write_bytes(local / "src/all-bytes.bin", every_byte);
  write_bytes(local / "src/sub/noise.bin", noise);
  write_bytes(local / "src/deep/x/y/z.txt", "z\n");
  write_bytes(local / "src/sub/empty-file", "");
  fs::create_directories(local / "src/sub/empty/inner");
  fs::create_directories(local / "src/lonely");
  write_bytes(local / "top.txt", "top");
  fs::create_directories(local / "back");

  page->localPane().open(local.path().string());
  settle_long();
  EXPECT_EQ(names(page->localPane()), (std::vector<std::string>{"back", "src", "top.txt"}));
  EXPECT_EQ(page->remotePane().side().currentPath, "/");
  EXPECT_NE(page->jobList().findChild<QLabel*>(QStringLiteral("JobListEmpty")), nullptr);

  select(page->localPane(), {"src", "top.txt"});
  press(page->localPane(), "FilePaneSend");
  settle_long();
  // Python reads both trees: the same directories (the empty ones too) and the same bytes in every file.
  json sent = digest(local / "src");
  EXPECT_EQ(digest(remote / "src"), sent);
  EXPECT_EQ(digest(remote.path())["files"]["top.txt"], digest(local.path())["files"]["top.txt"]);
  // The finished job made both panes read again: the remote pane lists what came.
  EXPECT_EQ(names(page->remotePane()), (std::vector<std::string>{"src", "top.txt"}));
  auto cards = page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"));
  ASSERT_EQ(cards.size(), 2);
  for (QFrame* card : cards) {
    auto* status = card->findChild<QLabel*>(QStringLiteral("JobStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("Finished"))) << status->text().toStdString();
    EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("JobResume")), nullptr);
    EXPECT_EQ(card->findChild<QProgressBar*>(QStringLiteral("JobProgress")), nullptr);
  }
  // The folder's totals came from the sending side before its first file: four files and all their bytes.
  int64_t total = 0;
  for (const auto& [name, file] : sent["files"].items()) total += file[0].get<int64_t>();
  const QString folder_status = cards[0]->findChild<QLabel*>(QStringLiteral("JobStatus"))->text();
  EXPECT_EQ(folder_status.toStdString(),
            "Finished, 4/4 files, " + common::readableFileSize(static_cast<double>(total)));

  // And back into another local folder.
  page->localPane().open((local / "back").string());
  settle_long();
  select(page->remotePane(), {"src"});
  press(page->remotePane(), "FilePaneSend");
  settle_long();
  EXPECT_EQ(digest(local / "back/src"), sent);

  // The job list's Delete takes a card away at once.
  page->jobList().findChild<QPushButton*>(QStringLiteral("JobDelete"))->click();
  settle_long();
  EXPECT_EQ(page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard")).size(), 2);
}

TEST_F(FileManagerPageTest, RemoveRenameAndCreateFoldersOnTheRemoteSide) {
  write_bytes(remote / "keep.txt", "k");
  write_bytes(remote / "gone.txt", "g");
  write_bytes(remote / "other.txt", "o");
  write_bytes(remote / "dir/a", "a");
  write_bytes(remote / "dir/sub/b", "b");
  fs::create_directories(remote / "dir/sub/empty");
  page->remotePane().refresh();
  settle_long();
  ASSERT_EQ(names(page->remotePane()), (std::vector<std::string>{"dir", "gone.txt", "keep.txt", "other.txt"}));

  select(page->remotePane(), {"gone.txt", "dir"});
  press(page->remotePane(), "FilePaneDelete");
  settle_long();
  EXPECT_EQ(removal_titles, (std::vector<std::string>{"Not an empty directory (1/2)", "Not an empty directory (2/2)",
                                                      "Are you sure you want to delete this file?"}));
  json left = digest(remote.path());
  EXPECT_EQ(left["dirs"], json::array({"."}));
  EXPECT_EQ(left["files"].size(), 2u) << left.dump();
  EXPECT_EQ(names(page->remotePane()), (std::vector<std::string>{"keep.txt", "other.txt"}));

  // An empty name keeps the dialog as it is; one with a separator keeps it with its reason, until the text changes.
  press(page->remotePane(), "FilePaneNewFolder");
  answer_name_dialog("");
  ASSERT_NE(name_field(), nullptr);
  EXPECT_EQ(name_field()->error, "");
  answer_name_dialog("a/b");
  ASSERT_NE(name_field(), nullptr);
  EXPECT_EQ(name_field()->error, "Invalid folder name");
  name_field()->controller->setText("a/bc");
  EXPECT_EQ(name_field()->error, "") << "a change of the text takes the reason away";
  answer_name_dialog("made");
  EXPECT_EQ(name_field(), nullptr);
  page->remotePane().refresh();
  settle_long();
  EXPECT_TRUE(fs::is_directory(remote / "made"));
  EXPECT_EQ(names(page->remotePane()), (std::vector<std::string>{"made", "keep.txt", "other.txt"}));

  // Rename from the row's menu: a taken name keeps the dialog with its reason; a free one renames.
  QMenu* menu = page->remotePane().openRowMenu(1, QPoint(0, 0));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  menu->actions()[0]->trigger();
  menu->close();
  ASSERT_NE(name_field(), nullptr);
  EXPECT_EQ(name_field()->label, "Rename keep.txt");
  EXPECT_EQ(name_field()->controller->text(), "keep.txt");
  answer_name_dialog("other.txt");
  ASSERT_NE(name_field(), nullptr);
  EXPECT_EQ(name_field()->error, "Already exists");
  answer_name_dialog("renamed.txt");
  EXPECT_EQ(name_field(), nullptr);
  EXPECT_TRUE(fs::exists(remote / "renamed.txt"));
  EXPECT_FALSE(fs::exists(remote / "keep.txt"));
  EXPECT_EQ(names(page->remotePane()), (std::vector<std::string>{"made", "other.txt", "renamed.txt"}));
}

TEST_F(FileManagerPageTest, BrowsingHomeHiddenFilesAndSelectingAll) {
  write_bytes(remote / "inner/deeper/f", "f");
  write_bytes(remote / ".secret", "s");
  write_bytes(remote / "plain", "p");
  page->remotePane().refresh();
  settle_long();
  EXPECT_EQ(names(page->remotePane()), (std::vector<std::string>{"inner", "plain"}));
  more(page->remotePane(), "FilePaneShowHidden");
  settle_long();
  EXPECT_EQ(names(page->remotePane()), (std::vector<std::string>{"inner", ".secret", "plain"}));
  page->remotePane().open("/inner/deeper");
  settle_long();
  EXPECT_EQ(page->remotePane().side().currentPath, "/inner/deeper");
  press(page->remotePane(), "FilePaneUp");
  settle_long();
  EXPECT_EQ(page->remotePane().side().currentPath, "/inner");
  press(page->remotePane(), "FilePaneHome");
  settle_long();
  EXPECT_EQ(page->remotePane().side().currentPath, "/");
  more(page->remotePane(), "FilePaneSelectAll");
  EXPECT_EQ(page->remotePane().selection().size(), 3u);
  more(page->remotePane(), "FilePaneUnselectAll");
  EXPECT_TRUE(page->remotePane().selection().empty());
  EXPECT_EQ(page->remotePane().findChild<QLabel*>(QStringLiteral("FilePaneTitle"))->text(),
            QStringLiteral("Remote Computer"));
}

// The location bar: the breadcrumb's parts open the folders up to them; a tap on the bar edits the path (Enter
// opens it; leaving the field goes back to the breadcrumb); the search field filters the list by a case-sensitive
// part of the name while it stays set, until "Clear"; Back returns to the folder before; the drive menu of a POSIX
// side holds "/" only.
TEST_F(FileManagerPageTest, TheLocationBarWalksThePathEditsItAndFiltersTheList) {
  write_bytes(remote / "inner/deeper/f", "f");
  for (const char* name : {"Documents/x", "docs/x", "Doc.txt", "paper"}) write_bytes(remote / name, "x");
  FilePaneView& pane = page->remotePane();
  FileLocationBar& bar = pane.locationBar();
  auto crumb_labels = [&bar] {
    std::vector<std::string> labels;
    for (QPushButton* crumb : bar.crumbs()) labels.push_back(crumb->text().toStdString());
    return labels;
  };
  auto shown = [&pane] {
    std::vector<std::string> listed;
    for (const models::SelectedEntry& e : pane.shownEntries()) listed.push_back(e.entry.name);
    return listed;
  };
  pane.open("/inner/deeper");
  settle_long();
  EXPECT_EQ(bar.status(), LocationStatus::bread);
  EXPECT_EQ(crumb_labels(), (std::vector<std::string>{"/", "inner", "deeper"}));
  bar.crumbs()[1]->click();
  settle_long();
  EXPECT_EQ(pane.side().currentPath, "/inner");
  bar.crumbs()[0]->click();
  settle_long();
  EXPECT_EQ(pane.side().currentPath, "/");
  press(pane, "FilePaneBack");
  settle_long();
  EXPECT_EQ(pane.side().currentPath, "/inner");

  // Editing the path: Enter opens it; the field going out of focus shows the breadcrumb again.
  bar.tapBar();
  EXPECT_EQ(bar.status(), LocationStatus::pathLocation);
  EXPECT_EQ(bar.field()->text().toStdString(), "/inner");
  EXPECT_FALSE(bar.searchButton()->isEnabled());
  bar.field()->setText(QStringLiteral("/inner/deeper"));
  type_into(bar.field(), "\r");
  settle_long();
  EXPECT_EQ(pane.side().currentPath, "/inner/deeper");
  QFocusEvent left(QEvent::FocusOut);
  QApplication::sendEvent(bar.field(), &left);
  EXPECT_EQ(bar.status(), LocationStatus::bread);
  pane.open("/");
  settle_long();

  // Searching: the filter is case-sensitive and clears the selection; Enter asks to open the text as a folder.
  select(pane, {"paper"});
  bar.pressSearch();
  EXPECT_EQ(bar.status(), LocationStatus::fileSearchBar);
  type_into(bar.field(), "Doc");
  EXPECT_EQ(shown(), (std::vector<std::string>{"Documents", "Doc.txt"}));
  EXPECT_TRUE(pane.selection().empty());
  type_into(bar.field(), "\r");
  settle_long();
  EXPECT_EQ(pane.side().currentPath, "/") << "no folder Doc: the pane stays";
  EXPECT_FALSE(pane.lastError().empty());
  QApplication::sendEvent(bar.field(), &left);
  EXPECT_EQ(bar.status(), LocationStatus::fileSearchBar) << "leaving the search field keeps it";
  bar.tapBar();
  EXPECT_EQ(bar.status(), LocationStatus::bread);
  EXPECT_EQ(shown(), (std::vector<std::string>{"Documents", "Doc.txt"})) << "the filter stays set";
  bar.pressSearch();
  EXPECT_EQ(bar.field()->text().toStdString(), "Doc");
  bar.pressSearch();  // Clear
  EXPECT_EQ(bar.status(), LocationStatus::bread);
  EXPECT_EQ(shown().size(), names(pane).size());

  // The drive menu of a POSIX side: "/" and a divider.
  auto opening = bar.openDriveMenu();
  settle_long();
  ASSERT_NE(bar.driveMenu(), nullptr);
  const QList<QAction*> actions = bar.driveMenu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), "/");
  EXPECT_TRUE(actions[1]->isSeparator());
  bar.driveMenu()->close();
}

// A folder of thousands of entries lists without making a row per entry: the list asks for the texts of the rows
// it draws (30 high each), and scrolling to the end makes the last ones.
TEST_F(FileManagerPageTest, OnlyTheRowsInViewAreMade) {
  for (int i = 0; i < 5000; ++i) {
    std::ofstream(remote / ("entry-" + std::to_string(10000 + i)), std::ios::binary) << "x";
  }
  FilePaneView& pane = page->remotePane();
  pane.refresh();
  settle_long();
  ASSERT_EQ(pane.entries().size(), 5000u);
  page->resize(1200, 700);
  page->show();
  testing_qt::spin_turns(3);
  pane.list().viewport()->repaint();
  QTreeView& list = pane.list();
  EXPECT_EQ(list.model()->rowCount(), 5000);
  EXPECT_EQ(list.sizeHintForRow(0), FileListModel::kRowHeight);
  const std::size_t made = pane.rows().rowsBuilt().size();
  EXPECT_GT(made, 0u);
  EXPECT_LT(made, 100u) << "rows were made for entries out of view";
  list.scrollToBottom();
  list.viewport()->repaint();
  EXPECT_EQ(pane.rows().rowsBuilt().count(4999), 1u);
  EXPECT_LT(pane.rows().rowsBuilt().size(), 200u);
}

// Type-to-find in a pane: a letter selects the first entry whose name starts with it in either case, the same
// letter again the next one and, after the last, the first again; two letters typed quickly select the first entry
// starting with both.
TEST_F(FileManagerPageTest, TypingTheFirstLettersSelectsTheEntriesThatStartWithThem) {
  for (const char* name : {"alpha", "Bob", "boat", "bz", "cat"}) write_bytes(remote / name, "x");
  FilePaneView& pane = page->remotePane();
  pane.refresh();
  settle_long();
  std::vector<std::string> b_names;
  for (const std::string& name : names(pane)) {
    if (name[0] == 'b' || name[0] == 'B') b_names.push_back(name);
  }
  ASSERT_EQ(b_names.size(), 3u);
  auto selected = [&pane] {
    const auto chosen = pane.selection();
    return chosen.size() == 1 ? chosen[0].entry.name : std::string("(") + std::to_string(chosen.size()) + ")";
  };
  QWidget* list = &pane.list();
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"b", b_names[0]}, {"b", b_names[1]}, {"b", b_names[2]}, {"b", b_names[0]}};
  for (const auto& [typed, expected] : steps) {
    type_into(list, typed);
    EXPECT_EQ(selected(), expected) << "typed " << typed;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // a pause starts a new text
  type_into(list, "bo");
  EXPECT_EQ(selected(), "boat");
  type_into(list, "x");
  EXPECT_EQ(selected(), "(0)") << "no entry starts with box";
}

// A second send of a folder into one that holds some of its files: "Do this for all conflicts" with OK overwrites
// them (the trees then agree by Python's os.walk and SHA-256), with Skip keeps the old ones and adds the rest, and
// Cancel changes none of the conflicting files and leaves no partial copy behind.
TEST_F(FileManagerPageTest, ASecondSendOverwritesSkipsOrCancelsAsAnswered) {
  struct Case {
    const char* what;
    std::optional<bool> decision;
    bool forAll;
  };
  const std::vector<Case> cases = {{"overwrite all", true, true}, {"skip all", std::nullopt, true},
                                   {"cancel", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(remote / "t");
    fs::remove_all(local / "t");
    for (const char* name : {"a", "b", "deep/c", "d"}) write_bytes(local / "t" / name, std::string("new ") + name);
    for (const char* name : {"a", "deep/c"}) write_bytes(remote / "t" / name, std::string("old one ") + name);
    const json old_a = digest(remote / "t")["files"]["a"];
    int asked = 0;
    ffi->fileModel()->overwriteConfirmations().dialog = [&asked, c](std::string, std::string, bool)
        -> runtime::Task<models::OverwriteAnswer> {
      ++asked;
      co_return models::OverwriteAnswer{c.decision, c.forAll};
    };
    page->localPane().open(local.path().string());
    page->remotePane().open("/");
    settle_long();
    select(page->localPane(), {"t"});
    press(page->localPane(), "FilePaneSend");
    // The questions are taken from their queue on its 100 ms tick.
    for (int i = 0; i < 10; ++i) {
      drive(150);
      settle_long();
    }
    const json sent = digest(remote / "t");
    if (c.decision == true) {
      EXPECT_EQ(sent, digest(local / "t"));
      EXPECT_EQ(asked, 1) << "one question for the whole batch";
    } else if (c.forAll) {
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(sent["files"]["a"], old_a);
      EXPECT_EQ(sent["files"]["b"], digest(local / "t")["files"]["b"]) << "the files without a conflict came";
      std::ifstream kept(remote / "t/deep/c");
      std::string text;
      std::getline(kept, text);
      EXPECT_EQ(text, "old one deep/c");
    } else {
      EXPECT_EQ(sent["files"]["a"], old_a);
      std::ifstream kept(remote / "t/deep/c");
      std::string text;
      std::getline(kept, text);
      EXPECT_EQ(text, "old one deep/c");
    }
    for (const auto& file : fs::recursive_directory_iterator(remote.path())) {
      EXPECT_EQ(file.path().filename().string().find(".velmora-part"), std::string::npos) << file.path();
    }
  }
}

// Each pane's header shows its side's platform as the core names it, and a busy indicator until it has one.
TEST_F(FileManagerPageTest, PaneHeadersShowTheirSidesPlatform) {
  const json asked = backdoor->calls_of("session_get_platform");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["args"]["isRemote"], false);
  EXPECT_EQ(asked[1]["args"]["isRemote"], true);
  for (FilePaneView* pane : {&page->localPane(), &page->remotePane()}) {
    EXPECT_EQ(pane->platform(), "Linux");
    EXPECT_TRUE(pane->findChild<QProgressBar*>(QStringLiteral("FilePanePlatformBusy"))->isHidden());
    auto* icon = pane->findChild<QLabel*>(QStringLiteral("FilePanePlatform"));
    EXPECT_FALSE(icon->isHidden());
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Linux"));
  }
  // A core that cannot name the platform, or names none, leaves the indicator.
  for (const json& script : {json{{"error", {{"code", "SCRIPTED"}, {"message", "no answer"}}}}, json{{"result", ""}}}) {
    backdoor->parlane_test_clear_scripts();
    backdoor->script("session_get_platform", script);
    FileManagerPage other(context, *ffi);
    other.peerReady();
    settle_long();
    for (FilePaneView* pane : {&other.localPane(), &other.remotePane()}) {
      EXPECT_EQ(pane->platform(), "") << script.dump();
      EXPECT_FALSE(pane->findChild<QProgressBar*>(QStringLiteral("FilePanePlatformBusy"))->isHidden()) << script.dump();
    }
  }
}

// A stored unfinished download comes back as a paused card whose Resume finishes it; the other cards have none.
TEST_F(FileManagerPageTest, APausedDownloadResumesFromItsCard) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(255 - b);
  write_bytes(remote / "stored/data.bin", bytes);
  push({{"name", "load_last_job"},
        {"value", json{{"remote", "/stored"}, {"to", (local / "stored").string()}, {"show_hidden", false},
                       {"file_num", 0}, {"is_remote", true}}
                      .dump()}});
  settle_long();
  auto cards = page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"));
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards[0]->findChild<QLabel*>(QStringLiteral("JobKind"))->text(), QStringLiteral("←"));
  auto* resume = cards[0]->findChild<QPushButton*>(QStringLiteral("JobResume"));
  ASSERT_NE(resume, nullptr) << "a paused job can be resumed";
  EXPECT_FALSE(fs::exists(local / "stored/data.bin"));
  resume->click();
  settle_long();
  EXPECT_EQ(digest(local / "stored"), digest(remote / "stored"));
  cards = page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"));
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards[0]->findChild<QPushButton*>(QStringLiteral("JobResume")), nullptr) << "a finished job has none";
  EXPECT_TRUE(cards[0]->findChild<QLabel*>(QStringLiteral("JobStatus"))->text().startsWith(QStringLiteral("Finished")));
}

// A 64 MB download whose connection drops half-way leaves its partial copy; the job the core offers again after the
// reconnect ("load_last_job"), resumed from its card, goes on from there: sha256sum reads the same file on both sides, and the
// transfers wrote less than one and a half times its size.
TEST_F(FileManagerPageTest, ADownloadDroppedHalfWayResumesFromWhatItWrote) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  std::string data(kSize, '\0');
  std::mt19937_64 random(64);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  write_bytes(remote / "big/data.bin", data);
  data.clear();
  FilePaneView& from = page->remotePane();
  from.refresh();
  page->localPane().open(local.path().string());
  settle_long();
  backdoor->parlane_test_drop_transfers_after(static_cast<int64_t>(kSize / 2));
  select(from, {"big"});
  press(from, "FilePaneSend");
  settle_long();
  EXPECT_FALSE(fs::exists(local / "big/data.bin"));
  ASSERT_TRUE(fs::exists(local / "big/.data.bin.velmora-part"));
  EXPECT_EQ(fs::file_size(local / "big/.data.bin.velmora-part"), kSize / 2);

  // The core offers the interrupted transfer again ("load_last_job"): a paused card.
  QPushButton* resume = nullptr;
  for (QFrame* card : page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"))) {
    if (auto* button = card->findChild<QPushButton*>(QStringLiteral("JobResume"))) resume = button;
  }
  ASSERT_NE(resume, nullptr);
  resume->click();
  settle_long();
  ASSERT_TRUE(fs::exists(local / "big/data.bin"));
  EXPECT_FALSE(fs::exists(local / "big/.data.bin.velmora-part"));
  auto sums = velmora::testing::run_process(
      {"/usr/bin/sha256sum", (remote / "big/data.bin").string(), (local / "big/data.bin").string()});
  ASSERT_EQ(sums.exit_code, 0) << sums.err;
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64)) << sums.out;
  const int64_t written = backdoor->counters()["copied_bytes"].get<int64_t>();
  EXPECT_GE(written, static_cast<int64_t>(kSize));
  EXPECT_LT(written, static_cast<int64_t>(kSize + kSize / 2)) << "the resumed copy started over";
}

// The same 64 MB download, but the connection itself is lost half-way: the session shows the lost connection's
// message box with its Reconnect, the user reconnects from it, the session comes back ("Connecting..." gives way
// when the peer introduces itself again) and only then is the interrupted transfer offered; resumed from its card it
// ends with the remote file's sha256sum, having written less than one and a half times its size.
TEST_F(FileManagerPageTest, ADownloadWhoseConnectionIsLostResumesAfterTheUsersReconnect) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  std::string data(kSize, '\0');
  std::mt19937_64 random(65);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  write_bytes(remote / "big/data.bin", data);
  data.clear();
  FilePaneView& from = page->remotePane();
  from.refresh();
  page->localPane().open(local.path().string());
  settle_long();
  const std::size_t reconnects_before = calls("session_reconnect");
  backdoor->parlane_test_drop_session_after(static_cast<int64_t>(kSize / 3));
  select(from, {"big"});
  press(from, "FilePaneSend");
  settle_long();
  ASSERT_TRUE(fs::exists(local / "big/.data.bin.velmora-part"));
  EXPECT_EQ(fs::file_size(local / "big/.data.bin.velmora-part"), kSize / 3);
  EXPECT_FALSE(fs::exists(local / "big/data.bin"));

  // The lost connection: its message box with Reconnect, and no transfer offered yet.
  ASSERT_EQ(tags().size(), 1u);
  EXPECT_NE(tags()[0].find("Connection Error"), std::string::npos) << tags()[0];
  EXPECT_EQ(ffi->ffiModel().velmoraConnectionPhase(), "attention");
  auto resume_button = [this]() -> QPushButton* {
    for (QFrame* card : page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"))) {
      if (auto* button = card->findChild<QPushButton*>(QStringLiteral("JobResume"))) return button;
    }
    return nullptr;
  };
  EXPECT_EQ(resume_button(), nullptr);
  std::function<void()> reconnect;
  for (const auto* button : models::testing::find_all<common::ButtonNode>(*top())) {
    if (button->label.rfind("Reconnect", 0) == 0) reconnect = button->on_pressed;
  }
  ASSERT_TRUE(reconnect) << "the lost connection offers Reconnect";
  reconnect();
  settle_long();
  EXPECT_EQ(calls("session_reconnect"), reconnects_before + 1);
  EXPECT_TRUE(tags().empty()) << "the session is back: Connecting... is gone";
  EXPECT_NE(ffi->ffiModel().velmoraConnectionPhase(), "attention");

  QPushButton* resume = resume_button();
  ASSERT_NE(resume, nullptr) << "the interrupted transfer comes back with the session";
  resume->click();
  settle_long();
  ASSERT_TRUE(fs::exists(local / "big/data.bin"));
  EXPECT_FALSE(fs::exists(local / "big/.data.bin.velmora-part"));
  auto sums = velmora::testing::run_process(
      {"/usr/bin/sha256sum", (remote / "big/data.bin").string(), (local / "big/data.bin").string()});
  ASSERT_EQ(sums.exit_code, 0) << sums.err;
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64)) << sums.out;
  const int64_t written = backdoor->counters()["copied_bytes"].get<int64_t>();
  EXPECT_GE(written, static_cast<int64_t>(kSize));
  EXPECT_LT(written, static_cast<int64_t>(kSize + kSize / 2)) << "the resumed copy started over";
}

TEST_F(FileManagerPageTest, DroppedPathsOnlyUploadWhenDroppedOnTheRemotePane) {
  write_bytes(local / "one", "1");
  write_bytes(local / "two", "22");
  fs::create_directories(local / "folder");
  page->handleDrop({(local / "one").string()}, true);
  settle_long();
  EXPECT_TRUE(ffi->fileModel()->jobRows().empty());
  page->handleDrop({(local / "one").string(), (local / "missing").string()}, false);
  settle_long();
  EXPECT_TRUE(ffi->fileModel()->jobRows().empty()) << "a path that cannot be read abandons the whole drop";
  page->handleDrop({(local / "one").string(), (local / "two").string(), (local / "folder").string()}, false);
  settle_long();
  const auto rows = ffi->fileModel()->jobRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0]->isRemote);
  EXPECT_EQ(rows[2]->totalSize, 0);
  EXPECT_EQ(digest(remote.path())["files"]["two"], digest(local.path())["files"]["two"]);
  const json sent = backdoor->calls_of("session_send_files");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["args"]["isDir"], false);
  EXPECT_EQ(sent[2]["args"]["isDir"], true) << "a dropped folder is sent as a folder";
}

// WCAG's contrast ratio of the text drawn in a widget against what lies behind it, read from the whole window's
// picture (a label draws on what its parents drew): the background is the widget's most frequent colour, the text
// the pixel that stands out from it the most.
double drawn_contrast(QWidget& top, QWidget& widget) {
  const QRect place(widget.mapTo(&top, QPoint(0, 0)), widget.size());
  const QImage image = top.grab(place).toImage().convertToFormat(QImage::Format_RGB32);
  auto luminance = [](QRgb c) {
    auto channel = [](int v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
  };
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  if (counts.empty()) return 0;
  const QRgb background =
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  const double back = luminance(background);
  double best = 1;
  for (const auto& [colour, count] : counts) {
    const double front = luminance(colour);
    best = std::max(best, (std::max(front, back) + 0.05) / (std::min(front, back) + 0.05));
  }
  return best;
}

// Every text of the file manager reads at 4.5:1 or more in the light and in the dark theme, as drawn: the pane
// titles, the lists and their column headers, the empty job list's line, a job's name and status. In the dark
// theme the lists stayed white under the theme's light text (about 1.1:1) and the headers and job texts were not
// to be seen.
TEST_F(FileManagerPageTest, TextsReadAtFourAndAHalfToOneInBothThemes) {
  write_bytes(local / "one.txt", "1");
  write_bytes(remote / "two.txt", "2");
  page->remotePane().refresh();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    common::views::apply_theme(*page, dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme());
    page->resize(1600, 900);
    page->show();
    page->localPane().open(local.path().string());
    settle_long();
    std::vector<std::pair<std::string, QWidget*>> texts;
    for (FilePaneView* pane : {&page->localPane(), &page->remotePane()}) {
      QTreeView* list = &pane->list();
      ASSERT_GT(list->model()->rowCount(), 0);
      texts.emplace_back("pane title", pane->findChild<QLabel*>(QStringLiteral("FilePaneTitle")));
      texts.emplace_back("list", list->viewport());
      texts.emplace_back("column header", list->header());
    }
    QWidget& top = *page;
    auto check = [&top](const std::vector<std::pair<std::string, QWidget*>>& shown) {
      for (const auto& [what, widget] : shown) {
        ASSERT_NE(widget, nullptr) << what;
        EXPECT_GE(drawn_contrast(top, *widget), 4.5) << what;
      }
    };
    if (!dark) {
      check({{"empty job list", page->jobList().findChild<QLabel*>(QStringLiteral("JobListEmpty"))}});
      select(page->localPane(), {"one.txt"});
      press(page->localPane(), "FilePaneSend");
      settle_long();
    }
    auto cards = page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"));
    ASSERT_EQ(cards.size(), 1);
    texts.emplace_back("job name", cards[0]->findChild<QLabel*>(QStringLiteral("JobName")));
    texts.emplace_back("job status", cards[0]->findChild<QLabel*>(QStringLiteral("JobStatus")));
    check(texts);
  }
}

// Every row is a card of the theme; a selected one is blue. Read from the drawn list, in the size cell of a folder
// (it holds no text), in both themes.
TEST_F(FileManagerPageTest, RowsAreCardsOfTheThemeAndBlueWhileSelected) {
  fs::create_directories(local / "a");
  fs::create_directories(local / "b");
  FilePaneView& pane = page->localPane();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const common::ThemeData& theme = dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
    common::views::apply_theme(*page, theme);
    page->resize(1600, 900);
    page->show();
    pane.open(local.path().string());
    settle_long();
    ASSERT_EQ(names(pane), (std::vector<std::string>{"a", "b"}));
    select(pane, {"b"});
    settle_long();
    QTreeView& list = pane.list();
    const QImage picture = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto middle_of_size_cell = [&](int row) {
      const QRect cell = list.visualRect(list.model()->index(row, 2));
      return picture.pixelColor(cell.center()).rgb() & 0xFFFFFFu;
    };
    EXPECT_EQ(middle_of_size_cell(0), theme.cardColor & 0xFFFFFFu) << "an unselected row";
    EXPECT_EQ(middle_of_size_cell(1), 0x2C8CFFu) << "the selected row";
  }
}

// A cell's tooltip shows after the pointer rested on it for 500 ms (on the session's clock), not before; moving to
// another cell starts over, and a cell without text (a folder's size) shows none.
TEST_F(FileManagerPageTest, CellTooltipsShowAfterHalfASecondOnTheCell) {
  write_bytes(local / "note.txt", "12345");
  fs::create_directories(local / "box");
  FilePaneView& pane = page->localPane();
  page->resize(1600, 900);
  page->show();
  pane.open(local.path().string());
  settle_long();
  ASSERT_EQ(names(pane), (std::vector<std::string>{"box", "note.txt"}));
  QTreeView& list = pane.list();
  auto rest_on = [&](int row, int column) {
    const QPoint at = list.visualRect(list.model()->index(row, column)).center();
    QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(list.viewport()->mapToGlobal(at)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &move);
  };
  ASSERT_FALSE(QToolTip::isVisible());
  rest_on(0, 2);  // a folder's size: no text, no tooltip
  drive(600);
  EXPECT_FALSE(QToolTip::isVisible());
  rest_on(1, 0);
  drive(450);
  EXPECT_FALSE(QToolTip::isVisible()) << "too early";
  rest_on(1, 1);  // another cell: the wait starts over
  drive(450);
  EXPECT_FALSE(QToolTip::isVisible());
  drive(100);
  ASSERT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), list.model()->index(1, 1).data(Qt::DisplayRole).toString());
  rest_on(1, 0);
  drive(450);
  EXPECT_NE(QToolTip::text(), QStringLiteral("note.txt")) << "the name's tooltip waits its half second too";
  drive(100);
  ASSERT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), QStringLiteral("note.txt"));
}

// Taps on the rows of a pane, by the keys held: a plain tap selects the row alone, Control toggles it (also with
// Shift), Shift takes the shown rows from the first selected or tapped to the last, and a drive never joins the
// selection. Delete and the transfer button work only on a selection that holds something besides drives.
TEST_F(FileManagerPageTest, TapsSelectByTheKeysHeldAndNeverSelectADrive) {
  std::vector<std::pair<std::string, int>> listed{{"C:", 3}};
  for (int i = 0; i < 9; ++i) listed.emplace_back("f" + std::to_string(i), 4);
  script_listing("/", listed);
  FilePaneView& pane = page->remotePane();
  pane.refresh();
  settle_long();
  ASSERT_EQ(names(pane), (std::vector<std::string>{"C:", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"}));
  pane.doubleClickInterval = [] { return 500; };
  struct Case {
    std::vector<std::string> before;
    int row;
    Qt::KeyboardModifiers keys;
    std::vector<std::string> after;
  };
  const Qt::KeyboardModifiers none = Qt::NoModifier, shift = Qt::ShiftModifier, control = Qt::ControlModifier;
  const std::vector<Case> cases = {
      {{"f1", "f4"}, 4, none, {"f3"}},
      {{"f1", "f4"}, 8, shift, {"f1", "f2", "f3", "f4", "f5", "f6", "f7"}},
      {{}, 5, shift, {"f4"}},
      {{"f5"}, 2, shift, {"f1", "f2", "f3", "f4", "f5"}},
      {{"f1", "f4"}, 5, control, {"f1"}},
      {{"f1"}, 5, control, {"f1", "f4"}},
      {{"f1"}, 4, shift | control, {"f1", "f3"}},
      {{"f1"}, 0, none, {}},
      {{"f1"}, 0, shift, {"f0", "f1"}},
      {{"f2"}, 0, control, {"f2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tap on row " + std::to_string(c.row) + " keys " + std::to_string(c.keys.toInt()));
    ASSERT_TRUE(pane.selectNames(c.before));
    drive(1000);  // no tap completes a double click of the one before
    pane.tapRow(c.row, c.keys);
    std::vector<std::string> after;
    for (const models::SelectedEntry& e : pane.selection()) after.push_back(e.entry.name);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(pane.findChild<QAbstractButton*>(QStringLiteral("FilePaneDelete"))->isEnabled(), !c.after.empty());
    EXPECT_EQ(pane.findChild<QPushButton*>(QStringLiteral("FilePaneSend"))->isEnabled(), !c.after.empty());
  }

  // Select All takes drives too: the Receive button is drawn as for a selection, yet it and Delete stay off.
  script_listing("/drives", {{"C:", 3}, {"D:", 3}});
  pane.open("/drives");
  settle_long();
  ASSERT_EQ(names(pane), (std::vector<std::string>{"C:", "D:"}));
  more(pane, "FilePaneSelectAll");
  EXPECT_EQ(pane.selection().size(), 2u);
  auto* receive = pane.findChild<QPushButton*>(QStringLiteral("FilePaneSend"));
  EXPECT_FALSE(receive->isEnabled());
  EXPECT_TRUE(receive->styleSheet().contains(QStringLiteral("#0071FF")));
  EXPECT_TRUE(receive->styleSheet().contains(QStringLiteral("#ffffff")));
  EXPECT_FALSE(pane.findChild<QAbstractButton*>(QStringLiteral("FilePaneDelete"))->isEnabled());
  more(pane, "FilePaneUnselectAll");
  EXPECT_FALSE(receive->styleSheet().contains(QStringLiteral("#ffffff")));
}

// Two taps on the very same entry within the system's double-click interval open it as a folder and clear the
// selection; taps on two rows, taps further apart, or a tap before and one after the listing was read again do
// not. A file's double click asks to open it, which fails and leaves the listing.
TEST_F(FileManagerPageTest, TwoTapsOnOneEntryWithinTheIntervalOpenIt) {
  write_bytes(remote / "sub/inside", "i");
  write_bytes(remote / "zz.txt", "z");
  write_bytes(remote / "other/x", "x");
  FilePaneView& pane = page->remotePane();
  pane.refresh();
  settle_long();
  ASSERT_EQ(names(pane), (std::vector<std::string>{"other", "sub", "zz.txt"}));
  pane.doubleClickInterval = [] { return 500; };
  struct Case {
    const char* what;
    int first, second;
    int gap_ms;
    bool reload_between;
    std::string path_after;
  };
  const std::vector<Case> cases = {
      {"same row 300 ms apart", 1, 1, 300, false, "/sub"},
      {"two rows", 0, 1, 50, false, "/"},
      {"same row 600 ms apart", 1, 1, 600, false, "/"},
      {"a reload between", 1, 1, 100, true, "/"},
      {"a file", 2, 2, 100, false, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pane.open("/");
    settle_long();
    drive(1000);
    pane.tapRow(c.first, Qt::NoModifier);
    if (c.reload_between) {
      pane.refresh();
      settle_long();
    }
    // The manual clock moves in 50 ms steps.
    scheduler.advance(std::chrono::milliseconds(c.gap_ms));
    pane.tapRow(c.second, Qt::NoModifier);
    settle_long();
    EXPECT_EQ(pane.side().currentPath, c.path_after);
    const bool opened = c.first == c.second && c.gap_ms < 500 && !c.reload_between;
    EXPECT_EQ(pane.selection().empty(), opened) << "an open clears the selection";
    if (std::string(c.what) == "a file") {
      EXPECT_EQ(names(pane), (std::vector<std::string>{"other", "sub", "zz.txt"}));
    }
  }
}

// The right click offers Rename on every row but a drive's, and only to a peer of 1.3.0 or later; the row shows as
// the menu's own while it is open.
TEST_F(FileManagerPageTest, TheRowMenuOffersRenameExceptOnDrivesAndToOldPeers) {
  script_listing("/", {{"C:", 3}, {"folder", 1}, {"file.txt", 4}});
  FilePaneView& pane = page->remotePane();
  pane.refresh();
  write_bytes(local / "mine.txt", "m");
  page->localPane().open(local.path().string());
  settle_long();
  ASSERT_EQ(names(pane), (std::vector<std::string>{"C:", "folder", "file.txt"}));
  ASSERT_EQ(names(page->localPane()), (std::vector<std::string>{"mine.txt"}));
  EXPECT_EQ(pane.openRowMenu(0, QPoint(0, 0)), nullptr) << "a drive";
  for (int row : {1, 2}) {
    QMenu* menu = pane.openRowMenu(row, QPoint(0, 0));
    ASSERT_NE(menu, nullptr) << row;
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Rename");
    EXPECT_EQ(pane.rightClickName(), names(pane)[static_cast<std::size_t>(row)]);
    auto outlined = [&pane](int r) { return pane.rows().index(r, 1).data(FileListModel::kOutlinedRole).toBool(); };
    EXPECT_TRUE(outlined(row));
    EXPECT_FALSE(outlined(3 - row));
    menu->close();
    EXPECT_EQ(pane.rightClickName(), std::nullopt);
    EXPECT_FALSE(outlined(row));
  }
  EXPECT_TRUE(pane.selection().empty()) << "a right click does not select";
  for (const char* version : {"1.2.9", "1.3.0"}) {
    json info = models::testing::peer_info_event(json::array());
    info["version"] = version;
    info["platform"] = "Linux";
    push(info);
    const bool offered = std::string(version) == "1.3.0";
    for (FilePaneView* side : {&pane, &page->localPane()}) {
      QMenu* menu = side->openRowMenu(side == &pane ? 2 : 0, QPoint(0, 0));
      EXPECT_EQ(menu != nullptr, offered) << version;
      if (menu != nullptr) menu->close();
    }
  }
}

// The header's dividers move the border between two columns, never below a third of a column's first width; the
// widths follow the window's in proportion.
TEST_F(FileManagerPageTest, ColumnDividersMoveBordersWithinTheMinimum) {
  FilePaneView& pane = page->remotePane();
  page->resize(1000, 700);
  page->show();
  testing_qt::spin_turns(3);
  ASSERT_NEAR(pane.columns().name, 115, 1e-9);
  ASSERT_NEAR(pane.columns().min, 115.0 / 3, 1e-9);
  QHeaderView* header = pane.list().header();
  EXPECT_EQ(header->sectionSize(0), 115);
  EXPECT_EQ(header->sectionSize(1), 115);
  header->resizeSection(0, 115 - 77);  // a drag that leaves 38 (at most the minimum): refused
  EXPECT_EQ(header->sectionSize(0), 115);
  EXPECT_NEAR(pane.columns().modified, 115, 1e-9);
  header->resizeSection(0, 135);
  EXPECT_NEAR(pane.columns().name, 135, 1e-9);
  EXPECT_NEAR(pane.columns().modified, 95, 1e-9);
  EXPECT_EQ(header->sectionSize(1), 95);
  header->resizeSection(1, 95 + 20);
  EXPECT_NEAR(pane.columns().modified, 115, 1e-9);
  EXPECT_NEAR(pane.columns().size, 95, 1e-9);
  page->resize(1200, 700);
  testing_qt::spin_turns(3);
  EXPECT_NEAR(pane.columns().name, 135 * 1.2, 1e-6);
  EXPECT_NEAR(pane.columns().min, 115.0 / 3 * 1.2, 1e-6);
  EXPECT_EQ(header->sectionSize(0), 162);
}

// The drive menu of a Windows peer's pane reads the drives under "Waiting", which goes once they are listed.
TEST_F(FileManagerPageTest, AWindowsPeersDriveMenuWaitsForItsDrives) {
  json info = models::testing::peer_info_event(json::array());
  info["version"] = "1.3.3";
  info["platform"] = "Windows";
  push(info);
  FileManagerPage windows_page(context, *ffi);
  windows_page.peerReady();
  drive(1200);
  settle_long();
  FilePaneView& pane = windows_page.remotePane();
  ASSERT_TRUE(pane.side().isWindows);
  script_listing("/", {{"C:", 3}, {"D:", 3}});
  const int shown_before = ffi->dialogManager().tagCount();
  auto opening = pane.locationBar().openDriveMenu();
  // Shown before the read is asked, so before any answer.
  EXPECT_EQ(ffi->dialogManager().tagCount(), shown_before + 1);
  EXPECT_EQ(tags().size(), 1u);
  settle_long();
  EXPECT_TRUE(tags().empty()) << "the busy dialog is gone";
  ASSERT_NE(pane.locationBar().driveMenu(), nullptr);
  std::vector<std::string> labels;
  for (QAction* action : pane.locationBar().driveMenu()->actions()) {
    labels.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"This PC", "-", "C:", "D:", "-"}));
  pane.locationBar().driveMenu()->close();
}

// A remote listing of hostile names ("../x", "/etc/passwd", "a/../../b", "..") shows none of them; selecting all,
// receiving and deleting then reach only the plainly named entry, inside the chosen and the remote folder (find).
TEST_F(FileManagerPageTest, HostileRemoteNamesAreNeitherShownNorReached) {
  write_bytes(remote / "ok.txt", "ok");
  write_bytes(remote / "keep/inner.txt", "k");
  script_listing("/", {{"../x", 4}, {"/etc/passwd", 4}, {"a/../../b", 1}, {"..", 1}, {"ok.txt", 4}});
  FilePaneView& pane = page->remotePane();
  pane.refresh();
  page->localPane().open(local.path().string());
  settle_long();
  ASSERT_EQ(names(pane), (std::vector<std::string>{"ok.txt"}));
  // What the names would reach beside the two folders (the shared temporary folder may hold some of them already).
  auto outside_state = [&] {
    std::vector<std::string> seen;
    for (const fs::path& base : {local.path().parent_path(), remote.path().parent_path()}) {
      for (const char* name : {"x", "b", "passwd"}) {
        std::error_code ec;
        const auto when = fs::last_write_time(base / name, ec);
        seen.push_back(ec ? std::string("absent") : std::to_string(when.time_since_epoch().count()));
      }
    }
    return seen;
  };
  const std::vector<std::string> outside_before = outside_state();
  more(pane, "FilePaneSelectAll");
  press(pane, "FilePaneSend");
  settle_long();
  more(pane, "FilePaneSelectAll");
  press(pane, "FilePaneDelete");
  settle_long();
  auto tree = [](const fs::path& root) {
    const velmora::testing::ProcessResult found =
        velmora::testing::run_process({"/usr/bin/find", root.string(), "-printf", "%y %P\n"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    std::vector<std::string> lines;
    std::istringstream read(found.out);
    for (std::string line; std::getline(read, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(tree(local.path()), (std::vector<std::string>{"d ", "f ok.txt"}));
  EXPECT_EQ(tree(remote.path()), (std::vector<std::string>{"d ", "d keep", "f keep/inner.txt"}));
  EXPECT_EQ(outside_state(), outside_before) << "something beside the two folders changed";
}

// Back and Parent directory clear the selection; Refresh and Home keep every selected entry the new listing still
// has.
TEST_F(FileManagerPageTest, MovingAboutClearsTheSelectionWhileRefreshAndHomeKeepIt) {
  write_bytes(remote / "inner/x", "x");
  write_bytes(remote / "keep.txt", "k");
  FilePaneView& pane = page->remotePane();
  struct Case {
    const char* button;
    std::string from;
    std::string chosen;
    bool kept;
  };
  const std::vector<Case> cases = {{"FilePaneRefresh", "/", "keep.txt", true},
                                   {"FilePaneHome", "/", "keep.txt", true},
                                   {"FilePaneUp", "/inner", "x", false},
                                   {"FilePaneBack", "/inner", "x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    pane.open("/");
    settle_long();
    pane.open(c.from);
    settle_long();
    ASSERT_TRUE(pane.selectNames({c.chosen}));
    press(pane, c.button);
    settle_long();
    EXPECT_EQ(pane.selection().size(), c.kept ? 1u : 0u);
    if (!c.kept) {
      EXPECT_EQ(pane.side().currentPath, "/");
    }
  }
}

// A desktop drop's URLs are read as the window's own drop reader reads them (its test holds that reading against
// GIO): a file URL names its path whatever host it gives, other schemes name no file.
TEST(DroppedLocalPaths, FileUrlsAreTheirPaths) {
  const QList<QUrl> urls{QUrl(QStringLiteral("file:///tmp/a%20b.txt")),
                         QUrl(QStringLiteral("file://localhost/etc/hosts")),
                         QUrl(QStringLiteral("file://another-host/srv/x")),
                         QUrl(QStringLiteral("https://example.com/y")),
                         QUrl(QStringLiteral("file:///tmp/%C3%A9t%C3%A9"))};
  EXPECT_EQ(droppedLocalPaths(urls),
            (std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts", "/srv/x", "/tmp/\xc3\xa9t\xc3\xa9"}));
}

// Names of the remote side are text: a folder named like markup shows as it is on its job's card, in the card's
// tooltip and in the pane. Shown as markup, an image tag in it made Qt load whatever file it names (a path such as
// /<img src=/dev/zero> read memory full) and blew the card up to the size it asks for.
TEST_F(FileManagerPageTest, RemoteNamesThatLookLikeMarkupShowAsText) {
  const std::string name = "<img src=x height=3000>";
  write_bytes(remote / name / "data.bin", "d");
  push({{"name", "load_last_job"},
        {"value", json{{"remote", "/" + name}, {"to", (local / "got").string()}, {"show_hidden", false},
                       {"file_num", 0}, {"is_remote", true}}
                      .dump()}});
  settle_long();
  auto cards = page->jobList().findChildren<QFrame*>(QStringLiteral("JobCard"));
  ASSERT_EQ(cards.size(), 1);
  auto* label = cards[0]->findChild<QLabel*>(QStringLiteral("JobName"));
  ASSERT_NE(label, nullptr);
  const QString path = QString::fromStdString("/" + name);
  EXPECT_EQ(velmora::testing_qt::drawn_text(label->text(), label->textFormat()), label->text());
  EXPECT_TRUE(label->text().endsWith(QString::fromStdString(name))) << label->text().toStdString();
  EXPECT_LT(label->sizeHint().height(), 100);
  EXPECT_EQ(velmora::testing_qt::drawn_text(label->toolTip(), Qt::AutoText), path);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
