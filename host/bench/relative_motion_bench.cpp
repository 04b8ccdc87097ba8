// Relative-mouse deltas delivered per second to a window's user interface, against the raw XInput2 motion events a
// bare X client reads in the same run. Each round sends 20,000 two-pixel relative motions through XTest while both
// receive them: the host's path (raw motion on its own connection, the cursor held in place, the deltas summed and
// sent as "onMouseDelta" over the window's channel) and a bare client that only counts raw events.
//
// Runs on an X server of its own (Xvfb), which it starts and ends by pid.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMainWindow>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "velmora/host/app/relative_mouse_state.hpp"
#include "velmora/host/platform/x11_pointer_control.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

// Xlib last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 20'000;

// Xvfb on a display it picks itself, named in DISPLAY for everything after.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const std::filesystem::path number = dir_ / "display";
    server_ = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, number.string());
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string text = std::filesystem::exists(number) ? velmora::testing::read_file(number) : "";
      if (text.find('\n') != std::string::npos) {
        ::setenv("DISPLAY", (":" + text.substr(0, text.find('\n'))).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return;
      }
    }
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }

 private:
  velmora::testing::TempDir dir_{"velmora-bench-xvfb"};
  std::unique_ptr<velmora::testing::BackgroundProcess> server_;
};

// Counts the raw motion events of the session on a connection of its own.
class BareClient {
 public:
  BareClient() : display_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0;
    XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error);
    int major = 2, minor = 2;
    XIQueryVersion(display_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
  }
  ~BareClient() { XCloseDisplay(display_); }

  // Reads until `count` raw motions arrived; the time the last one came.
  Clock::time_point read(int count) {
    int seen = 0;
    while (seen < count) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == GenericEvent && event.xcookie.extension == opcode_ && XGetEventData(display_, &event.xcookie)) {
        if (event.xcookie.evtype == XI_RawMotion) ++seen;
        XFreeEventData(display_, &event.xcookie);
      }
    }
    return Clock::now();
  }

 private:
  Display* display_;
  int opcode_ = -1;
};

// Sends two-pixel relative motions through XTest, alternating right and left (whole points even where the
// server's pointer acceleration scales a motion).
void generate(int count) {
  Display* display = XOpenDisplay(nullptr);
  for (int i = 0; i < count; ++i) {
    XTestFakeRelativeMotionEvent(display, (i % 2 == 0) ? 2 : -2, 0, CurrentTime);
    if (i % 64 == 63) XFlush(display);
  }
  XSync(display, False);
  XCloseDisplay(display);
}

struct HostPath {
  HostPath() {
    view = new QWidget(&window);
    window.setCentralWidget(view);
    window.setGeometry(100, 100, 400, 300);
    window.show();
    window.activateWindow();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (QGuiApplication::applicationState() != Qt::ApplicationActive && Clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ui_end.set_method_call_handler([this](const velmora::ui::runtime::MethodCall& call,
                                          velmora::ui::runtime::ReplySink reply) {
      if (call.arguments.int_at("dx", 0) != 0) ++delivered;
      last = Clock::now();
      reply.success();
    });
    state.enable(velmora::host::MouseDeltaChannel{host_end, view});
  }

  std::unique_ptr<velmora::host::X11Display> display = velmora::host::X11Display::open();
  velmora::host::X11PointerControl pointer{display.get()};
  velmora::ui::runtime::QtScheduler main;
  velmora::host::RelativeMouseState state{pointer, main};
  velmora::ui::runtime::QtScheduler channel_scheduler;
  velmora::ui::runtime::Messenger messenger{channel_scheduler};
  std::shared_ptr<velmora::ui::runtime::MethodChannel> host_end =
      std::make_shared<velmora::ui::runtime::MethodChannel>(messenger, velmora::ui::runtime::MessengerEnd::kHost, "host");
  velmora::ui::runtime::MethodChannel ui_end{messenger, velmora::ui::runtime::MessengerEnd::kUi, "host"};
  QMainWindow window;
  QPointer<QWidget> view;
  std::int64_t delivered = 0;
  Clock::time_point last;
};

HostPath* g_host = nullptr;  // made in main, after the application

void BM_RelativeMotion(benchmark::State& state) {
  double ours_rate = 0;
  double bare_rate = 0;
  for (auto _ : state) {
    BareClient bare;
    g_host->delivered = 0;
    std::atomic<bool> bare_done{false};
    Clock::time_point bare_last;
    const Clock::time_point start = Clock::now();
    std::thread reader([&] {
      bare_last = bare.read(kEvents);
      bare_done = true;
    });
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      generate(kEvents);
      sent = true;
    });
    // Until every motion came as a delta, or nothing more comes once all were sent.
    const auto deadline = start + std::chrono::seconds(60);
    while (g_host->delivered < kEvents && Clock::now() < deadline &&
           !(sent && bare_done && Clock::now() - g_host->last > std::chrono::milliseconds(500))) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    sender.join();
    reader.join();
    if (g_host->delivered < kEvents) {
      state.SkipWithError(("not every delta arrived: " + std::to_string(g_host->delivered)).c_str());
      return;
    }
    ours_rate = static_cast<double>(g_host->delivered) / std::chrono::duration<double>(g_host->last - start).count();
    bare_rate = kEvents / std::chrono::duration<double>(bare_last - start).count();
  }
  state.counters["deltas_per_second"] = ours_rate;
  state.counters["raw_events_per_second"] = bare_rate;
}
BENCHMARK(BM_RelativeMotion)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  VirtualDisplay display;
  QApplication app(argc, argv);
  HostPath host;
  g_host = &host;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("relative-motion deltas delivered / raw XInput2 events of a bare client",
                     Measure::counter_of("BM_RelativeMotion", "deltas_per_second"),
                     Measure::counter_of("BM_RelativeMotion", "raw_events_per_second"), Goal::at_least(0.9));
  const int status = velmora::bench_support::run_benchmarks(argc, argv, reporter);
  host.state.disable();
  return status;
}
