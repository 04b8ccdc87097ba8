// The time from a "new window" call of the multi-window manager to the window shown (a new engine in a new window
// with its tab bar), against creating and showing a bare QWidget window; and a tab switch among 20 tabs of a
// session window's tab bar, against switching a bare QStackedWidget. Both references run in the same process, on
// the same (offscreen unless QT_QPA_PLATFORM says otherwise) platform, with the events of each step processed.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <cstdlib>

#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/ui/utils/engine_window_service.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using namespace velmora::ui;

desktop::widgets::DesktopTabController::Deps controller_deps(runtime::Scheduler& scheduler) {
  desktop::widgets::DesktopTabController::Deps deps;
  deps.scheduler = &scheduler;
  return deps;
}

void spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

// A window counts as shown once it has been painted: both sides wait for their window's first paint.
class FirstPaint final : public QObject {
 public:
  explicit FirstPaint(QWidget* window) { window->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

// What a session window's engine builds first: its tab bar with the session's tab.
void session_window_entry(ui_engine::EngineView& view, const std::vector<std::string>&) {
  auto controller = std::make_shared<desktop::widgets::DesktopTabController>(
      desktop::widgets::DesktopTabType::fileTransfer, controller_deps(view.scheduler()));
  view.ui().registry().put(controller);
  desktop::widgets::TabInfo tab;
  tab.key = "peer";
  tab.label = "peer";
  tab.page = new QLabel(QStringLiteral("DesktopFileTransferScreen"));
  controller->add(std::move(tab));
  desktop::widgets::DesktopTabWindow window;
  window.scheduler = &view.scheduler();
  view.set_root_widget(new desktop::widgets::DesktopTab(*controller, window, {}));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The manager grows each new window with its id (1280 + 20 id by 720 + 20 id): both sides show the same sizes, in
// the same order, for the same number of windows.
constexpr int kWindows = 60;

void BM_NewWindowCall(benchmark::State& state) {
  ui_engine::ManagedWindow main_window;
  auto* main_view = new ui_engine::EngineView([](ui_engine::EngineView&, const std::vector<std::string>&) {}, {},
                                              &main_window);
  main_window.setCentralWidget(main_view);
  ui_engine::MultiWindowHost host(&session_window_entry);
  std::shared_ptr<ui_engine::MultiWindow> multi = host.attach_main_window(main_window, *main_view);
  utils::EngineMultiWindowService service(main_view->scheduler(), [&] { return multi.get(); });
  utils::ParlaneMultiWindowManager::Deps deps;
  deps.scheduler = &main_view->scheduler();
  deps.windows = &service;
  utils::ParlaneMultiWindowManager manager(std::move(deps));
  const std::string launch = R"({"type":2,"id":"peer","password":null,"forceRelay":null})";
  for (auto _ : state) {
    // Timed by hand: from the call to the window's first paint; closing it is not part of the figure.
    const auto start = std::chrono::steady_clock::now();
    auto opened = manager.newSessionWindow(utils::WindowType::FileTransfer, "peer", launch,
                                           manager.fileTransferWindowIds, false);
    spin_until([&] { return opened.is_ready(); });
    const utils::WindowId id = opened.result();
    ui_engine::EngineView* view = host.view(id);
    FirstPaint paint(view->window());
    spin_until([&] { return view->root_widget() != nullptr && host.controller(id)->is_visible() && paint.painted; });
    state.SetIterationTime(seconds_since(start));
    host.controller(id)->close();
    manager.fileTransferWindowIds.clear();
    manager.shownWindowIds.clear();
    // The closed window's engine goes in steps (its widgets, then what they leave to the loop).
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}
BENCHMARK(BM_NewWindowCall)->UseManualTime()->Iterations(kWindows)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_BareWindow(benchmark::State& state) {
  int made = 0;
  for (auto _ : state) {
    ++made;
    const auto start = std::chrono::steady_clock::now();
    auto* window = new QWidget();
    FirstPaint paint(window);
    window->resize(1280 + 20 * made, 720 + 20 * made);
    window->show();
    spin_until([&] { return window->isVisible() && paint.painted; });
    state.SetIterationTime(seconds_since(start));
    delete window;
    QApplication::processEvents();
  }
}
BENCHMARK(BM_BareWindow)->UseManualTime()->Iterations(kWindows)->Repetitions(5)->Unit(benchmark::kMicrosecond);

constexpr int kTabs = 20;

void BM_TabSwitch20(benchmark::State& state) {
  runtime::QtScheduler scheduler;
  desktop::widgets::DesktopTabController controller(desktop::widgets::DesktopTabType::remoteScreen,
                                                    controller_deps(scheduler));
  for (int i = 0; i < kTabs; ++i) {
    desktop::widgets::TabInfo tab;
    tab.key = "peer" + std::to_string(i);
    tab.label = tab.key;
    tab.page = new QLabel(QString::number(i));
    controller.add(std::move(tab));
  }
  desktop::widgets::DesktopTabWindow window;
  window.scheduler = &scheduler;
  desktop::widgets::DesktopTab bar(controller, window, {});
  bar.resize(1280, 720);
  bar.show();
  QApplication::processEvents();
  int next = 0;
  for (auto _ : state) {
    controller.jumpTo(next);
    next = (next + 1) % kTabs;
    QApplication::processEvents();
  }
}
BENCHMARK(BM_TabSwitch20)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_StackedWidgetSwitch20(benchmark::State& state) {
  QStackedWidget stack;
  for (int i = 0; i < kTabs; ++i) stack.addWidget(new QLabel(QString::number(i)));
  stack.resize(1280, 720);
  stack.show();
  QApplication::processEvents();
  int next = 0;
  for (auto _ : state) {
    stack.setCurrentIndex(next);
    next = (next + 1) % kTabs;
    QApplication::processEvents();
  }
}
BENCHMARK(BM_StackedWidgetSwitch20)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("new window call / bare QWidget window", Measure::time("BM_NewWindowCall"),
                     Measure::time("BM_BareWindow"), Goal::at_most(3.0));
  reporter.add_ratio("tab switch among 20 tabs / QStackedWidget switch", Measure::time("BM_TabSwitch20"),
                     Measure::time("BM_StackedWidgetSwitch20"), Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
