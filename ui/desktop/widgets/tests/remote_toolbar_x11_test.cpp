// The product toolbar on a real X server (Debian's Xvfb, 1440 x 900) under Debian's openbox: the display menu is
// opened and a resolution chosen with xdotool's pointer, the stand-in core switches its loopback display to
// 2560 x 1440, and the window follows: its frame as xwininfo and xprop read it (decorations included) equals the
// frame Python computes from the work area the window manager publishes, the decorations and the window's own
// chrome around the picture; the drag handle moved to the left edge by xdotool; and a screenshot the stand-in core
// copied, read back from the clipboard by xclip.
//
// Registered to run under xvfb-run on the X platform (QT_QPA_PLATFORM=xcb); without an X display it fails.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QScreen>
#include <QSlider>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing_qt/window_manager.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/platform_info.hpp"
#include "velmora/ui/bridge/symbol_lookup.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using namespace std::chrono_literals;

int number_after(const std::string& text, const std::string& label) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))")) ? std::stoi(m[1].str()) : -100000;
}

// The four numbers of a CARDINAL property as xprop prints it ("NAME(CARDINAL) = a, b, c, d"); empty when unset.
std::vector<int> cardinals(const std::vector<std::string>& argv) {
  const velmora::testing::ProcessResult r = velmora::testing::run_process(argv);
  std::vector<int> out;
  const auto eq = r.out.find('=');
  if (r.exit_code != 0 || eq == std::string::npos) return out;
  std::stringstream in(r.out.substr(eq + 1));
  for (std::string part; std::getline(in, part, ',');) {
    try {
      out.push_back(std::stoi(part));
    } catch (const std::exception&) {
      return {};
    }
  }
  return out;
}

int xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return velmora::testing::run_process(argv).exit_code;
}

// A click on `widget` at `local`, placed relative to its top-level window as X has it (Qt's idea of where a framed
// window lies can lag behind the window manager's).
void click_on(QWidget* widget, QPoint local) {
  QWidget* top = widget->window();
  const QPoint at = widget->mapTo(top, local);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(top->winId()), std::to_string(at.x()),
                     std::to_string(at.y())}),
            0);
  ASSERT_EQ(xdotool({"click", "1"}), 0);
}

class RemoteToolbarX11 : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    SessionFixture::SetUp();
    testing_qt::StartedWindowManager wm = testing_qt::start_openbox(logs.path() / "openbox.log");
    ASSERT_TRUE(wm.process) << wm.failure;
    window_manager = std::move(wm.process);
    ::setenv("PARLANE_LOOPBACK_PICTURE", "1", 1);
    backdoor->parlane_test_script_remote_side(false);
    env.isProduct = [] { return true; };
  }
  void TearDown() override {
    window.reset();
    ::unsetenv("PARLANE_LOOPBACK_PICTURE");
    SessionFixture::TearDown();
    window_manager.reset();
  }
  // Lets the core answer and Qt deliver its events until `done` (bounded). The manual clock moves only where a wait
  // is timed (the fit polls the display every 250 ms); elsewhere the toolbar's 15 s idle would collapse it.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s, bool timed = false) {
    return testing_qt::spin_until(
        [&] {
          settle();
          if (timed) scheduler.advance(50ms);
          return done();
        },
        limit);
  }

  velmora::testing::TempDir logs{"velmora-openbox"};
  std::unique_ptr<velmora::testing::BackgroundProcess> window_manager;
  std::unique_ptr<QWidget> window;
};

TEST_F(RemoteToolbarX11, AResolutionChosenInTheDisplayMenuIsFollowedByTheWindowFit) {
  start("123456789");
  ASSERT_TRUE(wait([&] { return ffi->ffiModel().pi.infoReceived; }, 20s, true)) << "the loopback peer did not answer";
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(1, 0, 1, 1);
  layout->setSpacing(0);
  auto* tabs = new QLabel(QStringLiteral("tab bar"), window.get());
  tabs->setFixedHeight(28);
  layout->addWidget(tabs);
  auto* picture = new QWidget(window.get());
  picture->setStyleSheet(QStringLiteral("background:black;"));
  layout->addWidget(picture, 1);
  auto state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  std::vector<std::string> built;
  auto* toolbar = new RemoteToolbar(ffi, state, picture, RemoteToolbarHooks{}, window.get());
  toolbar->onMenuBuilt = [&](QMenu& m) { built.push_back(m.objectName().toStdString()); };
  window->resize(800, 600);
  window->move(200, 150);
  window->show();
  const std::string id = std::to_string(window->winId());
  ASSERT_TRUE(wait([&] { return cardinals({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).size() == 4; }))
      << "openbox never framed the window";
  ASSERT_TRUE(wait([&] { return toolbar->isVisible() && toolbar->button(QStringLiteral("ToolbarDisplay")) != nullptr; }));

  // The display menu, opened by a click on its button.
  QToolButton* display = toolbar->button(QStringLiteral("ToolbarDisplay"));
  ASSERT_TRUE(wait([&] { return display->isVisible(); }, 5s))
      << "hidden " << display->isHidden() << " toolbar " << toolbar->isVisible() << " row " << toolbar->row()->isVisible()
      << " collapsed " << state->collapse.get() << " size " << toolbar->width() << "x" << toolbar->height();
  click_on(display, display->rect().center());
  ASSERT_TRUE(wait([&] { return !built.empty() && toolbar->shownMenu() != nullptr && toolbar->shownMenu()->isVisible(); }))
      << "the display menu did not open: built " << built.size() << ", button at "
      << display->mapToGlobal(display->rect().center()).x() << "," << display->mapToGlobal(display->rect().center()).y()
      << " visible " << display->isVisible() << ", pointer "
      << velmora::testing::run_process({"xdotool", "getmouselocation"}).out << " window "
      << window->geometry().x() << "," << window->geometry().y();
  QMenu* menu = toolbar->shownMenu();
  QMenu* sizes = menu->findChild<QMenu*>(QStringLiteral("ResolutionsMenu"));
  ASSERT_NE(sizes, nullptr);
  click_on(menu, menu->actionGeometry(sizes->menuAction()).center());
  ASSERT_TRUE(wait([&] { return sizes->isVisible(); })) << "the resolutions submenu did not open";
  QAction* wanted = nullptr;
  for (QAction* a : sizes->actions()) {
    if (a->text() == QString::fromUtf8("2560 × 1440")) wanted = a;
  }
  ASSERT_NE(wanted, nullptr);
  const QRect before = window->frameGeometry();
  click_on(sizes, sizes->actionGeometry(wanted).center());
  ASSERT_TRUE(wait([&] {
    const auto rect = ffi->ffiModel().displaysRect();
    return rect && rect->width == 2560 && window->frameGeometry() != before;
  }, 20s, true)) << "the display or the window did not follow";
  // Let the window manager settle the new frame.
  QRect last;
  wait([&] {
    const bool same = window->frameGeometry() == last;
    last = window->frameGeometry();
    return same;
  }, 2s);

  const velmora::testing::ProcessResult info = velmora::testing::run_process({"xwininfo", "-id", id});
  const std::vector<int> extents = cardinals({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});  // left, right, top, bottom
  const std::vector<int> work = cardinals({"xprop", "-root", "_NET_WORKAREA"});
  ASSERT_EQ(extents.size(), 4u);
  ASSERT_GE(work.size(), 4u);
  EXPECT_EQ(work[2], 1440);
  const int frame_left = number_after(info.out, "Absolute upper-left X") - extents[0];
  const int frame_top = number_after(info.out, "Absolute upper-left Y") - extents[2];
  const int frame_width = number_after(info.out, "Width") + extents[0] + extents[1];
  const int frame_height = number_after(info.out, "Height") + extents[2] + extents[3];
  // The chrome: the decorations and the window's own parts around the picture.
  const int chrome_width = extents[0] + extents[1] + (window->width() - picture->width());
  const int chrome_height = extents[2] + extents[3] + (window->height() - picture->height());
  const velmora::testing::OracleResult expected = velmora::testing::run_oracle(
      "resolution_fit.py",
      {std::to_string(work[0]), std::to_string(work[1]), std::to_string(work[2]), std::to_string(work[3]),
       std::to_string(chrome_width), std::to_string(chrome_height), std::to_string(before.x()),
       std::to_string(before.y()), std::to_string(before.width()), std::to_string(before.height()), "2560", "1440"});
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  std::stringstream numbers(expected.out);
  double left = 0, top = 0, width = 0, height = 0;
  numbers >> left >> top >> width >> height;
  EXPECT_NEAR(frame_width, width, 1.0) << info.out;
  EXPECT_NEAR(frame_height, height, 1.0) << info.out;
  EXPECT_NEAR(frame_left, left, 1.0) << info.out;
  EXPECT_NEAR(frame_top, top, 1.0) << info.out;
  // The fit leaves the view adaptive with scroll bars.
  runtime::Task<std::optional<std::string>> style =
      [](bridge::CoreFuture<std::optional<std::string>> f) -> runtime::Task<std::optional<std::string>> {
    bridge::CoreResult<std::optional<std::string>> r = co_await std::move(f);
    co_return r ? *r : std::nullopt;
  }(impl->sessionGetViewStyle(ffi->sessionId()));
  EXPECT_EQ(await(style).value_or("<none>"), "adaptive");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// Text that Debian's xclip puts on the X clipboard, non-ASCII included, is typed on the peer unchanged by the
// control menu's "Send clipboard keystrokes", chosen with xdotool's pointer (the look outside the product).
TEST_F(RemoteToolbarX11, ClipboardTextFromXclipReachesThePeerUnchangedAndStaysOutOfTheCallLogFile) {
  const char* call_log = std::getenv("PARLANE_CALL_LOG");
  ASSERT_TRUE(call_log != nullptr && *call_log != '\0') << "registered with PARLANE_CALL_LOG";
  velmora::testing::write_file(call_log, "");  // the core appends to it
  env.isProduct = [] { return false; };
  start("123456789");
  ASSERT_TRUE(wait([&] { return ffi->ffiModel().pi.infoReceived; }, 20s, true)) << "the loopback peer did not answer";
  const std::string text = "Grüße aus Köln — 東京 ✓ \"quoted\" $HOME";
  const std::filesystem::path file = logs.path() / "clip.txt";
  velmora::testing::write_file(file, text);
  velmora::testing::BackgroundProcess xclip({"xclip", "-selection", "clipboard", "-quiet", "-loops", "20", "-i",
                                             file.string()});
  ASSERT_TRUE(wait([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 10s)) << "xclip owns no clipboard";

  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  auto* picture = new QWidget(window.get());
  layout->addWidget(picture, 1);
  auto state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  RemoteToolbarHooks hooks;
  hooks.controls.clipboardText = []() -> std::optional<std::string> {
    const QString clip = QGuiApplication::clipboard()->text();
    if (clip.isEmpty()) return std::nullopt;
    return clip.toStdString();
  };
  std::vector<std::string> built;
  auto* toolbar = new RemoteToolbar(ffi, state, picture, std::move(hooks), window.get());
  toolbar->onMenuBuilt = [&](QMenu& m) { built.push_back(m.objectName().toStdString()); };
  window->resize(900, 600);
  window->show();
  ASSERT_TRUE(wait([&] { return toolbar->isVisible() && toolbar->button(QStringLiteral("ToolbarControl")) != nullptr &&
                                toolbar->button(QStringLiteral("ToolbarControl"))->isVisible(); }));
  QToolButton* control = toolbar->button(QStringLiteral("ToolbarControl"));
  click_on(control, control->rect().center());
  ASSERT_TRUE(wait([&] { return !built.empty() && toolbar->shownMenu() != nullptr && toolbar->shownMenu()->isVisible(); }))
      << "the control menu did not open";
  QMenu* menu = toolbar->shownMenu();
  QAction* send = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == QStringLiteral("Send clipboard keystrokes")) send = a;
  }
  ASSERT_NE(send, nullptr);
  backdoor->parlane_test_clear_call_log();
  click_on(menu, menu->actionGeometry(send).center());
  ASSERT_TRUE(wait([&] { return !backdoor->calls_of("session_input_string").empty(); })) << "nothing was typed";
  EXPECT_EQ(backdoor->calls_of("session_input_string")[0]["args"]["value"], text);
  // The file on disk has the call with the text written as "***".
  const std::string logged = velmora::testing::read_file(call_log);
  EXPECT_EQ(logged.find("K\u00f6ln"), std::string::npos);
  EXPECT_EQ(logged.find("Köln"), std::string::npos);
  EXPECT_NE(logged.find(R"("fn":"session_input_string","args":{"sessionId":")"), std::string::npos) << logged.substr(0, 400);
  EXPECT_NE(logged.find(R"("value":"***")"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// Docking by hand with multi-edge docking on (the look outside the product): xdotool presses the drag handle and
// moves the pointer to the window's left edge; while it is held the preview lies along that edge, and the drop docks
// the toolbar there and stores "remote-menubar-edge" and "remote-menubar-frac" in the peer's file, which Python's
// tomllib reads back (the fraction's text being Python's repr of the value).
TEST_F(RemoteToolbarX11, DraggingTheHandleToTheLeftEdgeShowsThePreviewAndStoresTheDock) {
  env.isProduct = [] { return false; };
  runtime::Task<void> allowing = [](bridge::ParlaneImpl& core) -> runtime::Task<void> {
    bridge::CoreFuture<void> s = core.mainSetLocalOption("allow-multi-edge-toolbar-dock", "Y");
    (void)co_await std::move(s);
  }(*impl);
  ASSERT_TRUE(wait([&] { return allowing.is_ready(); }));
  start("123456789");
  ASSERT_TRUE(wait([&] { return ffi->ffiModel().pi.infoReceived; }, 20s, true)) << "the loopback peer did not answer";
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* picture = new QWidget(window.get());
  picture->setStyleSheet(QStringLiteral("background:black;"));
  layout->addWidget(picture, 1);
  auto state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  state->pin.set(true);  // no auto-hide while the pointer is over the picture
  auto* toolbar = new RemoteToolbar(ffi, state, picture, RemoteToolbarHooks{}, window.get());
  window->resize(900, 600);
  window->move(100, 100);
  window->show();
  const std::string id = std::to_string(window->winId());
  ASSERT_TRUE(wait([&] { return cardinals({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).size() == 4; }))
      << "openbox never framed the window";
  ASSERT_TRUE(wait([&] { return toolbar->isVisible() && toolbar->dragHandle() != nullptr && toolbar->dragHandle()->isVisible(); }));
  ASSERT_EQ(toolbar->edge(), ToolbarEdge::top);

  QWidget* handle = toolbar->dragHandle();
  const QPoint grip = handle->mapTo(window.get(), handle->rect().center());
  auto move_to = [&](QPoint at) {
    return xdotool({"mousemove", "--sync", "--window", id, std::to_string(at.x()), std::to_string(at.y())});
  };
  ASSERT_EQ(move_to(grip), 0);
  ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
  wait([] { return false; }, 200ms);
  // Down and to the left in steps, as a hand moves.
  const QPoint target(12, 380);
  for (int step = 1; step <= 8; ++step) {
    ASSERT_EQ(move_to(grip + (target - grip) * step / 8), 0);
    wait([] { return false; }, 60ms);
  }
  ASSERT_TRUE(wait([&] { return toolbar->dragging() && toolbar->previewEdge() == ToolbarEdge::left; }, 5s))
      << "dragging " << toolbar->dragging() << " pointer " << velmora::testing::run_process({"xdotool", "getmouselocation"}).out;
  ASSERT_NE(toolbar->dragPreview(), nullptr);
  EXPECT_TRUE(toolbar->dragPreview()->isVisible());
  EXPECT_EQ(toolbar->dragPreview()->x(), 0);
  EXPECT_GT(toolbar->dragPreview()->height(), toolbar->dragPreview()->width());
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  ASSERT_TRUE(wait([&] { return !toolbar->dragging() && toolbar->edge() == ToolbarEdge::left; }, 5s));
  EXPECT_FALSE(toolbar->dragPreview()->isVisible());
  EXPECT_EQ(toolbar->x(), 0);
  const double fraction = toolbar->fraction();
  EXPECT_GT(fraction, 0.0);
  EXPECT_LT(fraction, 1.0);

  const std::filesystem::path peer_file = home.path() / "Library/Preferences/com.quorvel.Velmora/peers/123456789.toml";
  ASSERT_TRUE(wait([&] { return std::filesystem::exists(peer_file) &&
                                velmora::testing::read_file(peer_file).find("remote-menubar-frac") != std::string::npos; }))
      << "the dock was not stored";
  const auto stored = velmora::testing::run_python(
      "import sys, tomllib\nwith open(sys.argv[1], 'rb') as f:\n    o = tomllib.load(f)['options']\n"
      "print(o['remote-menubar-edge'], o['remote-menubar-frac'] == repr(float(o['remote-menubar-frac'])),\n"
      "      float(o['remote-menubar-frac']))\n",
      {peer_file.string()});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "left True " + fractionText(fraction) + "\n");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// The monitor and keyboard menus used with xdotool's pointer (the look outside the product): the second display's
// button in the monitor submenu asks the core to show display 1 (the call log's arguments) and the tab follows;
// the keyboard menu's "Swap control-command key" toggles the session's "allow_swap_key".
TEST_F(RemoteToolbarX11, TheMonitorAndKeyboardMenusUsedByPointerReachTheCore) {
  env.isProduct = [] { return false; };
  start("123456789");
  ASSERT_TRUE(wait([&] { return ffi->ffiModel().pi.infoReceived; }, 20s, true)) << "the loopback peer did not answer";
  nlohmann::json info = models::testing::peer_info_event(nlohmann::json::array(
      {{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}, {{"x", 1280}, {"y", 0}, {"width", 1280}, {"height", 720}}}));
  info["platform"] = "Linux";
  push(info);
  ASSERT_TRUE(wait([&] { return ffi->ffiModel().pi.displayCount() == 2; }));
  models::initSharedStates(ffi->context().registry, ffi->id());
  ffi->ffiModel().pi.multiUiSession = false;
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  auto* picture = new QWidget(window.get());
  layout->addWidget(picture, 1);
  auto state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  state->pin.set(true);
  std::vector<std::string> built;
  auto* toolbar = new RemoteToolbar(ffi, state, picture, RemoteToolbarHooks{}, window.get());
  toolbar->onMenuBuilt = [&](QMenu& m) { built.push_back(m.objectName().toStdString()); };
  window->resize(900, 600);
  window->show();
  ASSERT_TRUE(wait([&] { return toolbar->isVisible() && toolbar->button(QStringLiteral("ToolbarMonitor")) != nullptr &&
                                toolbar->button(QStringLiteral("ToolbarMonitor"))->isVisible(); }));

  QToolButton* monitor = toolbar->button(QStringLiteral("ToolbarMonitor"));
  click_on(monitor, monitor->rect().center());
  ASSERT_TRUE(wait([&] { return toolbar->shownMenu() != nullptr && toolbar->shownMenu()->isVisible(); }))
      << "the monitor menu did not open";
  QToolButton* second = toolbar->shownMenu()->findChild<QToolButton*>(QStringLiteral("MonitorButton2"));
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait([&] { return second->isVisible(); }));
  backdoor->parlane_test_clear_call_log();
  click_on(second, second->rect().center());
  ASSERT_TRUE(wait([&] { return !backdoor->calls_of("session_switch_display").empty(); })) << "no display switch";
  EXPECT_EQ(backdoor->calls_of("session_switch_display").back()["args"]["value"], nlohmann::json::array({1}));
  EXPECT_TRUE(wait([&] { return toolbar->shownMenu() == nullptr; })) << "choosing from the submenu closes it";

  QToolButton* keyboard = toolbar->button(QStringLiteral("ToolbarKeyboard"));
  ASSERT_NE(keyboard, nullptr);
  click_on(keyboard, keyboard->rect().center());
  ASSERT_TRUE(wait([&] { return toolbar->shownMenu() != nullptr && toolbar->shownMenu()->isVisible(); }))
      << "the keyboard menu did not open";
  QMenu* menu = toolbar->shownMenu();
  QAction* swap = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == QStringLiteral("Swap control-command key")) swap = a;
  }
  ASSERT_NE(swap, nullptr) << "no swap toggle";
  backdoor->parlane_test_clear_call_log();
  click_on(menu, menu->actionGeometry(swap).center());
  ASSERT_TRUE(wait([&] { return !backdoor->calls_of("session_toggle_option").empty(); })) << "nothing stored";
  EXPECT_EQ(backdoor->calls_of("session_toggle_option").back()["args"]["value"], "allow_swap_key");
  EXPECT_TRUE(impl->sessionGetToggleOptionSync(ffi->sessionId(), "allow_swap_key").value_or(false));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// The display menu's view styles chosen with xdotool's pointer, measured on the screen (ImageMagick's import, PIL's
// bounding box of what is not black): "Scale adaptive" draws the white 1920 x 1080 frame at the size Python fits into
// the view; a custom scale set on the slider draws it at the percentage Python computes from the slider position
// (5 % to 100 % over the first third of the track, 100 % to 1000 % over the rest). The toolbar is hidden for each
// capture.
class ToolbarViewStyleX11 : public RemoteToolbarX11 {
 protected:
  void SetUp() override {
    RemoteToolbarX11::SetUp();
    env.isProduct = [] { return false; };
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    auto init = platform->init("remote,1");
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, init));
  }
  void TearDown() override {
    window.reset();
    RemoteToolbarX11::TearDown();
    platform.reset();
  }
  // The bounding box (width, height) of what is not black in the view's window as the X server shows it.
  std::pair<int, int> shown_size() {
    testing_qt::spin_turns(20);
    const std::string file = (logs.path() / "shown.png").string();
    const velmora::testing::ProcessResult grabbed =
        velmora::testing::run_process({"import", "-window", std::to_string(view->winId()), file});
    EXPECT_EQ(grabbed.exit_code, 0) << grabbed.err;
    const auto python = velmora::testing::run_python(
        "import sys\nfrom PIL import Image\n"
        "l, t, r, b = Image.open(sys.argv[1]).convert('L').point(lambda v: 255 if v > 128 else 0).getbbox()\n"
        "print(r - l, b - t)\n",
        {file});
    EXPECT_EQ(python.exit_code, 0) << python.err;
    std::stringstream in(python.out);
    int w = 0, h = 0;
    in >> w >> h;
    return {w, h};
  }
  void push_white() {
    ASSERT_TRUE(wait([&] { return backdoor->parlane_test_frames_released(sid().c_str(), 0) >= released; }));
    const uint64_t before = view->paintedFrames();
    ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 1920, 1080, white.data()));
    ++released;
    ASSERT_TRUE(wait([&] { return view->paintedFrames() > before; }));
  }
  QMenu* open_display_menu() {
    state->hide.set(false);
    QToolButton* display = nullptr;
    EXPECT_TRUE(wait([&] {
      display = toolbar->button(QStringLiteral("ToolbarDisplay"));
      return toolbar->isVisible() && display != nullptr && display->isVisible();
    }));
    if (display == nullptr) return nullptr;
    click_on(display, display->rect().center());
    EXPECT_TRUE(wait([&] { return toolbar->shownMenu() != nullptr && toolbar->shownMenu()->isVisible(); }));
    return toolbar->shownMenu();
  }
  QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
      if (a->text() == text) return a;
    }
    return nullptr;
  }

  std::unique_ptr<models::PlatformFFI> platform;
  RemoteFrameView* view = nullptr;
  RemoteToolbar* toolbar = nullptr;
  std::shared_ptr<ToolbarState> state;
  std::vector<uint8_t> white = std::vector<uint8_t>(static_cast<std::size_t>(1920) * 1080 * 4, 0xFF);
  int64_t released = 0;
};

TEST_F(ToolbarViewStyleX11, AdaptiveAndCustomScaleChosenFromTheMenuDrawThePictureAtTheSizesPythonComputes) {
  ::unsetenv("PARLANE_LOOPBACK_PICTURE");  // the frames are pushed here
  make_session();
  ffi->frames = platform.get();
  ffi->start("123456789");
  settle();
  push(models::testing::peer_info_event(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}), 0));
  auto original = impl->sessionSetViewStyle(ffi->sessionId(), "original");
  ASSERT_TRUE(await(original));
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  view = new RemoteFrameView(ffi->imageModel(), &ffi->cursorModel(), &ffi->canvasModel(), window.get());
  layout->addWidget(view);
  state = std::make_shared<ToolbarState>(impl.get(), [](const std::string&) {});
  state->pin.set(true);
  toolbar = new RemoteToolbar(ffi, state, view, RemoteToolbarHooks{}, window.get());
  window->resize(800, 600);
  window->move(100, 100);
  window->show();
  ASSERT_TRUE(wait([&] { return toolbar->isVisible() && view->isVisible(); }));
  auto fitting = ffi->canvasModel().updateViewStyle(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  push_white();

  // "Scale adaptive".
  QMenu* menu = open_display_menu();
  ASSERT_NE(menu, nullptr);
  QAction* adaptive = entry(menu, QStringLiteral("Scale adaptive"));
  ASSERT_NE(adaptive, nullptr);
  click_on(menu, menu->actionGeometry(adaptive).center());
  ASSERT_TRUE(wait([&] { return ffi->canvasModel().scale() < 1.0; }, 10s, true)) << "the view style did not change";
  EXPECT_TRUE(backdoor->calls_of("session_set_view_style").size() >= 1);
  state->hide.set(true);
  push_white();
  const auto fitted = shown_size();
  const auto fit = velmora::testing::run_python(
      "import sys\nvw, vh = int(sys.argv[1]), int(sys.argv[2])\ns = min(vw / 1920, vh / 1080)\n"
      "print(round(1920 * s), round(1080 * s))\n",
      {std::to_string(view->width()), std::to_string(view->height())});
  ASSERT_EQ(fit.exit_code, 0) << fit.err;
  std::stringstream fit_numbers(fit.out);
  int fit_w = 0, fit_h = 0;
  fit_numbers >> fit_w >> fit_h;
  EXPECT_NEAR(fitted.first, fit_w, 1);
  EXPECT_NEAR(fitted.second, fit_h, 1);

  // "Scale custom", then the slider at 90 of its 995 steps.
  menu = open_display_menu();
  ASSERT_NE(menu, nullptr);
  QAction* custom = entry(menu, QStringLiteral("Scale custom"));
  ASSERT_NE(custom, nullptr);
  click_on(menu, menu->actionGeometry(custom).center());
  QSlider* slider = nullptr;
  ASSERT_TRUE(wait([&] {
    slider = menu->findChild<QSlider*>(QStringLiteral("CustomScaleSlider"));
    return slider != nullptr && slider->isVisible();
  }, 10s, true)) << "the custom-scale controls did not show";
  slider->setValue(90);
  // The 300 ms debounce on the manual clock, then the core's store and the canvas.
  const auto percent = velmora::testing::run_python(
      "import sys\nx = int(sys.argv[1]) / 995\n"
      "if abs(x - 1 / 3) <= 0.006: x = 1 / 3\n"
      "p = 5 if x <= 0 else 1000 if x >= 1 else (100 + (x - 1 / 3) / (2 / 3) * 900 if x > 1 / 3 else 5 + x / (1 / 3) * 95)\n"
      "print(min(1000, max(5, int(p + 0.5))))\n",
      {"90"});
  ASSERT_EQ(percent.exit_code, 0) << percent.err;
  const int expected_percent = std::stoi(percent.out);
  ASSERT_TRUE(wait([&] { return std::abs(ffi->canvasModel().scale() - expected_percent / 100.0) < 1e-9; }, 10s, true))
      << "scale " << ffi->canvasModel().scale() << ", Python's percentage " << expected_percent;
  menu->close();
  state->hide.set(true);
  push_white();
  const auto scaled = shown_size();
  EXPECT_NEAR(scaled.first, 1920 * expected_percent / 100.0, 1.0);
  EXPECT_NEAR(scaled.second, 1080 * expected_percent / 100.0, 1.0);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

// A screenshot copied by the stand-in core lands on the X clipboard as "image/png": Debian's xclip reads it back
// and Pillow finds the pushed frame in it, pixel for pixel. Another owner takes the clipboard at the end, which ends
// the xclip that served it.
TEST_F(RemoteToolbarX11, ACopiedScreenshotIsOnTheClipboardAsThePushedFrame) {
  ::unsetenv("PARLANE_LOOPBACK_PICTURE");  // the pushed frame alone is shown
  start("123456789");
  push(models::testing::peer_info_event(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 37}, {"height", 23}}})));
  constexpr int kWidth = 37, kHeight = 23;
  std::vector<uint8_t> bgra(kWidth * kHeight * 4);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    bgra[i * 4] = static_cast<uint8_t>(i * 7);
    bgra[i * 4 + 1] = static_cast<uint8_t>(i / 3);
    bgra[i * 4 + 2] = static_cast<uint8_t>(255 - i % 256);
    bgra[i * 4 + 3] = 255;
  }
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, kWidth, kHeight, bgra.data()));
  settle();
  runtime::Task<std::string> copying = [](bridge::ParlaneImpl& core, bridge::SessionId id) -> runtime::Task<std::string> {
    bridge::CoreFuture<void> taking = core.sessionTakeScreenshot(id, 0);
    bridge::CoreResult<void> taken = co_await std::move(taking);
    if (!taken) co_return taken.error().message;
    const std::string copy = "1";
    bridge::CoreFuture<std::string> handling = core.sessionHandleScreenshot(id, copy);
    bridge::CoreResult<std::string> answer = co_await std::move(handling);
    co_return answer ? *answer : answer.error().message;
  }(*impl, ffi->sessionId());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, copying));
  EXPECT_EQ(copying.result(), "");
  const velmora::testing::ProcessResult read =
      velmora::testing::run_process({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const std::filesystem::path file = logs.path() / "copied.png";
  velmora::testing::write_file(file, read.out);
  const auto pillow = velmora::testing::run_python(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
      "print(im.size[0], im.size[1])\n"
      "print(' '.join('%d,%d,%d,%d' % im.getpixel((x, y)) for y in range(im.size[1]) for x in range(im.size[0])))\n",
      {file.string()});
  ASSERT_EQ(pillow.exit_code, 0) << pillow.err;
  std::string expected = "37 23\n";
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const uint8_t* p = bgra.data() + i * 4;
    expected += (i ? " " : "") + std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) + "," +
                std::to_string(p[3]);
  }
  EXPECT_EQ(pillow.out, expected + "\n");
  // Another owner takes the clipboard, which ends the xclip that served the picture; this one serves one read.
  const std::filesystem::path after = logs.path() / "after.txt";
  velmora::testing::write_file(after, "after");
  velmora::testing::BackgroundProcess taker({"xclip", "-selection", "clipboard", "-quiet", "-loops", "1", "-i", after.string()});
  EXPECT_TRUE(wait(
      [] { return velmora::testing::run_process({"xclip", "-selection", "clipboard", "-o"}).out == "after"; }, 10s));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
