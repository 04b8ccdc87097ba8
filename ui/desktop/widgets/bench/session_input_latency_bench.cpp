// Key and motion latency on a real X server: a key press and a pointer motion injected through XTest, timed from
// the injection to the stand-in core's handler (the steady-clock time the core writes into its call log when
// session_handle_ui_key_event or session_send_mouse reaches it), through the session's frame view and input model;
// against a bare widget whose event filter takes the same events, timed the same way, in the same run.
//
// Runs on an X server of its own (Xvfb), which it starts and ends by pid.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/x_server.hpp"

namespace {

using namespace velmora::ui;
using Clock = std::chrono::steady_clock;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "session_input_latency_bench: %s\n", why.c_str());
  std::exit(1);
}

void wait_for(const std::function<bool()>& done, const char* what = "the session did not get there") {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done() && Clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (!done()) give_up(what);
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One injected event: a key press or release, or a motion. Defined at the end, after Xlib, whose macros (KeyPress,
// Status, None, Bool) would break the code above.
class Injector {
 public:
  Injector();
  ~Injector();
  void key(bool down);
  // Motion to (x, y) of the screen.
  void move(int x, int y);

 private:
  void* display_ = nullptr;
  unsigned keycode_ = 0;
};

// The session's side: the stand-in core, a session showing one display, its frame view taking the input.
struct SessionInput {
  SessionInput() {
    backdoor.parlane_test_set_app_name("Velmora");
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    runtime::Task<void> init = platform->init("remote,1");
    wait_for([&] { return init.is_ready(); });
    if (platform->ffiBind() == nullptr) give_up("the core did not bind");
    env.scheduler = &scheduler;
    env.core = [this] { return platform->ffiBind(); };
    // The product's key path: keys one after another through its queue.
    env.isProduct = [] { return true; };
    ffi = models::FFI::create(context);
    ffi->frames = platform.get();
    ffi->start("bench");
    const nlohmann::json displays =
        nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"velmora_display_id", 1}}});
    const nlohmann::json peer = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "bench"},
                                 {"hostname", "bench"},  {"platform", "Linux"}, {"sas_enabled", "false"},
                                 {"current_display", "0"}, {"displays", displays.dump()}, {"features", "{}"},
                                 {"resolutions", "{}"},   {"platform_additions", "{}"}};
    if (!backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), peer.dump().c_str())) {
      give_up("the session has no stream");
    }
    wait_for([&] { return ffi->ffiModel().pi.displays.size() == 1 && ffi->ffiModel().lastDisplaysRect; });
    ffi->ffiModel().setPermissions({{"keyboard", true}});
    view = std::make_unique<desktop::widgets::RemoteFrameView>(ffi->imageModel(), &ffi->cursorModel(),
                                                               &ffi->canvasModel());
    view->setInput(&ffi->inputModel(), &stateGlobal);
    view->setGeometry(0, 0, 400, 300);
    view->show();
    wait_for([&] { return view->isVisible() && view->windowHandle() != nullptr; });
    runtime::Task<void> fitting = ffi->canvasModel().updateViewStyle(false);
    wait_for([&] { return fitting.is_ready(); });
  }

  // The core's times of its calls of `fn` since the log was cleared, in order.
  std::vector<int64_t> handled(const char* fn) {
    char* text = backdoor.parlane_test_call_log();
    const nlohmann::json log = nlohmann::json::parse(text, nullptr, false);
    backdoor.parlane_test_free(text);
    std::vector<int64_t> times;
    if (!log.is_array()) return times;
    for (const auto& entry : log) {
      if (entry.value("fn", "") == fn && entry.contains("t_us")) times.push_back(entry["t_us"].get<int64_t>());
    }
    return times;
  }

  runtime::QtScheduler scheduler;
  std::unique_ptr<models::PlatformFFI> platform;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  std::unique_ptr<desktop::widgets::RemoteFrameView> view;
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

// The reference: a bare widget whose event filter notes when a key press or a motion reaches it.
class BareFilter final : public QObject {
 public:
  BareFilter() {
    widget.setGeometry(0, 0, 400, 300);
    widget.setFocusPolicy(Qt::StrongFocus);
    widget.installEventFilter(this);
    widget.setMouseTracking(true);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) key_at = now_us();
    if (event->type() == QEvent::KeyRelease) released = true;
    if (event->type() == QEvent::MouseMove) move_at = now_us();
    return false;
  }
  QWidget widget;
  std::optional<int64_t> key_at;
  bool released = false;
  std::optional<int64_t> move_at;
};

// Shows `window` alone, focused, with the pointer over it.
void take_input(QWidget& window, QWidget& focus) {
  window.show();
  window.raise();
  window.activateWindow();
  wait_for([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
           "the window was not shown");
  // The X server's keyboard focus on the window (no window manager gives it).
  if (velmora::testing::run_process({"xdotool", "windowfocus", "--sync", std::to_string(window.winId())}).exit_code != 0) {
    give_up("xdotool could not focus the window");
  }
  focus.setFocus();
  wait_for([&] { return window.isActiveWindow() && focus.hasFocus(); }, "the window did not get the focus");
}

void load_core() {
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
}

// Latency samples in microseconds, one injection each timed to its arrival: their median is the counter
// "median_us" and the figure of that name.
void report(benchmark::State& state, std::vector<double>& samples, velmora::bench_support::RatioReporter& reporter,
            const std::string& figure) {
  std::sort(samples.begin(), samples.end());
  const double median = samples.empty() ? 0 : samples[samples.size() / 2];
  state.counters["median_us"] = median;
  reporter.set_figure(figure, median);
}

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::x_server();
  load_core();
  QApplication app(argc, argv);
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  Injector inject;
  SessionInput session;
  BareFilter bare;
  int step = 0;

  // Each iteration: one key press (and its release, not timed), or one motion, arriving at its handler.
  auto session_key = [&](benchmark::State& state) {
    take_input(*session.view, *session.view);
    std::vector<double> samples;
    for (auto _ : state) {
      session.backdoor.parlane_test_clear_call_log();
      const int64_t sent = now_us();
      inject.key(true);
      std::vector<int64_t> at;
      wait_for([&] { return !(at = session.handled("session_handle_ui_key_event")).empty(); },
               "the key did not reach the core");
      samples.push_back(static_cast<double>(at.front() - sent));
      inject.key(false);
      wait_for([&] { return session.handled("session_handle_ui_key_event").size() >= 2; },
               "the key's release did not reach the core");
    }
    report(state, samples, reporter, "session key");
  };
  auto bare_key = [&](benchmark::State& state) {
    take_input(bare.widget, bare.widget);
    std::vector<double> samples;
    for (auto _ : state) {
      bare.key_at.reset();
      const int64_t sent = now_us();
      inject.key(true);
      wait_for([&] { return bare.key_at.has_value(); });
      samples.push_back(static_cast<double>(*bare.key_at - sent));
      // As the session's side does, the next press waits until this release is in: a press sent on its heels
      // finds the X server and the toolkit's reader still awake from the release (measured: the press reached
      // the toolkit 32-39 us after its injection that way, against 58-72 us for one sent to a quiet server).
      bare.released = false;
      inject.key(false);
      wait_for([&] { return bare.released; }, "the key's release did not reach the widget");
    }
    report(state, samples, reporter, "bare key");
  };
  auto session_move = [&](benchmark::State& state) {
    take_input(*session.view, *session.view);
    std::vector<double> samples;
    for (auto _ : state) {
      session.backdoor.parlane_test_clear_call_log();
      ++step;
      const QPoint at = session.view->mapToGlobal(QPoint(100 + step % 50, 100 + (step / 50) % 50));
      const int64_t sent = now_us();
      inject.move(at.x(), at.y());
      std::vector<int64_t> handled;
      wait_for([&] { return !(handled = session.handled("session_send_mouse")).empty(); },
               "the motion did not reach the core");
      samples.push_back(static_cast<double>(handled.front() - sent));
    }
    report(state, samples, reporter, "session motion");
  };
  auto bare_move = [&](benchmark::State& state) {
    take_input(bare.widget, bare.widget);
    std::vector<double> samples;
    for (auto _ : state) {
      bare.move_at.reset();
      ++step;
      const QPoint at = bare.widget.mapToGlobal(QPoint(100 + step % 50, 100 + (step / 50) % 50));
      const int64_t sent = now_us();
      inject.move(at.x(), at.y());
      wait_for([&] { return bare.move_at.has_value(); });
      samples.push_back(static_cast<double>(*bare.move_at - sent));
    }
    report(state, samples, reporter, "bare motion");
  };
  benchmark::RegisterBenchmark("BM_SessionKeyLatency", session_key)->UseRealTime()->Iterations(400);
  benchmark::RegisterBenchmark("BM_BareFilterKeyLatency_reference", bare_key)->UseRealTime()->Iterations(400);
  benchmark::RegisterBenchmark("BM_SessionMotionLatency", session_move)->UseRealTime()->Iterations(400);
  benchmark::RegisterBenchmark("BM_BareFilterMotionLatency_reference", bare_move)->UseRealTime()->Iterations(400);
  reporter.add_ratio("XTest key press to the core's key handler: session / bare event filter, medians",
                     Measure::figure("session key"), Measure::figure("bare key"),
                     velmora::bench_support::Goal::at_most(1.5));
  reporter.add_ratio("XTest motion to the core's mouse handler: session / bare event filter, medians",
                     Measure::figure("session motion"), Measure::figure("bare motion"),
                     velmora::bench_support::Goal::at_most(1.5));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

Injector::Injector() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) give_up("no X display");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) give_up("the X server has no XTEST");
  keycode_ = XKeysymToKeycode(display, 'a');
  display_ = display;
}

Injector::~Injector() { XCloseDisplay(static_cast<Display*>(display_)); }

void Injector::key(bool down) {
  XTestFakeKeyEvent(static_cast<Display*>(display_), keycode_, down ? 1 : 0, 0);
  XFlush(static_cast<Display*>(display_));
}

void Injector::move(int x, int y) {
  XTestFakeMotionEvent(static_cast<Display*>(display_), -1, x, y, 0);
  XFlush(static_cast<Display*>(display_));
}

}  // namespace

