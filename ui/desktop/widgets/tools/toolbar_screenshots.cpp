// Renders the session toolbar over a session's picture to PNG files for review, in both looks: expanded and
// collapsed (the product's fade halfway too), each menu open (display with the custom-scale controls, keyboard, control, monitor with its display
// map), and the upstream look's drag preview while the handle is held:
//   velmora-toolbar-screenshots OUT_DIR
// Runs against the stand-in core found beside this program (a peer of two displays, a pushed frame).

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/platform_info.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/session_menu_actions.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace {

using namespace velmora::ui;

// The page, the first display and the pushed frame all use this size, and the second display
// starts at x = kWidth, directly to the right of the first.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The condition is tested before any event is handled, so one that already holds costs no wait.
// After ms milliseconds it gives up and answers with a last test; the callers here go on either
// way.
bool spin_until(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// One running session with its window and toolbar. The constructor works in a fixed order:
// platform, session, page, peer info, frame, toolbar. It spins the event loop between the steps,
// because each later step needs what the earlier one delivered.
struct Shots {
  explicit Shots(bool product) {
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    runtime::Task<void> init = platform->init("remote,1");
    spin_until([&] { return init.is_ready(); });
    env.scheduler = &scheduler;
    env.core = [this] { return platform->ffiBind(); };
    env.isProduct = [product] { return product; };
    // The core's texts, as the app shows them (a key must never reach the screen).
    env.translate = [this](const std::string& key) {
      // Without a core, or when the core has no text for the key, the key itself is returned.
      bridge::ParlaneImpl* core = platform->ffiBind();
      return core != nullptr ? core->translate(key, "en_US").value_or(key) : key;
    };
    ffi = models::FFI::create(context);
    ffi->frames = platform.get();
    ffi->start(product ? "shots-product" : "shots");
    models::initSharedStates(registry, ffi->id());
    page = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(page.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new desktop::widgets::RemoteFrameView(ffi->imageModel(), nullptr, nullptr, page.get());
    layout->addWidget(view);
    page->resize(kWidth, kHeight);
    page->show();
    const nlohmann::json displays = nlohmann::json::array(
        {{{"x", 0}, {"y", 0}, {"width", kWidth}, {"height", kHeight}}, {{"x", kWidth}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
    const nlohmann::json resolutions = {{"resolutions", {{{"width", 1280}, {"height", 720}}, {{"width", 1920}, {"height", 1080}}}}};
    // The event's values are all strings, so the nested displays, features and resolutions are
    // dumped to JSON text first, and even the current display is "0" and not 0.
    const nlohmann::json peer = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"},
                                 {"hostname", "lab"},   {"platform", "Linux"}, {"sas_enabled", "true"},
                                 {"current_display", "0"}, {"displays", displays.dump()},
                                 {"features", nlohmann::json{{"privacy_mode", true}}.dump()},
                                 {"resolutions", resolutions.dump()}, {"platform_additions", "{}"}};
    backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), peer.dump().c_str());
    spin_until([&] { return ffi->ffiModel().pi.infoReceived; });
    std::vector<uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // Four bytes per pixel, rows without padding: x = 2, y = 1 starts at (1280 + 2) * 4 =
        // 5128.
        uint8_t* p = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        // Multiplying before dividing matters in integers, as x / kWidth alone would be 0
        // throughout. The result runs from 120 to 219 across the row, and the next byte from 60 to
        // 139 down the picture, so neither wraps past 255.
        p[0] = static_cast<uint8_t>(120 + 100 * x / kWidth);  // blue
        p[1] = static_cast<uint8_t>(60 + 80 * y / kHeight);
        p[2] = 40;
        p[3] = 255;
      }
    }
    backdoor.parlane_test_push_frame(ffi->sessionId().text().c_str(), 0, kWidth, kHeight, pixels.data());
    // Waits for a painted frame, so the toolbar is pictured over the session's image and not over
    // an empty view.
    spin_until([&] { return view->paintedFrames() > 0; });
    state = std::make_shared<desktop::widgets::ToolbarState>(platform->ffiBind(), nullptr);
    toolbar = new desktop::widgets::RemoteToolbar(ffi, state, view, {}, page.get());
    toolbar->onMenuBuilt = [this](QMenu&) { ++built; };
    spin_until([&] { return toolbar->isVisible(); });
    spin(200);
  }

  // The count is read before openMenu(), so a menu built during that call is noticed too, and
  // waiting for a higher count keeps the previous menu from being taken for the new one. The
  // result can be null if nothing opened in time; save() in main() handles that.
  QMenu* open(const QString& name) {
    const int before = built;
    toolbar->openMenu(name);
    spin_until([&] { return built > before && toolbar->shownMenu() != nullptr && toolbar->shownMenu()->isVisible(); });
    spin(150);
    return toolbar->shownMenu();
  }

  runtime::QtScheduler scheduler;
  std::unique_ptr<models::PlatformFFI> platform;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  // Initialised from scheduler, env, back, registry and stateGlobal, so it has to stay declared
  // after them. Members are destroyed in reverse order, which also keeps the scheduler alive until
  // last.
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  // Parent of view and toolbar, which are plain pointers below and are not deleted separately.
  std::unique_ptr<QWidget> page;
  desktop::widgets::RemoteFrameView* view = nullptr;
  std::shared_ptr<desktop::widgets::ToolbarState> state;
  desktop::widgets::RemoteToolbar* toolbar = nullptr;
  int built = 0;
  // Looked up while a Shots is being constructed, before the constructor's body runs, so main()
  // has to load the core first.
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

// Delivers the event directly, so the handler has finished on return. Qt's convention is that a
// move names no button and reports the pressed ones in held, while a release names the left button
// and no longer has it in held.
void send_mouse(QWidget* to, QEvent::Type type, QPoint global, Qt::MouseButtons held) {
  const QPointF local = to->mapFromGlobal(QPointF(global));
  QMouseEvent event(type, local, local, QPointF(global), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                    held, Qt::NoModifier);
  QCoreApplication::sendEvent(to, &event);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-toolbar-screenshots OUT_DIR\n");
    return 2;
  }
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  // A scratch home with the process id in its name, so runs side by side do not share one. HOME is
  // switched before the core is loaded and before QApplication exists, so both start with it
  // already in place.
  const auto home_dir = std::filesystem::temp_directory_path() / ("velmora-toolbar-shots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home_dir);
  ::setenv("HOME", home_dir.c_str(), 1);
  // Resolves the program's real location, so the core is found whatever the working directory is.
  const auto program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (auto loaded = velmora::platform::parlane::load_core_from(program_dir); !loaded) {
    std::fprintf(stderr, "velmora-toolbar-screenshots: %s\n", loaded.error().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  bool ok = true;
  // A null widget or a failed write clears ok but does not stop the run, so the other pictures are
  // still taken. Nothing here creates OUT_DIR, so it has to exist.
  auto save = [&](QWidget* widget, const QString& name) {
    if (widget == nullptr) {
      std::fprintf(stderr, "velmora-toolbar-screenshots: nothing to save as %s\n", name.toUtf8().constData());
      ok = false;
      return;
    }
    const QString file = out_dir + QStringLiteral("/toolbar-") + name + QStringLiteral(".png");
    if (!widget->grab().save(file)) ok = false;
  };
  for (const bool product : {false, true}) {
    const QString look = product ? QStringLiteral("product") : QStringLiteral("upstream");
    Shots shots(product);
    if (!product) {
      // The display menu with the custom-scale controls.
      runtime::Task<bool> choosing = models::chooseViewStyle(*shots.ffi, "custom");
      spin_until([&] { return choosing.is_ready(); });
    }
    save(shots.page.get(), look + QStringLiteral("-expanded"));
    for (const char* menu : {"ToolbarDisplay", "ToolbarKeyboard", "ToolbarControl", "ToolbarMonitor"}) {
      // A menu this look has no button for is skipped without counting as a failure. One that has
      // a button but does not open is a failure, through the null check in save().
      if (shots.toolbar->button(QString::fromLatin1(menu)) == nullptr) continue;
      QMenu* shown = shots.open(QString::fromLatin1(menu));
      // mid(7) drops the "Toolbar" prefix: "ToolbarDisplay" in the upstream look becomes
      // toolbar-upstream-menu-display.png.
      save(shown, look + QStringLiteral("-menu-") + QString::fromLatin1(menu).mid(7).toLower());
      if (shown != nullptr) shown->close();
      spin(100);
    }
    if (!product) {
      QWidget* handle = shots.toolbar->dragHandle();
      if (handle != nullptr) {
        const QPoint down = handle->mapToGlobal(handle->rect().center());
        send_mouse(handle, QEvent::MouseButtonPress, down, Qt::LeftButton);
        // The pointer moves 300 left and 40 down with the button still held. The picture has to be
        // taken before the release below, as the preview belongs to a drag in progress.
        send_mouse(handle, QEvent::MouseMove, down + QPoint(-300, 40), Qt::LeftButton);
        spin(150);
        save(shots.page.get(), look + QStringLiteral("-drag-preview"));
        send_mouse(handle, QEvent::MouseButtonRelease, down, Qt::NoButton);
        spin(100);
      }
    }
    shots.state->setCollapsedLocally(true);
    if (desktop::widgets::CollapseTransition* fade = shots.toolbar->collapseTransition()) {
      // The product's fade halfway, then its end.
      spin(110);
      save(shots.page.get(), look + QStringLiteral("-collapse-fade"));
      // The fade has to end before the next save, or the collapsed picture would show it part way.
      spin_until([fade] { return !fade->running(); });
    }
    spin(200);
    save(shots.page.get(), look + QStringLiteral("-collapsed"));
  }
  // Both sessions are gone by now, as each Shots ends with its loop pass, so the scratch home is
  // removed after they have shut down.
  std::filesystem::remove_all(home_dir);
  return ok ? 0 : 1;
}
