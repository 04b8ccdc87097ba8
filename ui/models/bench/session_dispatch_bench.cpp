// Session events per second from the stand-in core's session stream into the session state (stream delivery, JSON
// decoding, the dispatcher's table and the handler), against a bare queued Qt signal carrying the same JSON text to a
// receiver on the same event loop, measured in the same run: per second of the UI thread's processor time, and per
// second of wall-clock time.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "parlane/test_backdoor_lookup.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora_ui/common/dialog_environment.hpp"
#include "velmora_ui/models/session_ffi.hpp"
#include "velmora_ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

constexpr int kBatch = 1000;
constexpr int kGiveUpMs = 30000;
const char* const kEvent = R"({"name":"permission","keyboard":"true","clipboard":"false","audio":"true"})";

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "session_dispatch_bench: %s\n", why.c_str());
  std::exit(1);
}

class Sender final : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void event(const QString& text);
};

class Receiver final : public QObject {
  Q_OBJECT
 public:
  uint64_t received = 0;
 public Q_SLOTS:
  void take(const QString& text) { received += text.isEmpty() ? 0 : 1; }
};

struct SessionPath {
  SessionPath() : window(scheduler) {
    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    env.scheduler = &scheduler;
    env.core = [this] { return impl.get(); };
    ffi = models::FFI::create(context);
    ffi->start("bench");
    changes = ffi->ffiModel().listen([this] {
      if (++handled == target && waiting != nullptr) waiting->quit();
    });
    QCoreApplication::processEvents();
    if (backdoor.parlane_test_push_session_event == nullptr) give_up("the stand-in core lacks its backdoor");
  }
  void run_batch() {
    target = handled + kBatch;
    const std::string sid = ffi->sessionId().text();
    for (int i = 0; i < kBatch; ++i) {
      if (!backdoor.parlane_test_push_session_event(sid.c_str(), kEvent)) give_up("the session has no stream");
    }
    if (handled >= target) return;
    // The UI thread sleeps until the events come, as the app's event loop does: processEvents with a time limit
    // never waits, so a loop of it would count the time spent waiting for the core's thread as the UI's work.
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(kGiveUpMs, &loop, [] { give_up("the session's events did not all arrive"); });
    loop.exec();
    waiting = nullptr;
  }

  runtime::QtScheduler scheduler;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  runtime::Subscription changes;
  uint64_t handled = 0;
  uint64_t target = 0;
  QEventLoop* waiting = nullptr;  // the loop run_batch waits in, quit once the batch is handled
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

struct WallClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

void set_rates(benchmark::State& state, const WallClock& wall) {
  const double events = static_cast<double>(state.iterations()) * kBatch;
  state.counters["events_per_second"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.counters["events_per_wall_second"] = benchmark::Counter(events / wall.seconds());
}

void load_core() {
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  load_core();
  QApplication app(argc, argv);
  SessionPath path;
  Sender sender;
  Receiver receiver;
  QObject::connect(&sender, &Sender::event, &receiver, &Receiver::take, Qt::QueuedConnection);
  const QString text = QString::fromUtf8(kEvent);

  // events_per_second is per second of the UI thread's processor time (what handling the events costs the UI);
  // events_per_wall_second is the throughput, the stand-in core's thread included.
  benchmark::RegisterBenchmark("BM_SessionDispatcher", [&](benchmark::State& state) {
    WallClock wall;
    for (auto _ : state) path.run_batch();
    set_rates(state, wall);
  });
  benchmark::RegisterBenchmark("BM_QueuedQtSignal_reference", [&](benchmark::State& state) {
    WallClock wall;
    for (auto _ : state) {
      const uint64_t target = receiver.received + kBatch;
      for (int i = 0; i < kBatch; ++i) Q_EMIT sender.event(text);
      while (receiver.received < target) QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
    set_rates(state, wall);
  });

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("session dispatcher / queued Qt signal, events per second",
                     Measure::counter_of("BM_SessionDispatcher", "events_per_second"),
                     Measure::counter_of("BM_QueuedQtSignal_reference", "events_per_second"), Goal::at_least(0.5));
  reporter.add_ratio("session dispatcher / queued Qt signal, events per wall-clock second",
                     Measure::counter_of("BM_SessionDispatcher", "events_per_wall_second"),
                     Measure::counter_of("BM_QueuedQtSignal_reference", "events_per_wall_second"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}

#include "session_dispatch_bench.moc"
