// Drops and tab drags on a real X server: a GTK window (code no one here wrote) drags files and a promised file
// onto a sub-window, and a session tab is dragged from one sub-window's strip to another's, xdotool moving the
// mouse throughout.

#include <gtest/gtest.h>

#include <QUrl>
#include <QWindow>

#include "velmora/host/app/velmora_window_drop.hpp"
#include "velmora/host/platform/x11_drop_pasteboard.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "x_server.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using test_x11::xdotool;
using ui::runtime::Value;

struct SubWindow {
  SubWindow(WindowDropContext& context, QRect frame) {
    view = new ui_engine::EngineView({}, {});
    window.setCentralWidget(view);
    window.setGeometry(frame);
    drop = VelmoraWindowDrop::attach(*view, context);
    drop_channel.emplace(view->messenger(), ui::runtime::MessengerEnd::kUi, std::string(ui::consts::kDropChannelName));
    drop_channel->set_method_call_handler([this](const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply) {
      messages.push_back(call.method);
      if (call.method == "performOperation") paths = call.arguments;
      reply.success();
    });
    tab_channel.emplace(view->messenger(), ui::runtime::MessengerEnd::kUi, VelmoraWindowDrop::kTabChannelName);
    window.show();
    // A drag may only aim at it once the server has it mapped: before that the pointer finds no window of this view
    // there (on a loaded machine, the previous case's window may still be going) and the drop never reaches it.
    exposed = testing_qt::spin_until(
        [this] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
        std::chrono::seconds(15));
  }
  // The screen point of a point of the view.
  std::pair<std::string, std::string> screen(int x, int y) const {
    const QPoint global = view->mapToGlobal(QPoint(x, y));
    return {std::to_string(global.x()), std::to_string(global.y())};
  }

  ui_engine::ManagedWindow window;
  ui_engine::EngineView* view;
  VelmoraWindowDrop* drop;
  std::optional<ui::runtime::MethodChannel> drop_channel;
  std::optional<ui::runtime::MethodChannel> tab_channel;
  std::vector<std::string> messages;
  Value paths;
  bool exposed = false;
};

struct X11WindowDrop : test_x11::WithXServer, testing_qt::WithQtApp, ::testing::Test {
  X11WindowDrop() {
    context.pasteboard = &pasteboard;
    context.promise_folder = dir.path() / "Velmora-FilePromises" / "P";
    context.now = [] { return std::chrono::steady_clock::now(); };
  }

  // Starts the GTK source at (900, 300), waits until it shows, then drags from it to the view point.
  std::unique_ptr<testing::BackgroundProcess> drag_from_gtk(const std::vector<std::string>& source_arguments,
                                                            const SubWindow& target, int x, int y) {
    std::vector<std::string> argv = {testing::debian_python(),
                                     (testing::component_dir() / "oracles" / "gtk_drag_source.py").string(),
                                     "900", "300"};
    argv.insert(argv.end(), source_arguments.begin(), source_arguments.end());
    auto source = std::make_unique<testing::BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                               (dir / "source.out").string(),
                                                               (dir / "source.err").string());
    EXPECT_TRUE(target.exposed) << "the target window was never shown";
    EXPECT_TRUE(testing_qt::spin_until(
        [&] { return std::filesystem::exists(dir / "source.out") && testing::read_file(dir / "source.out").find("ready") != std::string::npos; },
        std::chrono::seconds(15)))
        << testing::read_file(dir / "source.err");
    const auto [tx, ty] = target.screen(x, y);
    // The drag itself runs in xdotool's time while this thread serves Qt's side of it.
    const std::string script = "xdotool mousemove 1000 400 mousedown 1; for p in '1010 410' '1030 420' '800 300'; do sleep 0.15; xdotool mousemove $p; done; sleep 0.15; xdotool mousemove " +
                               tx + " " + ty + "; sleep 0.2; xdotool mousemove " + tx + " " + std::to_string(std::stoi(ty) + 3) +
                               "; sleep 0.3; xdotool mouseup 1";
    auto mover = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{"sh", "-c", script});
    movers.push_back(std::move(mover));
    return source;
  }

  testing::TempDir dir;
  std::unique_ptr<X11Display> display = X11Display::open();
  X11DropPasteboard pasteboard{display.get()};
  WindowDropContext context;
  std::vector<std::unique_ptr<testing::BackgroundProcess>> movers;
};

TEST_F(X11WindowDrop, FilesDraggedFromAnotherClientArriveAsPaths) {
  SubWindow sub(context, QRect(0, 0, 500, 400));
  const std::string first = (dir / "a b.txt").string();
  testing::write_file(first, "a");
  auto source = drag_from_gtk({"files", QUrl::fromLocalFile(QString::fromStdString(first)).toString().toStdString(),
                               "file:///etc/hostname", "file://localhost/etc/passwd"},
                              sub, 200, 150);
  ASSERT_TRUE(testing_qt::spin_until([&] { return !sub.paths.is_null(); }, std::chrono::seconds(15)))
      << testing::read_file(dir / "source.err");
  EXPECT_EQ(sub.paths, Value::list({first, "/etc/hostname", "/etc/passwd"}));
  ASSERT_GE(sub.messages.size(), 3u);
  EXPECT_EQ(sub.messages.front(), "entered");
  EXPECT_EQ(sub.messages.back(), "performOperation");
  EXPECT_EQ(sub.messages[sub.messages.size() - 2], "updated");
}

TEST_F(X11WindowDrop, ALinkDraggedFromAnotherClientIsNotTaken) {
  SubWindow sub(context, QRect(0, 0, 500, 400));
  auto source = drag_from_gtk({"files", "https://example.test/Velmora.dmg"}, sub, 200, 150);
  ASSERT_TRUE(testing_qt::spin_until(
      [&] { return testing::read_file(dir / "source.out").find("drag-end") != std::string::npos; },
      std::chrono::seconds(15)))
      << testing::read_file(dir / "source.err");
  testing_qt::spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(sub.messages.empty()) << sub.messages.front();
}

TEST_F(X11WindowDrop, APromisedFileIsWrittenIntoThePromiseFolderBeforeItIsReported) {
  SubWindow sub(context, QRect(0, 0, 500, 400));
  auto source = drag_from_gtk({"promise", "mail attachment.pdf", "promised bytes"}, sub, 250, 200);
  ASSERT_TRUE(testing_qt::spin_until([&] { return !sub.paths.is_null(); }, std::chrono::seconds(15)))
      << testing::read_file(dir / "source.err");
  const std::string expected = (context.promise_folder / "mail attachment.pdf").string();
  EXPECT_EQ(sub.paths, Value::list({expected}));
  EXPECT_EQ(testing::read_file(expected), "promised bytes");
}

TEST_F(X11WindowDrop, APromiseThatFailsIsOnlyLoggedAndLeavesNoFileBehind) {
  // A limit shorter than the silent source's 5 seconds.
  X11DropPasteboard hurried(display.get(), std::chrono::milliseconds(2000));
  context.pasteboard = &hurried;
  struct Case {
    std::string name;  // the file name the GTK source announces
    std::string mode;  // how it answers (oracles/gtk_drag_source.py)
  } cases[] = {
      {"../outside.txt", "save"},        // no plain file name: the source is never asked
      {"sub/inside.txt", "save"},
      {"fallback.txt", "fallback"},      // "F": it cannot save the file itself
      {"broken.txt", "error"},           // half a file, then "E"
      {"nothing.txt", "empty-handed"},   // "S" without a file
      {"late.txt", "silent"},            // no answer within the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mode);
    log::ScopedLogCapture logs;
    SubWindow sub(context, QRect(0, 0, 500, 400));
    auto source = drag_from_gtk({"promise", c.name, "promised bytes", c.mode}, sub, 250, 200);
    ASSERT_TRUE(testing_qt::spin_until([&] { return !sub.paths.is_null(); }, std::chrono::seconds(20)))
        << testing::read_file(dir / "source.err");
    EXPECT_EQ(sub.paths, Value::list({}));
    EXPECT_EQ(sub.messages.back(), "performOperation");
    EXPECT_EQ(logs.count("Velmora: file promise reception failed"), 1u);
    // The source ends its drag: nothing it wrote stays in the folder or beside it.
    testing_qt::spin_until(
        [&] { return testing::read_file(dir / "source.out").find("drag-end") != std::string::npos; },
        std::chrono::seconds(10));
    // Only the broken one wrote something (which did not stay).
    EXPECT_EQ(testing::read_file(dir / "source.out").find("saved") != std::string::npos, c.mode == "error");
    source.reset();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("source.")) {
        left.push_back(entry.path().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST_F(X11WindowDrop, ATabDraggedOntoAnotherStripAnswersThatWindowsId) {
  SubWindow a(context, QRect(0, 0, 500, 300));
  SubWindow b(context, QRect(600, 0, 500, 300));
  auto call = [](SubWindow& sub, const std::string& method, Value arguments) {
    std::optional<ui::runtime::Reply> reply;
    sub.tab_channel->invoke_method(method, std::move(arguments), [&](ui::runtime::Reply answer) { reply = answer; });
    EXPECT_TRUE(testing_qt::spin_until([&] { return reply.has_value(); }, std::chrono::seconds(20))) << method;
    return reply.value_or(ui::runtime::Reply::not_implemented());
  };
  EXPECT_EQ(call(a, "register", Value::map({{"windowId", 1}, {"height", 28.0}})), ui::runtime::Reply::success());
  EXPECT_EQ(call(b, "register", Value::map({{"windowId", 2}, {"height", 28.0}})), ui::runtime::Reply::success());
  a.window.activateWindow();
  ASSERT_TRUE(testing_qt::spin_until([&] { return a.window.isActiveWindow(); }));

  struct Case {
    const char* what;
    SubWindow* target;
    int x, y;
    Value answer;
  } cases[] = {
      {"onto the other strip", &b, 200, 10, Value(std::int64_t{2})},
      {"below the other strip", &b, 200, 120, Value()},
      {"within 78 points of the left edge", &b, 40, 10, Value()},
      {"onto its own strip", &a, 300, 10, Value()},
  };
  for (const Case& c : cases) {
    // Press on the tab, so that the drag starts from a fresh press with the button down.
    const auto [px, py] = a.screen(120, 14);
    xdotool({"mousemove", px, py, "mousedown", "1"});
    ASSERT_TRUE(testing_qt::spin_until([] { return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0; }))
        << c.what;
    const auto [tx, ty] = c.target->screen(c.x, c.y);
    const std::string script = "sleep 0.3; xdotool mousemove " + std::to_string(std::stoi(px) + 30) + " " + py +
                               "; sleep 0.2; xdotool mousemove " + tx + " " + std::to_string(std::stoi(ty) + 2) +
                               "; sleep 0.2; xdotool mousemove " + tx + " " + ty + "; sleep 0.3; xdotool mouseup 1";
    movers.push_back(std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{"sh", "-c", script}));
    EXPECT_EQ(call(a, "start", Value::map({{"label", "Remote desktop"}})), ui::runtime::Reply::success(c.answer))
        << c.what;
    EXPECT_FALSE(b.drop->tab_highlighted()) << c.what;
    movers.back()->stop();
    EXPECT_TRUE(b.messages.empty()) << c.what;  // tab drags never reach the drop channel
  }
  // Without a fresh press nothing starts.
  EXPECT_EQ(call(a, "start", Value::map({{"label", "Remote desktop"}})), ui::runtime::Reply::success());
}

}  // namespace
}  // namespace velmora::host
