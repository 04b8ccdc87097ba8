// The product's in-session extras on a real X server (Debian's Xvfb), driven from outside the app: files dragged by
// a second X client (a GTK drag source) onto the remote picture arrive in the stand-in peer's remote folder with the
// same SHA-256 as Python's hashlib computes, and the corner card follows the drop to "已交给接收端"; a drag onto
// the black margin beside the picture shows the error notice; the voice shortcut is recorded from keys xdotool
// presses (Alt_L, then space: key code 49 with the modifier 58), stored as the local option, whose file Python's
// tomllib reads and whose record Python's json reads in member order; the screens menu's buttons pressed by the
// pointer (a screen added becomes the current "屏幕 3 · 虚拟屏", closing it is confirmed first) and the workspace
// row's next button (a move that happens, a peer that stays and the lasting note). The current screen and the lasting
// note are also read as a screen reader reads them, through AT-SPI (Debian's pyatspi).
//
// Registered to run under host/tests/oracles/with_atspi.py (an Xvfb, a D-Bus session and the accessibility bus of
// its own) on the X platform (QT_QPA_PLATFORM=xcb); without an X display or the accessibility bus it fails.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_remote_drop.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_workspace.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut_dialog.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using namespace std::chrono_literals;

int xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return velmora::testing::run_process(argv).exit_code;
}

// A click on `widget` at its centre, placed relative to its top-level window as X has it.
void click(QWidget* widget) {
  QWidget* top = widget->window();
  const QPoint at = widget->mapTo(top, widget->rect().center());
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(top->winId()), std::to_string(at.x()),
                     std::to_string(at.y())}),
            0);
  ASSERT_EQ(xdotool({"click", "1"}), 0);
}

// What a person reads in a view: its labels' and its buttons' texts, line by line.
QStringList texts_of(QWidget* w) {
  QStringList out;
  if (w == nullptr) return out;
  for (QLabel* l : w->findChildren<QLabel*>()) out << l->text().split(QLatin1Char('\n'));
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) out << b->text().split(QLatin1Char('\n'));
  return out;
}

class VelmoraExtrasX11 : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    SessionFixture::SetUp();
    env.isProduct = [] { return true; };
  }
  void TearDown() override {
    drop.reset();
    transfers.reset();
    movers.clear();
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return testing_qt::spin_until(
        [&] {
          settle();
          scheduler.advance(100ms);  // the transfer list polls every 500 ms on this clock
          return done();
        },
        limit);
  }
  // A product Mac of one 1920 x 1080 display that takes drops; the remote view is the drop target's whole area but
  // for a 100-pixel margin at its left, which lies beside the picture.
  void make_drop() {
    start("vlr-lab");
    const nlohmann::json command = {{"additions", {{"velmora_native_drop", 1}}},
                                    {"displays", {{{"width", 1920}, {"height", 1080}}}}};
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
    settle();
    transfers = std::make_unique<models::VelmoraTransfers>(
        scheduler, std::make_unique<models::ParlaneTransferCore>([this] { return impl.get(); }));
    auto* picture = new QWidget();
    picture->setStyleSheet(QStringLiteral("background:black;"));
    drop = std::make_unique<VelmoraRemoteDrop>(ffi, picture, transfers.get());
    drop->mapPoint = [](QPointF p) -> std::optional<models::RemotePoint> {
      if (p.x() < 100) return std::nullopt;
      return models::RemotePoint{p.x() - 100, p.y()};
    };
    drop->resize(600, 450);
    drop->move(0, 0);
    drop->show();
    ASSERT_TRUE(testing_qt::spin_until([&] { return drop->isVisible() && drop->windowHandle() != nullptr; }, 5s));
    testing_qt::spin_until([] { return false; }, 300ms);  // mapped and reachable by the drag
  }
  // Starts the GTK source at (900, 300) offering `uris`, waits until it shows, then drags from it to the drop
  // target's point (x, y).
  std::unique_ptr<velmora::testing::BackgroundProcess> drag_files(const std::vector<std::string>& uris, int x, int y) {
    std::vector<std::string> argv = {velmora::testing::debian_python(),
                                     (velmora::testing::source_dir() / "host/tests/oracles/gtk_drag_source.py").string(),
                                     "900", "300", "files"};
    argv.insert(argv.end(), uris.begin(), uris.end());
    auto source = std::make_unique<velmora::testing::BackgroundProcess>(
        argv, std::map<std::string, std::string>{}, (logs.path() / "source.out").string(),
        (logs.path() / "source.err").string());
    EXPECT_TRUE(testing_qt::spin_until(
        [&] {
          return std::filesystem::exists(logs.path() / "source.out") &&
                 velmora::testing::read_file(logs.path() / "source.out").find("ready") != std::string::npos;
        },
        15s))
        << velmora::testing::read_file(logs.path() / "source.err");
    const QPoint target = drop->mapToGlobal(QPoint(x, y));
    const std::string tx = std::to_string(target.x()), ty = std::to_string(target.y());
    // The drag runs in xdotool's time while this thread serves Qt's side of it.
    const std::string script =
        "xdotool mousemove 1000 400 mousedown 1; for p in '1010 410' '1030 420' '800 300'; do sleep 0.15; xdotool mousemove $p; done;"
        " sleep 0.15; xdotool mousemove " + tx + " " + ty + "; sleep 0.2; xdotool mousemove " + tx + " " +
        std::to_string(target.y() + 3) + "; sleep 0.3; xdotool mouseup 1";
    movers.push_back(std::make_unique<velmora::testing::BackgroundProcess>(std::vector<std::string>{"sh", "-c", script}));
    return source;
  }

  // What a screen reader reads of this process's widgets: every accessible matching `query` (atspi_probe.py's
  // --role, --name and --state options), read by Debian's pyatspi while this thread serves Qt's side of the
  // accessibility bus. Fails the test when no accessible matches in time.
  nlohmann::json atspi_read(const std::vector<std::string>& query) {
    if (std::getenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") == nullptr) {
      ADD_FAILURE() << "no accessibility bus: run under host/tests/oracles/with_atspi.py";
      return nlohmann::json::array();
    }
    std::vector<std::string> argv = {velmora::testing::debian_python(),
                                     (velmora::testing::source_dir() / "host/tests/oracles/atspi_probe.py").string(),
                                     "--pid", std::to_string(::getpid()), "--timeout", "20"};
    argv.insert(argv.end(), query.begin(), query.end());
    const std::filesystem::path out = logs.path() / "atspi.out", err = logs.path() / "atspi.err";
    velmora::testing::BackgroundProcess probe(argv, {}, out.string(), err.string());
    const bool ended = testing_qt::spin_until([&] { settle(); return !probe.running(); }, 40s);
    const int status = probe.stop();
    EXPECT_TRUE(ended) << "the AT-SPI probe did not end";
    EXPECT_EQ(status, 0) << velmora::testing::read_file(err);
    if (!ended || status != 0) return nlohmann::json::array();
    return nlohmann::json::parse(velmora::testing::read_file(out));
  }

  velmora::testing::TempDir remote{"velmora-remote"}, local{"velmora-local"}, logs{"velmora-x11-logs"};
  std::unique_ptr<models::VelmoraTransfers> transfers;
  std::unique_ptr<VelmoraRemoteDrop> drop;
  std::vector<std::unique_ptr<velmora::testing::BackgroundProcess>> movers;
};

TEST_F(VelmoraExtrasX11, FilesDraggedFromAnotherClientArriveWhole) {
  make_drop();
  const std::filesystem::path first = local.path() / "quarterly report.pdf";
  const std::filesystem::path second = local.path() / "notes.txt";
  {
    std::ofstream(first, std::ios::binary) << std::string(200000, 'q') << "end";
    std::ofstream(second, std::ios::binary) << "first line\nsecond line\n";
  }
  auto source = drag_files({QUrl::fromLocalFile(QString::fromStdString(first.string())).toString().toStdString(),
                            QUrl::fromLocalFile(QString::fromStdString(second.string())).toString().toStdString()},
                           300, 200);
  ASSERT_TRUE(wait([&] { return drop->job().has_value(); }))
      << "no drop arrived: " << velmora::testing::read_file(logs.path() / "source.err");
  ASSERT_TRUE(wait([&] { return drop->status().value("phase", "") == "accepted"; }, 30s)) << drop->status().dump();
  // Python's hashlib over both sides.
  const auto sums = velmora::testing::run_python(
      "import hashlib, sys\nfor p in sys.argv[1:]:\n    print(hashlib.sha256(open(p, 'rb').read()).hexdigest())\n",
      {first.string(), (remote.path() / "quarterly report.pdf").string(), second.string(),
       (remote.path() / "notes.txt").string()});
  ASSERT_EQ(sums.exit_code, 0) << sums.err;
  std::vector<std::string> lines;
  std::stringstream in(sums.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << sums.out;
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[2], lines[3]);
  // The corner card reads the drop from the core's list and ends at its handing over.
  ASSERT_TRUE(wait([&] {
    return drop->overlay() != nullptr && texts_of(drop->overlay()).join(QStringLiteral("\n")).contains(QStringLiteral("已交给接收端"));
  })) << texts_of(drop->overlay()).join(QStringLiteral(" | ")).toStdString();
}

TEST_F(VelmoraExtrasX11, ADragOntoTheMarginBesideThePictureShowsTheErrorNotice) {
  make_drop();
  const std::filesystem::path file = local.path() / "beside.txt";
  std::ofstream(file) << "x";
  auto source = drag_files({QUrl::fromLocalFile(QString::fromStdString(file.string())).toString().toStdString()}, 40, 200);
  ASSERT_TRUE(wait([&] { return drop->errorNotice() != nullptr; }))
      << "no notice: " << velmora::testing::read_file(logs.path() / "source.err");
  EXPECT_EQ(drop->errorNotice()->look().detail, kDropOutside);
  EXPECT_FALSE(std::filesystem::exists(remote.path() / "beside.txt"));
}

TEST_F(VelmoraExtrasX11, TheVoiceShortcutIsRecordedFromRealKeysAndStoredAsTheLocalOption) {
  VelmoraVoiceShortcutDialog dialog(VoiceShortcutStore::ofCore(impl.get()));
  dialog.move(100, 100);
  dialog.show();
  ASSERT_TRUE(testing_qt::spin_until([&] { return dialog.isVisible() && dialog.windowHandle() != nullptr; }, 5s));
  dialog.activateWindow();
  testing_qt::spin_until([&] { return dialog.isActiveWindow(); }, 2s);
  if (!dialog.isActiveWindow()) QApplication::setActiveWindow(&dialog);
  dialog.captureButton()->click();
  ASSERT_TRUE(dialog.state().capturing());
  const std::string dialog_window = std::to_string(dialog.winId());
  ASSERT_EQ(xdotool({"windowfocus", "--sync", dialog_window}), 0);
  ASSERT_EQ(xdotool({"keydown", "Alt_L"}), 0);
  testing_qt::spin_until([] { return false; }, 150ms);
  ASSERT_EQ(xdotool({"key", "space"}), 0);
  testing_qt::spin_until([] { return false; }, 150ms);
  ASSERT_EQ(xdotool({"keyup", "Alt_L"}), 0);
  ASSERT_TRUE(testing_qt::spin_until([&] { return !dialog.state().capturing(); }, 5s)) << "the capture did not end";
  EXPECT_EQ(dialog.state().value().keycode, 49);
  EXPECT_EQ(dialog.state().value().modifiers, (std::vector<int64_t>{58}));
  runtime::Task<void> saving = dialog.save();
  ASSERT_TRUE(testing_qt::spin_until([&] { settle(); return saving.is_ready(); }, 10s));
  // The local configuration file, read by tomllib; its record read by json, members in their order.
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.path().filename().string().ends_with("_local.toml")) file = entry.path();
  }
  ASSERT_FALSE(file.empty()) << "no local configuration file under " << home.path();
  const auto stored = velmora::testing::run_python(
      "import json, sys, tomllib\nwith open(sys.argv[1], 'rb') as f:\n    t = tomllib.load(f)\n"
      "o = t.get('options', t)\nrecord = json.loads(o['velmora-local-voice-shortcut'])\n"
      "print(list(record.keys()))\nprint(record['keycode'], record['modifiers'])\n",
      {file.string()});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "['platform', 'keycode', 'modifiers', 'label']\n49 [58]\n");
}

// The screens menu as a window of its own, its buttons pressed by xdotool's pointer: "新增虚拟屏" adds a
// 2048 x 1152 screen that becomes the current one ("屏幕 3 · 虚拟屏"), and closing it is confirmed first.
TEST_F(VelmoraExtrasX11, AScreenAddedAndClosedByPointer) {
  start("123456789");
  const nlohmann::json command = {{"additions", {{"velmora_display_management", 1}, {"velmora_virtual_display", 1},
                                                 {"velmora_virtual_display_2048", 1}}},
                                  {"displays", {{{"width", 1920}, {"height", 1080}}, {{"width", 1280}, {"height", 1024}}}}};
  ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
  settle();
  std::vector<int> selected;
  VelmoraScreenMenu menu(ffi, [&selected](int i) { selected.push_back(i); }, nullptr);
  menu.move(100, 100);
  menu.show();
  ASSERT_TRUE(testing_qt::spin_until([&] { return menu.isVisible() && menu.windowHandle() != nullptr; }, 5s));
  testing_qt::spin_until([] { return false; }, 300ms);
  auto button = [&menu](const char* name) { return menu.findChild<QPushButton*>(QString::fromUtf8(name)); };
  ASSERT_NE(button("ScreenAdd"), nullptr);
  click(button("ScreenAdd"));
  ASSERT_TRUE(wait([&] { return menu.look().header == "3 块可用"; })) << menu.look().header;
  ASSERT_TRUE(menu.look().current);
  EXPECT_EQ(screenRowTitle(*menu.look().current), "屏幕 3 · 虚拟屏");
  EXPECT_EQ(menu.look().current->width, 2048);
  EXPECT_EQ(menu.look().current->height, 1152);
  ASSERT_TRUE(wait([&] { return texts_of(&menu).contains(QStringLiteral("屏幕 3 · 虚拟屏")); }))
      << texts_of(&menu).join(QStringLiteral(" | ")).toStdString();
  // As a screen reader has it: the one checked thing in the window is the screen row "屏幕 3 · 虚拟屏" (a
  // checkable button, which Qt's bridge gives the role "check box").
  const nlohmann::json checked = atspi_read({"--state", "checked"});
  ASSERT_EQ(checked.size(), 1u) << checked.dump();
  EXPECT_EQ(checked[0].value("role", ""), "check box") << checked.dump();
  EXPECT_EQ(checked[0].value("name", ""), "屏幕 3 · 虚拟屏") << checked.dump();
  testing_qt::spin_until([] { return false; }, 200ms);
  ASSERT_NE(button("ScreenClose"), nullptr);
  click(button("ScreenClose"));
  ASSERT_TRUE(wait([&] { return button("ScreenConfirmClose") != nullptr && button("ScreenConfirmClose")->isVisible(); }));
  EXPECT_EQ(menu.look().header, "3 块可用") << "nothing is closed before the confirmation";
  testing_qt::spin_until([] { return false; }, 200ms);
  click(button("ScreenConfirmClose"));
  ASSERT_TRUE(wait([&] { return menu.look().header == "2 块可用"; })) << menu.look().header;
}

// The workspace row's buttons pressed by pointer: a move that happens ends on the next token; a peer that answers
// but never moves ends with the lasting note.
TEST_F(VelmoraExtrasX11, WorkspaceMovesByPointer) {
  start("123456789");
  for (const char* moves : {"move", "stay"}) {
    SCOPED_TRACE(moves);
    const nlohmann::json command = {{"additions", {{"velmora_workspace", 1}, {"velmora_workspace_overview", 1}}},
                                    {"workspace_moves", moves}};
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
    settle();
    VelmoraWorkspaceButtons control(ffi);
    control.move(100, 100);
    control.show();
    // The peer keeps its workspace across the two rounds: the first round moves it on by one.
    const std::string before = std::string(moves) == "move" ? "space-1" : "space-2";
    ASSERT_TRUE(wait([&] { return control.isVisible() && control.actions().state().value("token", "") == before; }))
        << control.actions().state().dump();
    testing_qt::spin_until([] { return false; }, 300ms);
    click(control.nextButton());
    if (std::string(moves) == "move") {
      ASSERT_TRUE(wait([&] { return !control.actions().moving() && control.actions().state().value("token", "") == "space-2"; }))
          << control.actions().state().dump();
    } else {
      ASSERT_TRUE(wait([&] {
        return !control.actions().moving() && control.statusLabel()->text().toStdString() == kWorkspaceNotMoved;
      })) << control.statusLabel()->text().toStdString();
      EXPECT_EQ(control.actions().state().value("token", ""), "space-2");
      // The lasting note as a screen reader reads it.
      const nlohmann::json note = atspi_read({"--role", "label", "--name", kWorkspaceNotMoved, "--state", "showing"});
      ASSERT_EQ(note.size(), 1u) << note.dump();
    }
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
