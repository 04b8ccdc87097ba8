// Opening the session toolbar's display menu, every core read included (view style, scroll style, edge thickness,
// image quality, codecs, the toggles, the resolutions), until the menu is shown; against a bare QMenu with the same
// entries (the same texts, check marks and submenus) made and shown in the same run. Offscreen, stand-in core.

#include <benchmark/benchmark.h>

#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/symbol_lookup.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/platform_info.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

// Ends the whole process with status 1. std::exit does not unwind the stack, so a half-built
// session is not torn down first.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "display_menu_bench: %s\n", why.c_str());
  std::exit(1);
}

// Pumps this thread's events until the condition holds or 30 seconds pass. The 5 ms limits how
// long one pass goes on handling events before the condition is checked again.
void wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  // Asked once more, so a condition met just as the deadline passes still counts. The condition is
  // therefore evaluated repeatedly and must bear that.
  if (!done()) give_up("the toolbar did not get there");
}

// A live session with a shown toolbar, built once and reused by every iteration, so start-up stays
// out of the timing. Its callbacks capture `this`, so the object must stay at one address.
struct ToolbarSession {
  ToolbarSession() {
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    runtime::Task<void> init = platform->init("remote,1");
    wait_for([&] { return init.is_ready(); });
    if (platform->ffiBind() == nullptr) give_up("the core did not bind");
    // The environment is filled in before the session is created from the context that was made
    // with it.
    env.scheduler = &scheduler;
    env.core = [this] { return platform->ffiBind(); };
    env.isProduct = [] { return false; };
    ffi = models::FFI::create(context);
    ffi->start("bench");
    // json::array keeps this a list even with its single display.
    const nlohmann::json displays = nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
    const nlohmann::json resolutions = {{"resolutions", {{{"width", 1920}, {"height", 1080}}, {{"width", 1280}, {"height", 720}}}}};
    // Displays, features and resolutions travel as JSON text inside the JSON message, hence the
    // inner dump() calls; the display number and the sas flag are strings too.
    const nlohmann::json peer = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "bench"},
                                 {"hostname", "bench"},  {"platform", "Linux"}, {"sas_enabled", "false"},
                                 {"current_display", "0"}, {"displays", displays.dump()},
                                 {"features", nlohmann::json{{"privacy_mode", true}}.dump()},
                                 {"resolutions", resolutions.dump()}, {"platform_additions", "{}"}};
    // Needs the session started above, since the message is addressed by its session id.
    if (!backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), peer.dump().c_str())) {
      give_up("the session has no stream");
    }
    // The pushed message takes effect through the event loop, so the toolbar is made only once the
    // peer's details are in the model.
    wait_for([&] { return ffi->ffiModel().pi.infoReceived; });
    window = std::make_unique<QWidget>();
    window->resize(1280, 800);
    auto* layout = new QVBoxLayout(window.get());
    auto* picture = new QWidget(window.get());
    layout->addWidget(picture);
    state = std::make_shared<desktop::widgets::ToolbarState>(platform->ffiBind(), nullptr);
    toolbar = new desktop::widgets::RemoteToolbar(ffi, state, picture, {}, window.get());
    // Counts builds so that open_and_close can tell a new menu from an earlier one. The entry
    // count covers the top level with its separators; a submenu counts as one.
    toolbar->onMenuBuilt = [this](QMenu& menu) {
      ++built;
      entries = menu.actions().size();
    };
    window->show();
    wait_for([&] { return toolbar->isVisible(); });
  }

  void open_and_close() {
    // Read before the menu is asked for: if `built` is 7 here, the wait ends when the callback
    // makes it 8, even if that happens inside openMenu.
    const int before = built;
    toolbar->openMenu(QStringLiteral("ToolbarDisplay"));
    while (built == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QMenu* menu = toolbar->shownMenu();
    if (menu == nullptr) give_up("no menu shown");
    menu->close();
    // Handles what closing has posted within this iteration, so it does not spill into the next.
    QCoreApplication::processEvents();
  }

  // Members are made in this order and destroyed in reverse. What `context` is built from stands
  // before it, and the window goes before the session, the platform and the scheduler.
  runtime::QtScheduler scheduler;
  std::unique_ptr<models::PlatformFFI> platform;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  std::unique_ptr<QWidget> window;
  std::shared_ptr<desktop::widgets::ToolbarState> state;
  desktop::widgets::RemoteToolbar* toolbar = nullptr;
  int built = 0;
  qsizetype entries = 0;
  // Initialised before the constructor body runs, which already pushes the peer message through
  // it.
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

// The reference: the display menu's entries as a bare QMenu, made, shown and closed.
void bare_menu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // An action group is exclusive by default, so the three styles behave as radio entries.
  auto* styles = new QActionGroup(menu);
  for (const char* label : {"Scale original", "Scale adaptive", "Scale custom"}) {
    QAction* a = menu->addAction(QString::fromLatin1(label));
    a->setCheckable(true);
    styles->addAction(a);
  }
  // With both separators and both submenus the top level comes to 12 actions: 3 styles, 2
  // separators, 2 submenus and 5 toggles.
  menu->addSeparator();
  QMenu* quality = menu->addMenu(QStringLiteral("Image Quality"));
  for (const char* label : {"Good image quality", "Balanced", "Optimize reaction time", "Custom"}) {
    quality->addAction(QString::fromLatin1(label))->setCheckable(true);
  }
  QMenu* resolutions = menu->addMenu(QStringLiteral("Resolution"));
  // The same two sizes that the session's peer message offers.
  for (const char* label : {"1920x1080", "1280x720"}) resolutions->addAction(QString::fromLatin1(label))->setCheckable(true);
  menu->addSeparator();
  for (const char* label : {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end", "Privacy mode"}) {
    menu->addAction(QString::fromLatin1(label))->setCheckable(true);
  }
  // popup() returns at once, where exec() would block in a loop of its own; the pass after it lets
  // the menu's pending events run.
  menu->popup(QPoint(100, 100));
  QCoreApplication::processEvents();
  menu->close();
  QCoreApplication::processEvents();
}

void load_core() {
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
}

}  // namespace

int main(int argc, char** argv) {
  // Must be set before QApplication is constructed, which is when Qt picks its platform plug-in.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  load_core();
  QApplication app(argc, argv);
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // Made after the application, because widgets need one, and destroyed before it as the later
  // local.
  auto session = std::make_unique<ToolbarSession>();
  // The benchmark bodies run only inside run_benchmarks, so the session has to live until that
  // returns.
  ToolbarSession* s = session.get();
  // Wall time is used because an opening includes waiting, which CPU time would leave out. Five
  // repetitions give the ratio its medians.
  benchmark::RegisterBenchmark("BM_ToolbarDisplayMenuOpen", [s](benchmark::State& state) {
    for (auto _ : state) s->open_and_close();
    state.counters["entries"] = static_cast<double>(s->entries);
  })->UseRealTime()->MinTime(1.0)->Repetitions(5);
  // Uses the session's window as parent, so both menus open over the same widget.
  benchmark::RegisterBenchmark("BM_BareQMenuOpen_reference", [s](benchmark::State& state) {
    for (auto _ : state) bare_menu(s->window.get());
  })->UseRealTime()->MinTime(1.0)->Repetitions(5);
  // The names must match the registered ones exactly. Medians of 5 ms against 2 ms give 2.5 and
  // meet the goal; 8 ms against 2 ms give 4 and miss it.
  reporter.add_ratio("display menu opening with its core reads / bare QMenu of the same entries, medians",
                     Measure::time("BM_ToolbarDisplayMenuOpen"), Measure::time("BM_BareQMenuOpen_reference"),
                     velmora::bench_support::Goal::at_most(3.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
