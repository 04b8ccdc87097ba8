// The frame path: BGRA 1920x1080 frames that the stand-in core hands over are drawn by a widget offscreen, against
// a plain memcpy of the same bytes measured in the same run.
//
// Per frame the UI receives the rgba item on its event loop, asks the frame's size, wraps the core's memory in a
// QImage without copying, draws it into the widget's surface (the one copy of the UI side) and releases the frame.
// The core repeats a frame it rendered once, so the core's own rendering is not in the measurement.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "parlane/test_backdoor_lookup.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora_ui/bridge/parlane_impl.hpp"
#include "velmora_ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

// Draws the frame it is given, wrapped and not copied.
class FrameWidget final : public QWidget {
 public:
  FrameWidget() {
    resize(kWidth, kHeight);
    // The frame covers the whole widget: nothing is erased before it is drawn, so the frame's bytes are the only
    // ones written to the surface.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  void show_frame(const uint8_t* bgra) {
    frame_ = QImage(bgra, kWidth, kHeight, kWidth * 4, QImage::Format_RGB32);  // wraps, does not copy
    repaint();                                                                  // paints now
    frame_ = QImage();
    ++drawn;
  }
  uint64_t drawn = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!frame_.isNull()) painter.drawImage(0, 0, frame_);
  }

 private:
  QImage frame_;
};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "frame_path_bench: %s\n", why.c_str());
  std::exit(1);
}

// The backdoor of the core loaded by load_core(), with the exports this benchmark drives.
velmora::platform::parlane::TestBackdoor frame_backdoor() {
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
  if (backdoor.parlane_test_push_frame == nullptr || backdoor.parlane_test_repeat_frame == nullptr) {
    give_up("the stand-in core lacks its frame exports");
  }
  return backdoor;
}

// The core's accessor of a frame's bytes, which the window's own code calls beside the bridge.
using GetRgba = uint8_t* (*)(const char*, int32_t);
GetRgba find_get_rgba() {
  auto fn = reinterpret_cast<GetRgba>(bridge::ProcessSymbols().find("session_get_rgba"));
  if (fn == nullptr) give_up("the stand-in core lacks session_get_rgba");
  return fn;
}

struct FramePath {
  FramePath() : window(scheduler) {
    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    (void)impl->sessionAddSync(session, "bench", false, false, false, false, false, "", false, "", false,
                               std::nullopt);
    stream = impl->sessionStart(session, "bench");
    stream.listen([this](bridge::EventToUI item) {
      const auto* rgba = std::get_if<bridge::EventToUI::Rgba>(&item.item);
      if (rgba == nullptr) return;
      const auto size = impl->sessionGetRgbaSize(session, static_cast<std::size_t>(rgba->display)).value_or(0);
      if (size == kFrameBytes) {
        if (const uint8_t* frame = get_rgba(session.text().c_str(), rgba->display)) widget.show_frame(frame);
      }
      (void)impl->sessionNextRgba(session, static_cast<std::size_t>(rgba->display));
    });
    QCoreApplication::processEvents();
    std::vector<uint8_t> first(kFrameBytes);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    widget.show();
    backdoor.parlane_test_push_frame(session.text().c_str(), 0, kWidth, kHeight, first.data());
    next_frame(false);
  }

  // Runs one frame through the path; `repeat` hands the core's last frame over again.
  void next_frame(bool repeat) {
    const uint64_t before = widget.drawn;
    if (repeat && !backdoor.parlane_test_repeat_frame(session.text().c_str(), 0)) give_up("the core refused the frame");
    while (widget.drawn == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }

  runtime::QtScheduler scheduler;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  bridge::SessionId session = bridge::SessionId::random();
  bridge::CoreStream<bridge::EventToUI> stream;
  FrameWidget widget;
  velmora::platform::parlane::TestBackdoor backdoor = frame_backdoor();
  GetRgba get_rgba = find_get_rgba();
};

void load_core() {
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  load_core();
  QApplication app(argc, argv);
  FramePath path;

  benchmark::RegisterBenchmark("BM_FramePath_1920x1080_BGRA", [&](benchmark::State& state) {
    for (auto _ : state) path.next_frame(true);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  })->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_Memcpy_1920x1080_BGRA_reference", [&](benchmark::State& state) {
    std::vector<uint8_t> from(kFrameBytes, 1), to(kFrameBytes);
    for (auto _ : state) {
      std::memcpy(to.data(), from.data(), kFrameBytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  })->UseRealTime()->MinTime(1.0);

  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("frame path / memcpy of the same bytes", Measure::counter_of("BM_FramePath_1920x1080_BGRA", "fps"),
                     Measure::counter_of("BM_Memcpy_1920x1080_BGRA_reference", "fps"),
                     velmora::bench_support::Goal::at_least(0.5));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
